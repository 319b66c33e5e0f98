#include "readers/office_package.hpp"

namespace vexo::readers {

namespace {
const std::string kContentTypesNs = "{http://schemas.openxmlformats.org/package/2006/content-types}";

std::string attribute_or(const XmlElement& e, std::string_view name) {
    const std::string* value = XmlTree::attribute(e, name);
    return value ? *value : std::string();
}
}  // namespace

const std::vector<OfficePackage::ContentType>& OfficePackage::content_types() {
    if (types_loaded_) return types_;
    const XmlTree types = tree("[Content_Types].xml");
    for (int index : types.root().children) {
        const XmlElement& e = types.at(index);
        if (e.name == kContentTypesNs + "Override")
            types_.push_back({false, attribute_or(e, "PartName"), attribute_or(e, "ContentType")});
        else if (e.name == kContentTypesNs + "Default")
            types_.push_back({true, attribute_or(e, "Extension"), attribute_or(e, "ContentType")});
    }
    types_loaded_ = true;
    return types_;
}

std::string OfficePackage::part_of_type(std::string_view content_type) {
    for (const auto& t : content_types()) {
        if (!t.is_default && t.type == content_type) return t.key.starts_with("/") ? t.key.substr(1) : t.key;
    }
    return {};
}

bool OfficePackage::default_type(std::string_view content_type) {
    for (const auto& t : content_types())
        if (t.is_default && t.type == content_type) return true;
    return false;
}

std::vector<PackageRelationship> OfficePackage::relationships(const std::string& part) {
    const auto slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    const std::string name = folder + "_rels/" + file + ".rels";
    std::vector<PackageRelationship> out;
    if (!zip_.contains(name)) return out;
    const XmlTree rels = tree(name);
    for (int index : rels.root().children) {
        const XmlElement& e = rels.at(index);
        if (e.name != kPackageRelationshipsNs + "Relationship") continue;
        PackageRelationship rel{attribute_or(e, "Id"), attribute_or(e, "Type"), attribute_or(e, "Target"),
                                attribute_or(e, "TargetMode") == "External"};
        if (!rel.external) rel.target = resolve_part_name(part, rel.target);
        out.push_back(std::move(rel));
    }
    return out;
}

std::string element_text(const XmlTree& tree, const XmlElement& element) {
    // Iterative: pre-order text, then each child's text and tail.
    std::string out = element.text;
    struct Step {
        const XmlElement* e;
        std::size_t next;
    };
    std::vector<Step> stack{{&element, 0}};
    while (!stack.empty()) {
        Step& top = stack.back();
        if (top.next == top.e->children.size()) {
            const XmlElement* done = top.e;
            stack.pop_back();
            if (!stack.empty()) out += done->tail;
            continue;
        }
        const XmlElement& child = tree.at(top.e->children[top.next++]);
        out += child.text;
        stack.push_back({&child, 0});
    }
    return out;
}

}  // namespace vexo::readers
