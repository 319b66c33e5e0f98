#include "readers/flatten.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vexo::readers {

int ValueTree::add_scalar(std::string text) {
    nodes_.push_back(Node{Kind::Scalar, std::move(text), {}, {}});
    return static_cast<int>(nodes_.size() - 1);
}

int ValueTree::add_map() {
    nodes_.push_back(Node{Kind::Map, {}, {}, {}});
    return static_cast<int>(nodes_.size() - 1);
}

int ValueTree::add_list() {
    nodes_.push_back(Node{Kind::List, {}, {}, {}});
    return static_cast<int>(nodes_.size() - 1);
}

void ValueTree::set_member(int map, std::string key, int value, std::string identity) {
    auto& members = nodes_[map].members;
    if (identity.empty()) identity = key;
    auto& index = key_index_[map];
    const auto [it, inserted] = index.emplace(std::move(identity), members.size());
    if (!inserted) {
        members[it->second].second = value;
        return;
    }
    members.emplace_back(std::move(key), value);
}

void ValueTree::adopt(int map, int from) {
    nodes_[map].members = std::move(nodes_[from].members);
    nodes_[from].members.clear();
    key_index_[map] = std::move(key_index_[from]);
    key_index_.erase(from);
}

std::vector<std::string> ValueTree::member_identities(int map) const {
    const auto& members = nodes_[map].members;
    std::vector<std::string> out(members.size());
    const auto found = key_index_.find(map);
    if (found != key_index_.end())
        for (const auto& [identity, at] : found->second) out[at] = identity;
    return out;
}

std::uint64_t flatten_budget(std::uint64_t input_bytes, std::uint64_t max_file_bytes) {
    const std::uint64_t generous = 64 * input_bytes + (16ULL << 20);
    return std::min(generous, std::max<std::uint64_t>(max_file_bytes, 16ULL << 20));
}

std::string flatten_values(const ValueTree& tree, int root, std::uint64_t max_bytes) {
    // One cursor per open container and one prefix text that grows and shrinks with the walk:
    // memory follows the depth, not the breadth, of the document.
    struct Cursor {
        int node;
        std::size_t next = 0;
        std::size_t prefix_length;
    };
    std::string out;
    std::string prefix;
    bool first = true;
    std::vector<Cursor> open;
    auto visit = [&](int index) {
        const auto& node = tree.node(index);
        if (node.kind != ValueTree::Kind::Scalar) {
            if (open.size() >= kMaxValueDepth)
                throw FlattenError("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels");
            open.push_back({index, 0, prefix.size()});
            return;
        }
        if (text::strip(node.text).empty()) return;
        if (out.size() + prefix.size() + node.text.size() + 1 > max_bytes)
            throw FlattenError("flattened text would exceed " + std::to_string(max_bytes) + " bytes");
        if (!first) out.push_back('\n');
        first = false;
        out += prefix;
        out += node.text;
    };
    visit(root);
    while (!open.empty()) {
        Cursor& cursor = open.back();
        const auto& node = tree.node(cursor.node);
        prefix.resize(cursor.prefix_length);
        const std::size_t count = node.kind == ValueTree::Kind::Map ? node.members.size() : node.items.size();
        if (cursor.next == count) {
            open.pop_back();
            continue;
        }
        const std::size_t i = cursor.next++;
        int child;
        if (node.kind == ValueTree::Kind::Map) {
            if (!prefix.empty()) prefix += '.';
            prefix += node.members[i].first;
            prefix += ": ";
            child = node.members[i].second;
        } else {
            prefix += '[';
            prefix += std::to_string(i);
            prefix += "] ";
            child = node.items[i];
        }
        visit(child);
    }
    return out;
}

}  // namespace vexo::readers
