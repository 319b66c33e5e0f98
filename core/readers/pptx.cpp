// PowerPoint presentations (.pptx): one "[Slide n]" block per slide with text: the paragraphs of
// each top-level shape, the rows of its table, then the speaker notes.
#include <optional>

#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/office_package.hpp"

namespace vexo::readers {

ReadResult read_pptx(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_PPTX", VEXO_HAVE_LIBZIP && VEXO_HAVE_EXPAT,
    "needs: python-pptx (this build lacks the PowerPoint reader: install libzip-dev and libexpat1-dev, then "
    "re-run scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_pptx", {".pptx"}, &read_pptx}};

const std::string kP = "{http://schemas.openxmlformats.org/presentationml/2006/main}";
const std::string kA = "{http://schemas.openxmlformats.org/drawingml/2006/main}";
const std::string kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
const std::string kNotesSlideType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";
const std::string kTableUri = "http://schemas.openxmlformats.org/drawingml/2006/table";
const char* const kPresentationTypes[] = {
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
    "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml",
    "application/vnd.openxmlformats-officedocument.presentationml.template.main+xml",
};

struct PptxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool is(const std::string& name, const std::string& ns, std::string_view local) { return is_qualified(name, ns, local); }

const XmlElement* child(const XmlTree& tree, const XmlElement& e, const std::string& ns, std::string_view local) {
    for (int index : e.children)
        if (is(tree.at(index).name, ns, local)) return &tree.at(index);
    return nullptr;
}

// A paragraph's runs and fields as text, a line break as a vertical tab.
std::string paragraph_text(const XmlTree& tree, const XmlElement& paragraph) {
    std::string out;
    for (int index : paragraph.children) {
        const XmlElement& e = tree.at(index);
        if (is(e.name, kA, "r") || is(e.name, kA, "fld")) {
            if (const XmlElement* t = child(tree, e, kA, "t")) out += t->text;
        } else if (is(e.name, kA, "br")) {
            out += '\v';
        }
    }
    return out;
}

std::vector<std::string> paragraphs(const XmlTree& tree, const XmlElement* text_body) {
    std::vector<std::string> out;
    if (!text_body) return out;
    for (int index : text_body->children)
        if (is(tree.at(index).name, kA, "p")) out.push_back(paragraph_text(tree, tree.at(index)));
    return out;
}

// The text of a text body: its paragraphs joined by line feeds.
std::string frame_text(const XmlTree& tree, const XmlElement* text_body) {
    return text::join(paragraphs(tree, text_body), "\n");
}

bool is_shape(const std::string& name) {
    for (const char* local : {"sp", "grpSp", "graphicFrame", "cxnSp", "pic", "contentPart"})
        if (is(name, kP, local)) return true;
    return false;
}

const XmlElement* shape_tree(const XmlTree& tree) {
    const XmlElement* common = child(tree, tree.root(), kP, "cSld");
    return common ? child(tree, *common, kP, "spTree") : nullptr;
}

const XmlElement* table_of(const XmlTree& tree, const XmlElement& frame) {
    const XmlElement* graphic = child(tree, frame, kA, "graphic");
    const XmlElement* data = graphic ? child(tree, *graphic, kA, "graphicData") : nullptr;
    if (!data) return nullptr;
    const std::string* uri = XmlTree::attribute(*data, "uri");
    if (!uri || *uri != kTableUri) return nullptr;
    return child(tree, *data, kA, "tbl");
}

void add_shape_lines(const XmlTree& tree, const XmlElement& shape, std::vector<std::string>& lines) {
    if (is(shape.name, kP, "sp")) {
        for (const auto& p : paragraphs(tree, child(tree, shape, kP, "txBody"))) {
            const std::string_view trimmed = text::strip(p);
            if (!trimmed.empty()) lines.emplace_back(trimmed);
        }
    }
    if (!is(shape.name, kP, "graphicFrame")) return;
    const XmlElement* table = table_of(tree, shape);
    if (!table) return;
    for (int r : table->children) {
        const XmlElement& row = tree.at(r);
        if (!is(row.name, kA, "tr")) continue;
        std::string line;
        bool any = false, first = true;
        for (int c : row.children) {
            const XmlElement& cell = tree.at(c);
            if (!is(cell.name, kA, "tc")) continue;
            const std::string text = frame_text(tree, child(tree, cell, kA, "txBody"));
            const std::string_view trimmed = text::strip(text);
            if (!trimmed.empty()) any = true;
            if (!first) line += " | ";
            first = false;
            line += trimmed;
        }
        if (any) lines.push_back(std::move(line));
    }
}

// The notes text: the first body placeholder of the notes slide, when there is one.
std::optional<std::string> notes_text(OfficePackage& package, const std::string& notes_part) {
    const XmlTree notes = package.tree(notes_part);
    const XmlElement* shapes = shape_tree(notes);
    if (!shapes) return std::nullopt;
    for (int index : shapes->children) {
        const XmlElement& shape = notes.at(index);
        if (!is_shape(shape.name)) continue;
        const XmlElement* placeholder = nullptr;
        for (int n : shape.children) {
            const XmlElement& non_visual = notes.at(n);
            if (!non_visual.name.starts_with(kP) || !non_visual.name.ends_with("Pr")) continue;
            if (const XmlElement* nv = child(notes, non_visual, kP, "nvPr")) placeholder = child(notes, *nv, kP, "ph");
            if (placeholder) break;
        }
        if (!placeholder) continue;
        const std::string* type = XmlTree::attribute(*placeholder, "type");
        if (!type || *type != "body") continue;
        return frame_text(notes, child(notes, shape, kP, "txBody"));
    }
    return std::nullopt;
}

std::string main_part(OfficePackage& package) {
    for (const auto& rel : package.relationships(""))
        if (rel.type == kOfficeDocumentType && !rel.external) return rel.target;
    throw PptxError("no main document part in the package");
}

ReadResult read_pptx_guarded(const std::string& path, const ReadContext& ctx) {
    const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", "pptx_error: " + file.error};
    OfficePackage package(file.bytes, ctx.limits);
    const std::string presentation = main_part(package);
    bool is_presentation = false;
    for (const char* type : kPresentationTypes)
        is_presentation = is_presentation || package.part_of_type(type) == presentation;
    if (!is_presentation) throw PptxError("file '" + path + "' is not a PowerPoint file");

    const XmlTree deck = package.tree(presentation);
    const auto relationships = package.relationships(presentation);
    std::vector<std::string> blocks;
    int number = 0;
    const XmlElement* list = child(deck, deck.root(), kP, "sldIdLst");
    for (int index : list ? list->children : std::vector<int>{}) {
        const XmlElement& slide_id = deck.at(index);
        if (!is(slide_id.name, kP, "sldId")) continue;
        ++number;
        const std::string* rid = XmlTree::attribute(slide_id, kOfficeRelationshipsNs + "id");
        const PackageRelationship* rel = nullptr;
        for (const auto& r : relationships)
            if (rid && r.id == *rid && !r.external) rel = &r;
        if (!rel) throw PptxError("no slide for relationship '" + (rid ? *rid : std::string()) + "'");
        const XmlTree slide = package.tree(rel->target);
        std::vector<std::string> lines;
        if (const XmlElement* shapes = shape_tree(slide)) {
            for (int s : shapes->children)
                if (is_shape(slide.at(s).name)) add_shape_lines(slide, slide.at(s), lines);
        }
        for (const auto& slide_rel : package.relationships(rel->target)) {
            if (slide_rel.type != kNotesSlideType || slide_rel.external) continue;
            if (const auto notes = notes_text(package, slide_rel.target)) {
                const std::string_view trimmed = text::strip(*notes);
                if (!trimmed.empty()) lines.push_back("[Notes] " + std::string(trimmed));
            }
            break;
        }
        if (lines.empty()) continue;
        blocks.push_back("[Slide " + std::to_string(number) + "]" + "\n" + text::join(lines, "\n"));
    }
    return {text::join(blocks, "\n\n"), "pptx"};
}

}  // namespace

ReadResult read_pptx(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_pptx) return {"", needs_label("HAS_PPTX")};
    return labelled_read("pptx", [&] { return read_pptx_guarded(path, ctx); });
}

}  // namespace vexo::readers
