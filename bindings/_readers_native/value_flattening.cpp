/*
 * Turns a loaded JSON-like Python value into the core's ValueTree and flattens it into text
 * entries. to_tree walks dicts and lists with an explicit stack while the GIL is held.
 * flatten_into then runs on the finished tree with the GIL released, and its entries are appended
 * as str to the caller's list.
 */
#include "value_flattening.hpp"

#include "py_string.hpp"

#include "_readers_native/python_bridge.hpp"
#include "readers/flatten.hpp"

namespace nb = nanobind;

namespace vexo::readers::binding {

namespace {

// Anything that is not a dict or list becomes a scalar through str(), so 3 becomes "3" and None
// becomes "None".
std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// Converts without recursion; a value nested deeper than the core flattens (or one that
// contains itself) is refused the way the host refuses runaway recursion.
int to_tree(nb::handle root, ValueTree& tree) {
    struct Pending {
        nb::handle value;
        int node;
        std::size_t depth;
    };
    auto make = [&tree](nb::handle value) {
        if (nb::isinstance<nb::dict>(value)) return tree.add_map();
        if (nb::isinstance<nb::list>(value)) return tree.add_list();
        return tree.add_scalar(str_of(value));
    };
    const int top = make(root);
    std::vector<Pending> work{{root, top, 0}};
    while (!work.empty()) {
        // Children are attached in source order when their parent is expanded, so the stack's
        // last-in order never reorders members in the tree.
        const Pending job = work.back();
        work.pop_back();
        const auto kind = tree.node(job.node).kind;
        if (kind == ValueTree::Kind::Scalar) continue;
        // The depth is checked before a dict or list is expanded; a list that contains itself
        // therefore stops here with RecursionError instead of growing the stack without end.
        if (job.depth >= kMaxValueDepth) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
            throw nb::python_error();
        }
        if (kind == ValueTree::Kind::Map) {
            for (auto [key, value] : nb::borrow<nb::dict>(job.value)) {
                const int child = make(value);
                tree.set_member(job.node, str_of(key), child);
                work.push_back({value, child, job.depth + 1});
            }
        } else {
            for (nb::handle value : nb::borrow<nb::list>(job.value)) {
                const int child = make(value);
                tree.append(job.node, child);
                work.push_back({value, child, job.depth + 1});
            }
        }
    }
    return top;
}

void flatten_json(nb::handle obj, nb::list texts, const std::string& prefix) {
    ValueTree tree;
    const int root = to_tree(obj, tree);
    std::vector<std::string> entries;
    {
        nb::gil_scoped_release release;
        // The tree holds no Python objects, so the core can flatten it with the GIL released.
        flatten_into(tree, root, prefix, UINT64_MAX, entries);
    }
    // Each entry goes through host_str, so an ill-formed key or value is repaired rather than
    // raising.
    for (const auto& entry : entries) texts.append(host_str(entry));
}

}  // namespace

void bind_value_flattening(nb::module_& m) {
    m.def("_flatten_json", &flatten_json, nb::arg("obj"), nb::arg("texts"), nb::arg("prefix") = "",
          "Appends one 'key chain + value' entry per non-blank scalar of a loaded document to texts.");
}

}  // namespace vexo::readers::binding
