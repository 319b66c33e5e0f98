// Namespace prefixes in scope while an XML document streams by, and the "{uri}local" names they
// give. A document may declare prefixes on every element, or hundreds of thousands on one: each
// lookup is one hash probe whatever is declared, and a name once resolved stays resolved for as
// long as its prefix keeps the same namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexo::readers {

// Hashes std::string and std::string_view alike, so that lookups by view build no string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The scope stack. Invariant: `uris_[prefix]` holds the namespaces of the open declarations of
// that prefix in the order they were made, the innermost last (so its back is the binding in
// force); `declared_` lists those stacks once per declaration, the open elements' in the order
// the elements opened; `marks_[k]` is where the k-th open element's declarations begin in it.
// Closing an element pops exactly the stacks its own declarations pushed, so an inner binding
// gives way to the outer one at the element's end. Namespaces are interned: equal namespaces
// share one string, whose address stays fixed for the scope's life. A namespace longer than
// kLongNamespace bytes is interned as a short stand-in ("#long-namespace-" and a hash of it): no
// format's namespace is that long, and "{uri}local" built for every name in it would cost the
// namespace's length per name (a 12 KB file of one 100 KB namespace and 5,000 names held 540 MB).
class NamespaceScope {
public:
    static constexpr std::size_t kLongNamespace = 256;

    void open() { marks_.push_back(declared_.size()); }
    // Binds `prefix` ("" for the default namespace) in the element opened last.
    void declare(std::string_view prefix, std::string_view uri);
    // Ends the element opened last, and the bindings it declared.
    void close();
    // The namespace that `prefix` is bound to now, or nullptr.
    const std::string* lookup(std::string_view prefix) const;
    // Bindings looked at by lookup() so far: one per lookup of a bound prefix, however many are in
    // scope (a measure of cost for tests).
    std::uint64_t bindings_examined() const { return examined_; }
    // Changes whenever a binding is added or ended.
    std::uint64_t generation() const { return generation_; }

private:
    using Stack = std::vector<const std::string*>;
    std::unordered_set<std::string, TextHash, std::equal_to<>> interned_;
    std::unordered_map<std::string, Stack, TextHash, std::equal_to<>> uris_;
    std::vector<Stack*> declared_;
    std::vector<std::size_t> marks_;
    mutable std::uint64_t examined_ = 0;
    std::uint64_t generation_ = 0;
};

// Qualified names as "{uri}local" (or "local" outside any namespace), as ElementTree writes them:
// element names take the default namespace, attribute names do not, "xml:" is always bound.
// A resolved name is kept for each namespace and local name, so a run of declaring elements
// resolves each name once, not once per element.
class NameResolver {
public:
    NamespaceScope& scope() { return scope_; }
    // The resolved name, valid as long as the resolver lives; nullptr for an undeclared prefix.
    const std::string* resolve(std::string_view qualified, bool element);
    // Names built so far (a measure of cost for tests).
    std::uint64_t names_built() const { return built_; }

private:
    struct Last {
        const std::string* name = nullptr;
        std::uint64_t generation = 0;
        std::string qualified;
    };

    NamespaceScope scope_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> resolved_;  // key: namespace address, local
    std::string key_;
    Last last_[2];  // the last name resolved, for attributes [0] and elements [1]
    std::uint64_t built_ = 0;
};

}  // namespace vexo::readers
