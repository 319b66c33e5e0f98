// A small element tree over expat for untrusted XML: entity declarations are refused (no
// external entities, no entity expansion bombs) and nesting is bounded. Names are "{uri}local"
// for namespaced elements and attributes, "local" otherwise, as ElementTree writes them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readers/context.hpp"

namespace vexo::readers {

struct XmlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // character data before the first child
    std::string tail;  // character data after this element's end tag, before the next sibling
    std::vector<int> children;
    int parent = -1;
};

class XmlTree {
public:
    // Throws XmlError with the parser's message and position when the document is refused.
    XmlTree(std::string_view document, const Limits& limits);

    const XmlElement& root() const { return elements_.front(); }
    const XmlElement& at(int index) const { return elements_[index]; }
    // The value of an attribute, or nullptr when absent.
    static const std::string* attribute(const XmlElement& element, std::string_view name);
    // The first direct child with that name, or nullptr.
    const XmlElement* child(const XmlElement& element, std::string_view name) const;

    std::vector<XmlElement>& elements() { return elements_; }

private:
    std::vector<XmlElement> elements_;
};

}  // namespace vexo::readers
