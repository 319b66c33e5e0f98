/*
 * Answers questions about an Office Open XML package by streaming two small XML parts,
 * [Content_Types].xml and a part's .rels file, through RootChildren, which sees only the root's
 * direct children. each_content_type hands every Default and Override entry to a callback, and
 * content_types and content_type_of fold those entries into their answers. relationships builds
 * the .rels name from the part's folder and file, keeps the entries the caller's filter accepts,
 * and resolves internal targets against the part. first_relationship narrows that list to one
 * internal match, and main_document_part applies it to the package root "".
 */
#include "readers/office_package.hpp"

#include <stdexcept>

#include "common/text.hpp"

namespace vexo::readers {

namespace {

const std::string kContentTypesNs = "{http://schemas.openxmlformats.org/package/2006/content-types}";
const std::string kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// A missing attribute reads as an empty view, so callers treat an absent attribute the same as an
// empty one.
std::string_view attribute_or_empty(const XmlAttributes& attributes, std::string_view name) {
    const std::string_view* value = find_attribute(attributes, name);
    return value ? *value : std::string_view();
}

// Hands each child of the root element to `visit`, with its attributes.
class RootChildren : public OutlineHandler {
public:
    using Visit = std::function<void(std::string_view name, const XmlAttributes&)>;
    explicit RootChildren(Visit visit) : visit_(std::move(visit)) {}

protected:
    // Only depth-2 elements arrive here under OutlineHandler's rule; grandchild keeps its empty
    // default, so anything nested is parsed and dropped.
    void child(std::string_view name, const XmlAttributes& attributes) override { visit_(name, attributes); }

private:
    Visit visit_;
};

}  // namespace

void OfficePackage::each_content_type(const std::function<void(bool, std::string_view, std::string_view)>& visit) {
    RootChildren children([&](std::string_view name, const XmlAttributes& attributes) {
        // Any other element is skipped; is_default is true for a Default, whose key is its
        // Extension rather than a PartName.
        if (is_qualified(name, kContentTypesNs, "Override"))
            visit(false, attribute_or_empty(attributes, "PartName"), attribute_or_empty(attributes, "ContentType"));
        else if (is_qualified(name, kContentTypesNs, "Default"))
            visit(true, attribute_or_empty(attributes, "Extension"), attribute_or_empty(attributes, "ContentType"));
    });
    stream("[Content_Types].xml", children);
}

// One pass answers every asked type, with each entry compared against each type. Example: asked
// {A, B} with entries Override /word/doc.xml A, Default xml A, Override /x.xml A gives first_part
// {"word/doc.xml", ""} and has_default {true, false}.
ContentTypeAnswers OfficePackage::content_types(const std::vector<std::string_view>& types) {
    ContentTypeAnswers answers{std::vector<std::string>(types.size()), std::vector<bool>(types.size(), false)};
    // A separate flag rather than an empty first_part marks a found Override, since a PartName may
    // itself be empty.
    std::vector<bool> named(types.size(), false);
    each_content_type([&](bool is_default, std::string_view key, std::string_view type) {
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (type != types[i]) continue;
            if (is_default) {
                answers.has_default[i] = true;
            } else if (!named[i]) {
                named[i] = true;
                // The leading "/" is dropped so the answer matches the package's entry names.
                answers.first_part[i] = std::string(key.starts_with("/") ? key.substr(1) : key);
            }
        }
    });
    return answers;
}

// Both sides are lowercased for the comparison. Example: "word/Doc.XML" looks for the Override
// "/word/doc.xml" and the Default "xml".
std::string OfficePackage::content_type_of(const std::string& part) {
    const std::string name = text::lower("/" + part);
    const auto dot = part.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : text::lower(part.substr(dot + 1));
    std::string by_override, by_default;
    bool overridden = false;
    each_content_type([&](bool is_default, std::string_view key, std::string_view type) {
        // The early return fixes the first matching Override, while by_default is reassigned on
        // each match, so the last Default stands.
        if (overridden) return;
        if (!is_default && text::lower(key) == name) {
            by_override = type;
            overridden = true;
        } else if (is_default && text::lower(key) == extension) {
            by_default = type;
        }
    });
    return overridden ? by_override : by_default;
}

// Example: "word/document.xml" reads "word/_rels/document.xml.rels", and the package root "" reads
// "_rels/.rels".
std::vector<PackageRelationship> OfficePackage::relationships(const std::string& part,
                                                              const RelationshipFilter& wanted) {
    const auto slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    const std::string name = folder + "_rels/" + file + ".rels";
    std::vector<PackageRelationship> out;
    // A part without a relationships entry gives an empty list without opening anything.
    if (!zip_.contains(name)) return out;
    RootChildren children([&](std::string_view element, const XmlAttributes& attributes) {
        if (!is_qualified(element, kPackageRelationshipsNs, "Relationship")) return;
        const RelationshipView view{attribute_or_empty(attributes, "Id"), attribute_or_empty(attributes, "Type"),
                                    attribute_or_empty(attributes, "Target"),
                                    attribute_or_empty(attributes, "TargetMode") == "External"};
        if (!wanted(view)) return;
        const std::string target(view.target);
        // Internal targets are resolved relative to the source part, while external ones stay as
        // written.
        out.push_back({std::string(view.id), std::string(view.type),
                       view.external ? target : resolve_part_name(part, target), view.external});
    });
    stream(name, children);
    return out;
}

std::optional<PackageRelationship> OfficePackage::first_relationship(const std::string& part, std::string_view type) {
    bool seen = false;  // the first counts; the others are not kept
    // The filter accepts just the first internal relationship of the type, so relationships copies
    // at most one entry; `seen = true` both sets the flag and accepts.
    auto found = relationships(part, [&](const RelationshipView& rel) {
        if (seen || rel.type != type || rel.external) return false;
        return seen = true;
    });
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::string OfficePackage::main_document_part() {
    auto found = first_relationship("", kOfficeDocumentType);
    // A package without an internal officeDocument relationship cannot be read, so this is an
    // error and not an empty answer.
    if (!found) throw std::runtime_error("no main document part in the package");
    return std::move(found->target);
}

}  // namespace vexo::readers
