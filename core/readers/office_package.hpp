// An Office Open XML package (Word, workbooks, presentations) over the capped zip reader: content
// types, the relationships of a part, and parts as event streams. No part is ever held as a tree:
// each is read as events and only the entries a reader asks for are kept, so a part of millions
// of empty elements costs its reading and nothing more.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/xml_events.hpp"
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

// A relationship as its element gives it (target as written), for a reader to choose by.
struct RelationshipView {
    std::string_view id, type, target;
    bool external = false;
};
using RelationshipFilter = std::function<bool(const RelationshipView&)>;

// The events of a package's XML part as it is inflated, never holding the part whole.
inline void stream_xml_part(ZipPackage& zip, const std::string& part, const Limits& limits, XmlHandler& handler) {
    XmlPieceParser parser(limits, handler);
    zip.stream(part, [&](std::string_view piece) { parser.feed(piece); });
    parser.finish();
}

// A part's outline as events: the root's children and their children, with their attributes;
// everything deeper is only read. Most package parts are lists of entries at those two levels.
class OutlineHandler : public XmlHandler {
public:
    void start(std::string_view name, const XmlAttributes& attributes) final {
        if (++depth_ == 2) child(name, attributes);
        else if (depth_ == 3) grandchild(name, attributes);
    }
    void end() final { --depth_; }
    void text(std::string_view) final {}

protected:
    virtual void child(std::string_view name, const XmlAttributes& attributes) = 0;
    // Called only inside the child last handed to child().
    virtual void grandchild(std::string_view, const XmlAttributes&) {}

private:
    int depth_ = 0;
};

// For each content type asked about (in the order asked): the part that its first Override names,
// without the leading "/" ("" when none), and whether a Default gives it to some extension.
struct ContentTypeAnswers {
    std::vector<std::string> first_part;
    std::vector<bool> has_default;
};

class OfficePackage {
public:
    // `bytes` must outlive the package. Its parts together may inflate only what a file of its
    // size may cost (work_budget_bytes): every inflated byte is parsed.
    OfficePackage(const std::string& bytes, const Limits& limits)
        : zip_(bytes, limits, work_budget_bytes(bytes.size())), limits_(limits) {}

    ContentTypeAnswers content_types(const std::vector<std::string_view>& types);
    // The content type of a part as a Word processor finds it: the first Override naming the part
    // (names compared without case), else the last Default for its extension, else "".
    std::string content_type_of(const std::string& part);
    // The relationships of a part ("" for the package) that `wanted` accepts, in file order; none
    // when it has no relationships part.
    std::vector<PackageRelationship> relationships(const std::string& part, const RelationshipFilter& wanted);
    // The first relationship of a part of that type whose target is inside the package, if any.
    std::optional<PackageRelationship> first_relationship(const std::string& part, std::string_view type);
    // The target of the package's first officeDocument relationship inside the package; throws
    // when there is none.
    std::string main_document_part();

    bool contains(const std::string& part) const { return zip_.contains(part); }
    std::string read(const std::string& part) { return zip_.read(part); }
    void stream(const std::string& part, XmlHandler& handler) { stream_xml_part(zip_, part, limits_, handler); }
    const Limits& limits() const { return limits_; }

private:
    // Calls `visit(is_default, key, type)` for each Default (key: its extension) and Override (key:
    // its part name) of [Content_Types].xml, in file order.
    void each_content_type(const std::function<void(bool, std::string_view, std::string_view)>& visit);

    ZipPackage zip_;
    Limits limits_;
};

}  // namespace vexo::readers
