// Loaded documents (JSON, YAML, TOML) as one tree of maps, lists and scalar texts, and their
// flattening into "key chain + value" entries. Both walks are iterative, so nesting depth costs
// heap, never stack; a document can be deeper than any parser here lets through.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::readers {

// Deeper documents are refused by the parsers that fill a ValueTree: the host's own loaders
// give up about here (their recursion limit), and prefixes stay short enough to write.
constexpr std::size_t kMaxValueDepth = 1000;

struct FlattenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ValueTree {
public:
    enum class Kind : std::uint8_t { Map, List, Scalar };
    struct Member {
        std::string key;
        int value;
        std::string identity;  // empty when the key text is its identity
        const std::string& id() const { return identity.empty() ? key : identity; }
    };
    struct Node {
        Kind kind = Kind::Scalar;
        std::string text;              // scalar: its text form
        std::vector<Member> members;   // map, in first-seen key order
        std::vector<int> items;        // list: element nodes
        // Key positions of a large map, so repeated-key checks stay linear overall.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    int add_scalar(std::string text);
    int add_map();
    int add_list();
    // Appends a list element.
    void append(int list, int item) { nodes_[list].items.push_back(item); }
    // A key seen before keeps its first position and text and takes the new value, as a dict
    // does. `identity` tells keys apart when equal keys can be written differently (YAML's 1,
    // 1.0 and true are one key); by default the key text is its identity.
    void set_member(int map, std::string key, int value, std::string identity = {});
    // Moves the members of map `from` into map `map`, replacing its own.
    void adopt(int map, int from);

    Node& node(int index) { return nodes_[index]; }
    const Node& node(int index) const { return nodes_[index]; }
    std::size_t size() const { return nodes_.size(); }

private:
    std::vector<Node> nodes_;
};

// Whether a text is empty or white space only (the host's str.strip() leaves nothing).
bool is_blank(std::string_view text);
// The text without white space at either end, as str.strip() gives it; quick on ASCII.
std::string_view trimmed(std::string_view text);

// The entries of the value at `root`, joined by line feeds. Throws FlattenError when the text, with
// the prefixes of the nodes that wrote nothing also counted, would exceed `max_bytes` (a node that
// aliases are made to repeat can multiply a small file, or the work on one that writes nothing).
std::string flatten_values(const ValueTree& tree, int root, std::uint64_t max_bytes);

// The same entries one by one, each led by `prefix` as well, appended to `entries`.
void flatten_into(const ValueTree& tree, int root, const std::string& prefix, std::uint64_t max_bytes,
                  std::vector<std::string>& entries);

}  // namespace vexo::readers
