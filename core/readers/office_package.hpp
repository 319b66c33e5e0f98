// An Office Open XML package (workbooks, presentations) over the capped zip reader: content
// types, the relationships of a part, and parts as trees or event streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readers/xml_tree.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

inline const std::string kPackageRelationshipsNs = "{http://schemas.openxmlformats.org/package/2006/relationships}";
inline const std::string kOfficeRelationshipsNs =
    "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}";

struct PackageRelationship {
    std::string id;
    std::string type;
    std::string target;  // resolved part name without a leading "/"; as written when external
    bool external = false;
};

// The events of a package's XML part as it is inflated, never holding the part whole.
inline void stream_xml_part(ZipPackage& zip, const std::string& part, const Limits& limits, XmlHandler& handler) {
    XmlPieceParser parser(limits, handler);
    zip.stream(part, [&](std::string_view piece) { parser.feed(piece); });
    parser.finish();
}

class OfficePackage {
public:
    // `bytes` must outlive the package.
    OfficePackage(const std::string& bytes, const Limits& limits) : zip_(bytes, limits), limits_(limits) {}

    // The part with an Override of that content type ("" when none), without its leading "/".
    std::string part_of_type(std::string_view content_type);
    // Whether a Default of the package maps some extension to that content type.
    bool default_type(std::string_view content_type);
    // The relationships of a part ("" for the package), in file order; none when it has no
    // relationships part.
    std::vector<PackageRelationship> relationships(const std::string& part);

    bool contains(const std::string& part) const { return zip_.contains(part); }
    std::string read(const std::string& part) { return zip_.read(part); }
    XmlTree tree(const std::string& part) { return XmlTree(zip_.read(part), limits_); }
    void stream(const std::string& part, XmlHandler& handler) { stream_xml_part(zip_, part, limits_, handler); }
    const Limits& limits() const { return limits_; }

private:
    struct ContentType {
        bool is_default;
        std::string key;  // part name or extension
        std::string type;
    };
    const std::vector<ContentType>& content_types();

    ZipPackage zip_;
    Limits limits_;
    std::vector<ContentType> types_;
    bool types_loaded_ = false;
};

// The text of an element's direct character data and that of its descendants, in order.
std::string element_text(const XmlTree& tree, const XmlElement& element);

}  // namespace vexo::readers
