/*
 * ValueTree keeps every node in one vector, and nodes refer to each other by int index. Parsers
 * add scalars, maps and lists, then link them with append, set_member and adopt. flatten_values
 * and flatten_into share walk_entries, which walks from a root with an explicit stack of cursors.
 * The walk emits "prefix value" entries and charges a byte budget for each node it visits. trimmed
 * and is_blank use the white-space set of str.strip.
 */
#include "readers/flatten.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vexo::readers {

int ValueTree::add_scalar(std::string text) {
    // The returned index stays valid as nodes are added, but a Node reference taken earlier may
    // dangle after emplace_back reallocates.
    Node& node = nodes_.emplace_back();
    node.text = std::move(text);
    return static_cast<int>(nodes_.size() - 1);
}

int ValueTree::add_map() {
    nodes_.emplace_back().kind = Kind::Map;
    return static_cast<int>(nodes_.size() - 1);
}

int ValueTree::add_list() {
    nodes_.emplace_back().kind = Kind::List;
    return static_cast<int>(nodes_.size() - 1);
}

void ValueTree::set_member(int map, std::string key, int value, std::string identity) {
    // A map is scanned linearly until its 16th member is pushed. At that point a hash index of
    // every existing id is built, and all later lookups go through that index.
    constexpr std::size_t kIndexFrom = 16;
    Node& node = nodes_[map];
    auto& members = node.members;
    // An identity equal to the key is cleared, which keeps the rule that an empty identity means
    // the key is the id.
    if (identity == key) identity.clear();
    const std::string& id = identity.empty() ? key : identity;
    if (!node.index) {
        for (auto& member : members) {
            // A repeated id keeps its first position and key text and takes only the new value.
            if (member.id() == id) {
                member.value = value;
                return;
            }
        }
        members.push_back({std::move(key), value, std::move(identity)});
        if (members.size() == kIndexFrom) {
            node.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < members.size(); ++i) node.index->emplace(members[i].id(), i);
        }
        return;
    }
    // The member's future position, members.size(), is stored before push_back, which then places
    // the member at exactly that position.
    const auto [it, inserted] = node.index->emplace(id, members.size());
    if (!inserted) {
        members[it->second].value = value;
        return;
    }
    members.push_back({std::move(key), value, std::move(identity)});
}

void ValueTree::adopt(int map, int from) {
    // The moved-from vector is cleared so that `from` is left with no members, and the moved
    // unique_ptr leaves it with no index.
    nodes_[map].members = std::move(nodes_[from].members);
    nodes_[map].index = std::move(nodes_[from].index);
    nodes_[from].members.clear();
}

std::string_view trimmed(std::string_view text) {
    // The ASCII white space of str.strip: space, tab through carriage return, and the separators
    // 0x1C to 0x1F.
    auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
    std::size_t begin = 0, end = text.size();
    while (begin < end && ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
    const std::string_view rest = text.substr(begin, end - begin);
    // text::strip is called only when a non-ASCII byte sits at either end. For example, "  abc\n"
    // is trimmed entirely on the fast path.
    const bool ascii_ends = rest.empty() || (static_cast<unsigned char>(rest.front()) < 0x80 &&
                                             static_cast<unsigned char>(rest.back()) < 0x80);
    return ascii_ends ? rest : text::strip(rest);
}

bool is_blank(std::string_view text) {
    // ASCII bytes are tested directly, and any other byte starts a code point that
    // text::next_code_point decodes and text::is_space tests.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))) return false;
            ++i;
        } else if (!text::is_space(text::next_code_point(text, i))) {
            return false;
        }
    }
    return true;
}

namespace {

// Walks the tree in document order and hands each entry (prefix, value) to `emit`.
template <class Emit>
void walk_entries(const ValueTree& tree, int root, std::string prefix, std::uint64_t max_bytes, Emit&& emit) {
    // One cursor per open container and one prefix text that grows and shrinks with the walk:
    // memory follows the depth, not the breadth, of the document.
    struct Cursor {
        int node;
        std::size_t next = 0;
        std::size_t prefix_length;
    };
    // The running byte charge of the walk: prefixes of every visited node plus the text of each
    // written scalar.
    std::uint64_t spent = 0;
    std::vector<Cursor> open;
    // Every node visited is charged its prefix, written or not: aliases can make a walk over empty
    // lists or blank values repeat without end while writing nothing.
    auto visit = [&](int index) {
        const auto& node = tree.node(index);
        // The prefix is charged before the node kind is known, so a container or a blank scalar
        // still costs prefix length plus one.
        spent += prefix.size() + 1;
        if (spent > max_bytes)
            throw FlattenError("flattened text would exceed " + std::to_string(max_bytes) + " bytes");
        if (node.kind != ValueTree::Kind::Scalar) {
            if (open.size() >= kMaxValueDepth)
                throw FlattenError("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels");
            // prefix_length records where this container's own prefix ends, so each child's key
            // segment can be cut back to that point later.
            open.push_back({index, 0, prefix.size()});
            return;
        }
        if (is_blank(node.text)) return;
        spent += node.text.size();
        if (spent > max_bytes)
            throw FlattenError("flattened text would exceed " + std::to_string(max_bytes) + " bytes");
        emit(prefix, node.text);
    };
    // A scalar root emits at most one entry with the starting prefix and pushes nothing, so the
    // loop below does not run.
    visit(root);
    while (!open.empty()) {
        Cursor& cursor = open.back();
        const auto& node = tree.node(cursor.node);
        // Cuts away the previous child's segment so that siblings do not stack onto one another's
        // prefix.
        prefix.resize(cursor.prefix_length);
        const std::size_t count = node.kind == ValueTree::Kind::Map ? node.members.size() : node.items.size();
        if (cursor.next == count) {
            open.pop_back();
            continue;
        }
        const std::size_t i = cursor.next++;
        int child;
        if (node.kind == ValueTree::Kind::Map) {
            // A map key is added after a '.' and ends in ": ", and a list item adds "[i] ". For
            // example, {"a":{"b":["x"]}} flattens to "a: .b: [0] x".
            if (!prefix.empty()) prefix += '.';
            prefix += node.members[i].key;
            prefix += ": ";
            child = node.members[i].value;
        } else {
            prefix += '[';
            prefix += std::to_string(i);
            prefix += "] ";
            child = node.items[i];
        }
        visit(child);
    }
}

}  // namespace

std::string flatten_values(const ValueTree& tree, int root, std::uint64_t max_bytes) {
    std::string out;
    bool first = true;
    // The line feed goes only between entries, so there is no trailing one, and a tree that writes
    // nothing gives "".
    walk_entries(tree, root, "", max_bytes, [&](const std::string& prefix, const std::string& value) {
        if (!first) out.push_back('\n');
        first = false;
        out += prefix;
        out += value;
    });
    return out;
}

void flatten_into(const ValueTree& tree, int root, const std::string& prefix, std::uint64_t max_bytes,
                  std::vector<std::string>& entries) {
    // spent is local to each walk, so every call gets the full max_bytes budget regardless of what
    // entries already holds.
    walk_entries(tree, root, prefix, max_bytes,
                 [&](const std::string& p, const std::string& value) { entries.push_back(p + value); });
}

}  // namespace vexo::readers
