/*
 * Tracks namespace prefix bindings as per-prefix stacks that are unwound at element marks, and
 * turns qualified names into "{uri}local" strings. NamespaceScope interns each namespace so that
 * names can be keyed by the string's address, and bumps a generation counter whenever a binding
 * appears or ends. NameResolver looks prefixes up in the scope and caches built names by namespace
 * address and local name. It also remembers the last element and attribute name and reuses them
 * while the generation is unchanged. A frame must be opened before declaring into it.
 */
#include "readers/xml_namespaces.hpp"

#include <cstdio>

namespace vexo::readers {

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

}  // namespace

void NamespaceScope::declare(std::string_view prefix, std::string_view uri) {
    std::string stand_in;
    if (uri.size() > kLongNamespace) {
        char hash[17];
        // A hash printed as 16 hex digits keeps the interned name short, however long the URI is.
        std::snprintf(hash, sizeof hash, "%016zx", TextHash{}(uri));
        stand_in = std::string("#long-namespace-") + hash;
        uri = stand_in;
    }
    // For a repeated namespace, emplace returns the existing node, so equal URIs share one
    // address. That address survives rehashing.
    const std::string* interned = &*interned_.emplace(uri).first;
    auto found = uris_.find(prefix);
    // unordered_map nodes do not move on rehash, so the Stack pointers kept in declared_ stay
    // valid.
    if (found == uris_.end()) found = uris_.emplace(std::string(prefix), Stack()).first;
    found->second.push_back(interned);
    declared_.push_back(&found->second);
    ++generation_;
}

void NamespaceScope::close() {
    // A close with no open frame is ignored.
    if (marks_.empty()) return;
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    // An element without declarations leaves generation unchanged, so cached names stay usable.
    if (declared_.size() == mark) return;
    while (declared_.size() > mark) {
        declared_.back()->pop_back();
        declared_.pop_back();
    }
    ++generation_;
}

const std::string* NamespaceScope::lookup(std::string_view prefix) const {
    const auto found = uris_.find(prefix);
    if (found == uris_.end() || found->second.empty()) return nullptr;
    ++examined_;
    return found->second.back();
}

const std::string* NameResolver::resolve(std::string_view qualified, bool element) {
    // Runs of one name (rows, cells, paragraphs, their one attribute) skip the lookup while no
    // binding changes.
    Last& last = last_[element];
    // Hits only for the same qualified text with no binding change since, such as a second "w:t"
    // in a row.
    if (last.name && last.generation == scope_.generation() && last.qualified == qualified) return last.name;
    const auto colon = qualified.find(':');
    const bool prefixed = colon != std::string_view::npos;
    const std::string_view prefix = prefixed ? qualified.substr(0, colon) : std::string_view();
    const std::string_view local = prefixed ? qualified.substr(colon + 1) : qualified;
    static const std::string xml_namespace(kXmlNamespace);
    const std::string* uri = nullptr;
    if (prefixed && prefix == "xml") {
        uri = &xml_namespace;
    } else if (prefixed || element) {
        uri = scope_.lookup(prefix);
        // An unprefixed attribute skips the lookup and stays in no namespace. A prefixed name
        // without a binding yields nullptr.
        if (!uri && prefixed) return nullptr;
    }
    if (uri && uri->empty()) uri = nullptr;  // xmlns="" leaves the default namespace
    // Interned namespaces compare by address: the key is the address, then the local name.
    key_.assign(reinterpret_cast<const char*>(&uri), sizeof uri);
    key_.append(local);
    auto found = resolved_.find(key_);
    if (found == resolved_.end()) {
        ++built_;
        std::string name = uri ? "{" + *uri + "}" + std::string(local) : std::string(local);
        found = resolved_.emplace(key_, std::move(name)).first;
    }
    last.name = &found->second;
    last.generation = scope_.generation();
    last.qualified.assign(qualified);
    return last.name;
}

}  // namespace vexo::readers
