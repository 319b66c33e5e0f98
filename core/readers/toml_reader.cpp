// TOML files as key-chain entries, over toml++. Its tables keep keys sorted; the entries follow
// the document, so members are put back in the order their keys first appear in the file.
#include "readers/build_options.hpp"

#if VEXO_HAVE_TOMLPLUSPLUS
#include <toml++/toml.h>
#endif

#include <algorithm>

#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "readers/plain_text.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

ReadResult read_toml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_toml", {".toml"}, &read_toml}};

#if VEXO_HAVE_TOMLPLUSPLUS

std::string scalar_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return float_text(f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "True" : "False";
    const auto time_of = [](const toml::time& t) {
        // The host keeps microseconds and drops finer digits.
        return time_text(t.hour, t.minute, t.second, t.nanosecond / 1000);
    };
    if (const auto* d = node.as_date()) return date_text(d->get().year, d->get().month, d->get().day);
    if (const auto* t = node.as_time()) return time_of(t->get());
    if (const auto* dt = node.as_date_time()) {
        const auto& v = dt->get();
        std::string out = date_text(v.date.year, v.date.month, v.date.day) + " " + time_of(v.time);
        if (v.offset) out += offset_text(v.offset->minutes);
        return out;
    }
    return {};
}

// Members of a table in the order their keys stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_members(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> members;
    members.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it) members.emplace_back(&it->first, &it->second);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return members;
}

// Copies the parsed document into a value tree without recursion.
int build_tree(const toml::table& root, ValueTree& tree) {
    struct Pending {
        const toml::node* node;
        int target;  // the tree node to fill
    };
    const int top = tree.add_map();
    std::vector<Pending> work{{&root, top}};
    while (!work.empty()) {
        const Pending job = work.back();
        work.pop_back();
        auto child_of = [&](const toml::node& child) {
            if (child.is_table()) {
                const int index = tree.add_map();
                work.push_back({&child, index});
                return index;
            }
            if (child.is_array()) {
                const int index = tree.add_list();
                work.push_back({&child, index});
                return index;
            }
            return tree.add_scalar(scalar_text(child));
        };
        if (const auto* table = job.node->as_table()) {
            for (const auto& [key, value] : ordered_members(*table))
                tree.set_member(job.target, std::string(key->str()), child_of(*value));
        } else if (const auto* array = job.node->as_array()) {
            for (const auto& element : *array) tree.append(job.target, child_of(element));
        }
    }
    return top;
}

// Table headers and dotted keys nest tables without the parser's depth guard; tables that deep
// would be torn down recursively, so such files are refused before parsing.
bool keys_too_deep(std::string_view bytes) {
    std::size_t dots = 0;
    bool quoted = false;
    char quote = 0;
    for (const char c : bytes) {
        if (quoted) {
            if (c == quote || c == '\n') quoted = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            quoted = true;
            quote = c;
        } else if (c == '.') {
            if (++dots > kMaxValueDepth) return true;
        } else if (c == '\n' || c == '=' || c == ']') {
            dots = 0;
        }
    }
    return false;
}

#endif

}  // namespace

ReadResult read_toml(const std::string& path, const ReadContext& ctx) {
#if VEXO_HAVE_TOMLPLUSPLUS
    std::string text;
    int root = -1;
    ValueTree tree;
    try {
        const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
        if (!file.ok || !utf8::is_valid(file.bytes) || keys_too_deep(file.bytes)) return read_text(path, ctx);
        const toml::table document = toml::parse(std::string_view(file.bytes), std::string_view(path));
        root = build_tree(document, tree);
        return {flatten_values(tree, root, flatten_budget(file.bytes.size(), ctx.limits.max_file_bytes)), "toml"};
    } catch (const std::exception&) {
        return read_text(path, ctx);
    }
#else
    return read_text(path, ctx);
#endif
}

}  // namespace vexo::readers
