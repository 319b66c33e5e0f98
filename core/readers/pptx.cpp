// PowerPoint presentations (.pptx): one "[Slide n]" block per slide with text: the paragraphs of
// each top-level shape, the rows of its table, then the speaker notes. Every part is read as a
// stream of events, once however many slides list it; each listing writes its text again, within
// the text a file of its size may give.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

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

bool is_p(std::string_view name, std::string_view local) { return is_qualified(name, kP, local); }
bool is_a(std::string_view name, std::string_view local) { return is_qualified(name, kA, local); }

bool is_shape(std::string_view name) {
    for (const char* local : {"sp", "grpSp", "graphicFrame", "cxnSp", "pic", "contentPart"})
        if (is_p(name, local)) return true;
    return false;
}

// A slide or notes slide read as events, keeping only the text it gives: the shape tree is the
// first spTree of the root's first cSld; a shape's text body, a frame's graphic, a run's text are
// each the first such child. A slide gives its text shapes' non-blank paragraphs and its tables'
// non-blank rows as lines; a notes slide gives the text of its first shape whose placeholder is
// the body. Paragraphs are read one at a time, so millions of empty ones cost their reading.
class SlideReader : public XmlHandler {
public:
    enum class Part { slide, notes };
    explicit SlideReader(Part part) : notes_mode_(part == Part::notes) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        Frame* parent = stack_.empty() ? nullptr : &stack_.back();
        const Role role = parent ? child_role(*parent, name, attributes) : Role::root;
        stack_.push_back({role});
        open(role);
    }

    void end() override {
        if (stack_.empty()) return;
        const Role role = stack_.back().role;
        stack_.pop_back();
        close(role);
    }

    void text(std::string_view data) override {
        if (!stack_.empty() && stack_.back().role == Role::run_text && !stack_.back().taken) paragraph_.append(data);
    }

    std::vector<std::string>& lines() { return lines_; }
    // The notes text; none when the part has no shape tree or no body placeholder.
    const std::optional<std::string>& notes() const { return notes_; }

private:
    enum class Role {
        skip, root, common, shapes,
        text_shape, frame, graphic, table_data, table, row, cell,  // slides
        notes_shape, non_visual, non_visual_props,                 // notes slides
        shape_body, cell_body, notes_body, paragraph, run, run_text,
    };
    struct Frame {
        Role role;
        bool taken = false;  // the child that counts (the first of its kind, or for a run's text any child) was met
    };

    // Takes the first child that matches: true for it, false for any later one or a mismatch.
    static bool first(Frame& parent, bool match) {
        if (!match || parent.taken) return false;
        return parent.taken = true;
    }

    Role child_role(Frame& parent, std::string_view name, const XmlAttributes& attributes) {
        switch (parent.role) {
            case Role::root: return first(parent, is_p(name, "cSld")) ? Role::common : Role::skip;
            case Role::common: return first(parent, is_p(name, "spTree")) ? Role::shapes : Role::skip;
            case Role::shapes:
                if (!is_shape(name)) return Role::skip;
                if (notes_mode_) return notes_ ? Role::skip : Role::notes_shape;
                if (is_p(name, "sp")) return Role::text_shape;
                return is_p(name, "graphicFrame") ? Role::frame : Role::skip;
            case Role::text_shape: return first(parent, is_p(name, "txBody")) ? Role::shape_body : Role::skip;
            case Role::frame: return first(parent, is_a(name, "graphic")) ? Role::graphic : Role::skip;
            case Role::graphic: {
                if (!first(parent, is_a(name, "graphicData"))) return Role::skip;
                const auto* uri = find_attribute(attributes, "uri");
                return uri && *uri == kTableUri ? Role::table_data : Role::skip;
            }
            case Role::table_data: return first(parent, is_a(name, "tbl")) ? Role::table : Role::skip;
            case Role::table: return is_a(name, "tr") ? Role::row : Role::skip;
            case Role::row: return is_a(name, "tc") ? Role::cell : Role::skip;
            case Role::cell: return first(parent, is_a(name, "txBody")) ? Role::cell_body : Role::skip;
            case Role::notes_shape:
                if (first(parent, is_p(name, "txBody"))) return Role::notes_body;
                // The placeholder comes from the first of the shape's p:...Pr children that has one.
                if (!placeholder_ && name.starts_with(kP) && name.ends_with("Pr")) return Role::non_visual;
                return Role::skip;
            case Role::non_visual: return first(parent, is_p(name, "nvPr")) ? Role::non_visual_props : Role::skip;
            case Role::non_visual_props:
                if (first(parent, is_p(name, "ph"))) {
                    const auto* type = find_attribute(attributes, "type");
                    placeholder_ = type ? std::string(*type) : std::string();
                }
                return Role::skip;
            case Role::shape_body:
            case Role::cell_body:
            case Role::notes_body: return is_a(name, "p") ? Role::paragraph : Role::skip;
            case Role::paragraph:
                if (is_a(name, "r") || is_a(name, "fld")) return Role::run;
                if (is_a(name, "br")) paragraph_ += '\v';
                return Role::skip;
            case Role::run: return first(parent, is_a(name, "t")) ? Role::run_text : Role::skip;
            case Role::run_text: parent.taken = true; return Role::skip;  // only text before a child counts
            case Role::skip: return Role::skip;
        }
        return Role::skip;
    }

    void open(Role role) {
        switch (role) {
            case Role::row: row_line_.clear(); row_cells_ = 0; row_has_text_ = false; break;
            case Role::cell: cell_text_.clear(); break;
            case Role::notes_shape: shape_text_.clear(); placeholder_.reset(); break;
            case Role::cell_body:
            case Role::notes_body: body_text_.clear(); body_paragraphs_ = 0; break;
            case Role::paragraph: paragraph_.clear(); break;
            default: break;
        }
    }

    void close(Role role) {
        switch (role) {
            case Role::paragraph: close_paragraph(); break;
            case Role::cell_body: cell_text_ = std::move(body_text_); break;
            case Role::notes_body: shape_text_ = std::move(body_text_); break;
            case Role::cell: {
                const std::string_view trimmed = text::strip(cell_text_);
                row_has_text_ = row_has_text_ || !trimmed.empty();
                if (row_cells_++) row_line_ += " | ";
                row_line_ += trimmed;
                break;
            }
            case Role::row:
                if (row_has_text_) lines_.push_back(std::move(row_line_));
                break;
            case Role::notes_shape:
                if (placeholder_ && *placeholder_ == "body") notes_ = std::move(shape_text_);
                break;
            default: break;
        }
    }

    // A text shape's paragraph is a line when it is not blank; a cell's or a notes body's joins the
    // body's text, one line each.
    void close_paragraph() {
        if (stack_.back().role == Role::shape_body) {
            const std::string_view trimmed = text::strip(paragraph_);
            if (!trimmed.empty()) lines_.emplace_back(trimmed);
            return;
        }
        if (body_paragraphs_++) body_text_ += '\n';
        body_text_ += paragraph_;
    }

    bool notes_mode_;
    std::vector<Frame> stack_;
    std::string paragraph_, body_text_, cell_text_, row_line_, shape_text_;
    std::size_t body_paragraphs_ = 0, row_cells_ = 0;
    bool row_has_text_ = false;
    std::optional<std::string> placeholder_;  // of the notes shape being read: the ph element's type
    std::vector<std::string> lines_;
    std::optional<std::string> notes_;
};

// The presentation part's slide list as events: the relationship id of each slide of the first
// sldIdLst, in order. A slide without an id ends the read when it is reached, so none is kept
// after it.
class SlideListReader : public OutlineHandler {
public:
    std::vector<std::string> ids;
    bool ends_without_id = false;

protected:
    void child(std::string_view name, const XmlAttributes&) override {
        in_list_ = !list_seen_ && is_p(name, "sldIdLst");
        list_seen_ = list_seen_ || in_list_;
    }
    void grandchild(std::string_view name, const XmlAttributes& attributes) override {
        if (!in_list_ || !is_p(name, "sldId") || ends_without_id) return;
        const auto* id = find_attribute(attributes, kOfficeRelationshipsNs + "id");
        if (id) ids.emplace_back(*id);
        else ends_without_id = true;
    }

private:
    bool list_seen_ = false, in_list_ = false;
};

// The slides' relationships by id, the last inside the package with each id; only the ids the
// slide list names are kept.
std::map<std::string, std::string> slide_targets(OfficePackage& package, const std::string& presentation,
                                                 const std::vector<std::string>& ids) {
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    std::map<std::string, std::string> out;
    const auto kept = package.relationships(presentation, [&](const RelationshipView& rel) {
        return !rel.external && wanted.count(rel.id) > 0;
    });
    for (const auto& rel : kept) out.insert_or_assign(rel.id, rel.target);
    return out;
}

// Each part is read once, however many slides list it or share its notes.
class SlideTexts {
public:
    explicit SlideTexts(OfficePackage& package) : package_(package) {}

    // The slide's lines joined, its notes line last.
    const std::string& of(const std::string& part) {
        auto [known, first] = slides_.try_emplace(part);
        if (!first) return known->second;
        SlideReader reader(SlideReader::Part::slide);
        package_.stream(part, reader);
        std::vector<std::string>& lines = reader.lines();
        if (const auto notes = package_.first_relationship(part, kNotesSlideType)) {
            const std::string_view trimmed = text::strip(notes_of(notes->target));
            if (!trimmed.empty()) lines.push_back("[Notes] " + std::string(trimmed));
        }
        known->second = text::join(lines, "\n");
        return known->second;
    }

private:
    const std::string& notes_of(const std::string& part) {
        auto [known, first] = notes_.try_emplace(part);
        if (first) {
            SlideReader reader(SlideReader::Part::notes);
            package_.stream(part, reader);
            known->second = reader.notes().value_or("");
        }
        return known->second;
    }

    OfficePackage& package_;
    std::map<std::string, std::string> slides_, notes_;
};

ReadResult read_pptx_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    OfficePackage package(bytes, ctx.limits);
    const std::string presentation = package.main_document_part();
    const ContentTypeAnswers types =
        package.content_types(std::vector<std::string_view>(std::begin(kPresentationTypes), std::end(kPresentationTypes)));
    if (std::find(types.first_part.begin(), types.first_part.end(), presentation) == types.first_part.end())
        throw PptxError("file '" + path + "' is not a PowerPoint file");

    SlideListReader list;
    package.stream(presentation, list);
    const auto targets = slide_targets(package, presentation, list.ids);
    TextBudget budget(text_budget_bytes(bytes.size(), ctx.limits), "presentation");
    SlideTexts slides(package);
    std::vector<std::string> blocks;
    int number = 0;
    for (const std::string& id : list.ids) {
        ++number;
        const auto target = targets.find(id);
        if (target == targets.end()) throw PptxError("no slide for relationship '" + id + "'");
        const std::string& text = slides.of(target->second);
        if (text.empty()) continue;
        std::string block = "[Slide " + std::to_string(number) + "]" + "\n" + text;
        budget.charge(block.size() + 2);
        blocks.push_back(std::move(block));
    }
    if (list.ends_without_id) throw PptxError("no slide for relationship ''");
    return {text::join(blocks, "\n\n"), "pptx"};
}

}  // namespace

ReadResult read_pptx(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_pptx) return {"", needs_label("HAS_PPTX")};
    return labelled_read("pptx", [&] { return read_pptx_guarded(path, ctx); });
}

}  // namespace vexo::readers
