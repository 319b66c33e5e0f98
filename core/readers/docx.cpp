// Word documents (.docx): body paragraphs with heading marks from their style names, then the
// top-level tables as " | " rows, then descriptions of the main part's pictures. Every part is
// read as a stream of events, not as a tree: a table of millions of empty merged cells, or a
// relationships part of millions of empty elements, costs its reading, not a node per element.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/text.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/office_package.hpp"
#include "readers/pictures.hpp"
#include "readers/xml_events.hpp"

namespace vexo::readers {

ReadResult read_docx(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_DOCX", VEXO_HAVE_LIBZIP && VEXO_HAVE_EXPAT,
    "needs: python-docx (this build lacks the Word reader: install libzip-dev and libexpat1-dev, then "
    "re-run scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_docx", {".docx"}, &read_docx}};

const std::string kW = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";
const std::string kStylesType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const std::string kWordMainContentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// Whether a resolved name is the Word namespace's `local`, without building the name.
bool is_w(std::string_view name, std::string_view local) { return is_qualified(name, kW, local); }

const std::string_view* w_event_attribute(const XmlAttributes& attributes, std::string_view local) {
    for (const auto& [key, value] : attributes) {
        if (is_w(key, local)) return &value;
    }
    return nullptr;
}

// Paragraph style names by style id, resolved as a Word library resolves a paragraph's style.
class ParagraphStyles {
public:
    ParagraphStyles(OfficePackage& package, const std::vector<PackageRelationship>& main_relationships) {
        for (const auto& rel : main_relationships) {
            if (rel.type != kStylesType || rel.external || !package.contains(rel.target)) continue;
            StyleCollector collector(*this);
            package.stream(rel.target, collector);
            return;
        }
        use_built_in_styles();
    }

    // The paragraph's style name, or nothing when it has no style or its style has no name.
    std::optional<std::string> name_of(const std::optional<std::string>& style_id) const {
        if (style_id) {
            const auto it = by_id_.find(*style_id);
            // A style of another type (a character style, say) stands for the default.
            if (it != by_id_.end() && it->second.is_paragraph) return it->second.name;
        }
        return default_name_;
    }

private:
    struct Style {
        bool is_paragraph = true;
        std::optional<std::string> name;
    };

    // Word stores built-in names in lower case; they are shown with capitals.
    static std::string ui_name(const std::string& internal) {
        static const std::map<std::string, std::string, std::less<>> aliases = [] {
            std::map<std::string, std::string, std::less<>> m = {
                {"caption", "Caption"}, {"footer", "Footer"}, {"header", "Header"}};
            for (int level = 1; level <= 9; ++level)
                m["heading " + std::to_string(level)] = "Heading " + std::to_string(level);
            return m;
        }();
        const auto it = aliases.find(internal);
        return it == aliases.end() ? internal : it->second;
    }

    // Reads the top-level style definitions as events: the styles part is often the largest
    // part of a short document, and no tree of it is needed.
    class StyleCollector : public XmlHandler {
    public:
        explicit StyleCollector(ParagraphStyles& styles) : styles_(styles) {}

        void start(std::string_view name, const XmlAttributes& attributes) override {
            ++depth_;
            if (depth_ == 2 && is_w(name, "style")) {
                in_style_ = true;
                const auto* type = w_event_attribute(attributes, "type");
                const auto* id = w_event_attribute(attributes, "styleId");
                const auto* is_default = w_event_attribute(attributes, "default");
                style_ = Style{};
                style_.is_paragraph = !type || *type == "paragraph";
                id_ = id ? std::string(*id) : std::string();
                default_ = is_default && *is_default == "1";
                named_ = false;
            } else if (depth_ == 3 && in_style_ && is_w(name, "name") && !named_) {
                named_ = true;  // the first name element counts
                if (const auto* value = w_event_attribute(attributes, "val")) style_.name = ui_name(std::string(*value));
            }
        }

        void end() override {
            if (depth_ == 2 && in_style_) {
                in_style_ = false;
                // The first style with an id wins; the last default paragraph style is the default.
                styles_.by_id_.try_emplace(id_, style_);
                if (style_.is_paragraph && default_) styles_.default_name_ = style_.name;
            }
            --depth_;
        }

        void text(std::string_view) override {}

    private:
        ParagraphStyles& styles_;
        int depth_ = 0;
        bool in_style_ = false, default_ = false, named_ = false;
        Style style_;
        std::string id_;
    };

    // A package without a styles part gets a default style sheet: Normal and no headings.
    void use_built_in_styles() { default_name_ = "Normal"; }

    std::unordered_map<std::string, Style> by_id_;
    std::optional<std::string> default_name_;
};

// A paragraph's text, gathered from its events (names relative to the paragraph: depth 1 is its
// children): the runs directly inside it or inside its hyperlinks, and the style id of its first
// properties element.
class ParagraphText {
public:
    void start(std::string_view name, const XmlAttributes& attributes, int depth) {
        if (in_text_ && depth > text_depth_) text_child_ = true;  // only text before a child counts
        if (depth == 1) {
            run_depth_ = is_w(name, "r") ? 1 : 0;
            in_hyperlink_ = is_w(name, "hyperlink");
            in_properties_ = !properties_seen_ && is_w(name, "pPr");
            if (in_properties_) properties_seen_ = true;
        } else if (depth == 2 && in_hyperlink_ && is_w(name, "r")) {
            run_depth_ = 2;
        } else if (depth == 2 && in_properties_ && !style_id_ && is_w(name, "pStyle")) {
            const auto* value = w_event_attribute(attributes, "val");
            style_id_ = value ? std::string(*value) : std::string();
        } else if (run_depth_ && depth == run_depth_ + 1) {
            run_child(name, attributes, depth);
        }
    }

    void end(int depth) {
        if (in_text_ && depth == text_depth_) in_text_ = false;
        if (depth == run_depth_) run_depth_ = 0;
        if (depth == 1) in_hyperlink_ = in_properties_ = false;
    }

    void text(std::string_view data, int depth) {
        if (in_text_ && !text_child_ && depth == text_depth_) text_.append(data);
    }

    const std::string& text() const { return text_; }
    // The w:val of the first properties' first style element ("" without one); none without it.
    const std::optional<std::string>& style_id() const { return style_id_; }

private:
    void run_child(std::string_view name, const XmlAttributes& attributes, int depth) {
        if (is_w(name, "t")) {
            in_text_ = true;
            text_child_ = false;
            text_depth_ = depth;
        } else if (is_w(name, "tab") || is_w(name, "ptab")) {
            text_ += '\t';
        } else if (is_w(name, "br")) {
            const auto* type = w_event_attribute(attributes, "type");
            if (!type || *type == "textWrapping") text_ += '\n';
        } else if (is_w(name, "cr")) {
            text_ += '\n';
        } else if (is_w(name, "noBreakHyphen")) {
            text_ += '-';
        }
    }

    std::string text_;
    std::optional<std::string> style_id_;
    int run_depth_ = 0, text_depth_ = 0;
    bool in_hyperlink_ = false, in_properties_ = false, properties_seen_ = false;
    bool in_text_ = false, text_child_ = false;
};

// "#" marks for a heading style name: "Heading 3" gives three, any other "Heading..." one.
std::optional<std::string> heading_marks(const std::optional<std::string>& style_name) {
    if (!style_name || style_name->rfind("Heading", 0) != 0) return std::nullopt;
    std::string level;
    const std::string& name = *style_name;
    for (std::size_t i = 0; i < name.size();) {
        if (name.compare(i, 8, "Heading ") == 0) {
            i += 8;
        } else {
            level += name[i++];
        }
    }
    const std::string_view digits = text::strip(level);
    const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!numeric) return std::string("#");
    // Levels beyond any real document's depth are capped rather than allocated.
    const std::size_t count = digits.size() > 4 ? 9999 : std::stoul(std::string(digits));
    return std::string(count, '#');
}

std::string paragraph_block(const ParagraphText& paragraph, const ParagraphStyles& styles) {
    const std::string_view stripped = text::strip(paragraph.text());
    if (stripped.empty()) return {};
    if (const auto marks = heading_marks(styles.name_of(paragraph.style_id()))) return *marks + " " + std::string(stripped);
    return std::string(stripped);
}

// The integer of a property's w:val as the library reads it (leading digits, a sign), or the
// fallback when there is none or it is out of range.
int int_value(const std::string_view* value, int fallback) {
    try {
        return std::stoi(value ? std::string(*value) : std::string());
    } catch (const std::exception&) {
        return fallback;
    }
}

// One table, row by row, in layout-grid order: a cell spanning columns covers each of them, and
// a cell continuing a vertical merge stands for the cell where the merge starts. Only the row
// above is kept, and a merge's first cell is shared by the cells that continue it, so memory
// follows the rows and the text, never the grid.
class TableText {
public:
    explicit TableText(TextBudget& budget) : budget_(budget) {}

    void start_row() {
        cells_.clear();
        grid_before_ = 0;
        row_properties_seen_ = grid_before_seen_ = false;
    }
    void row_property(std::string_view name, const XmlAttributes& attributes) {
        if (!grid_before_seen_ && is_w(name, "gridBefore")) {
            grid_before_seen_ = true;
            grid_before_ = int_value(w_event_attribute(attributes, "val"), 0);
        }
    }
    // The first trPr of the row counts, and in it the first gridBefore.
    bool open_row_properties() {
        if (row_properties_seen_) return false;
        row_properties_seen_ = true;
        return true;
    }

    void start_cell() {
        cells_.push_back({});
        cell_properties_seen_ = span_seen_ = merge_seen_ = false;
    }
    bool open_cell_properties() {
        if (cell_properties_seen_) return false;
        cell_properties_seen_ = true;
        return true;
    }
    void cell_property(std::string_view name, const XmlAttributes& attributes) {
        Cell& cell = cells_.back();
        if (!span_seen_ && is_w(name, "gridSpan")) {
            span_seen_ = true;
            cell.span = std::max(1, int_value(w_event_attribute(attributes, "val"), 1));
        } else if (!merge_seen_ && is_w(name, "vMerge")) {
            merge_seen_ = true;
            const auto* value = w_event_attribute(attributes, "val");
            cell.continues = !value || *value == "continue";
        }
    }
    void cell_paragraph(const std::string& text) {
        Cell& cell = cells_.back();
        if (cell.paragraphs++) cell.text += '\n';
        cell.text += text;
    }

    void finish_row() {
        std::vector<std::shared_ptr<const Root>> roots;
        std::vector<long long> starts;
        long long offset = grid_before_;
        bool any_text = false;
        for (Cell& cell : cells_) {
            std::shared_ptr<const Root> above;
            if (cell.continues) above = root_above(offset);
            roots.push_back(above ? above : std::make_shared<const Root>(Root{std::string(text::strip(cell.text)), cell.span}));
            starts.push_back(offset);
            any_text = any_text || !roots.back()->text.empty();
            offset += cell.span;
        }
        if (any_text) write_line(roots);
        above_roots_ = std::move(roots);
        above_starts_ = std::move(starts);
        cells_.clear();
    }

    std::string take() { return std::move(out_); }

private:
    struct Cell {
        std::string text;
        long long span = 1;
        bool continues = false;
        int paragraphs = 0;
    };
    // The cell where a vertical merge starts: its text and its span, which every cell that
    // continues the merge repeats.
    struct Root {
        std::string text;
        long long columns;
    };

    // The merge root of the row above's cell that starts at grid column `start`, or none. A
    // continuation with no cell above it stands for itself instead of failing the document.
    std::shared_ptr<const Root> root_above(long long start) const {
        const auto it = std::lower_bound(above_starts_.begin(), above_starts_.end(), start);
        if (it == above_starts_.end() || *it != start) return nullptr;
        return above_roots_[static_cast<std::size_t>(it - above_starts_.begin())];
    }

    void write_line(const std::vector<std::shared_ptr<const Root>>& roots) {
        std::string line;
        bool first = true;
        for (const auto& root : roots) {
            // A span of billions of columns is refused before its line is built, not after.
            budget_.charge(root->text.size() + 3, static_cast<std::uint64_t>(root->columns));
            for (long long k = 0; k < root->columns; ++k) {
                if (!first) line += " | ";
                line += root->text;
                first = false;
            }
        }
        if (!out_.empty()) out_ += '\n';
        out_ += line;
    }

    TextBudget& budget_;
    std::vector<Cell> cells_;
    long long grid_before_ = 0;
    bool row_properties_seen_ = false, grid_before_seen_ = false;
    bool cell_properties_seen_ = false, span_seen_ = false, merge_seen_ = false;
    std::vector<std::shared_ptr<const Root>> above_roots_;
    std::vector<long long> above_starts_;
    std::string out_;
};

// The main document part read as events: the body's own paragraphs become blocks as they end,
// and its top-level tables become table blocks, which follow all paragraph blocks.
class BodyCollector : public XmlHandler {
public:
    BodyCollector(const ParagraphStyles& styles, TextBudget& budget) : styles_(styles), budget_(budget) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        ++depth_;
        if (depth_ == 1) {
            is_document_ = is_w(name, "document");
            return;
        }
        if (!is_document_) return;
        if (depth_ == 2) {
            in_body_ = !body_seen_ && is_w(name, "body");
            body_seen_ = body_seen_ || in_body_;
        } else if (in_body_ && depth_ == 3) {
            if (is_w(name, "p")) {
                paragraph_.emplace();
                paragraph_depth_ = depth_;
            } else if (is_w(name, "tbl")) {
                table_.emplace(budget_);
            }
        } else if (paragraph_) {
            paragraph_->start(name, attributes, depth_ - paragraph_depth_);
        } else if (table_) {
            table_start(name, attributes);
        }
    }

    void end() override {
        if (paragraph_ && depth_ > paragraph_depth_) {
            paragraph_->end(depth_ - paragraph_depth_);
        } else if (paragraph_ && depth_ == paragraph_depth_) {
            finish_paragraph();
        } else if (table_) {
            table_end();
        }
        if (depth_ == 2) in_body_ = false;
        --depth_;
    }

    void text(std::string_view data) override {
        if (paragraph_) paragraph_->text(data, depth_ - paragraph_depth_);
    }

    // The document's blocks: paragraphs first, then tables. Throws when the part held no Word
    // document body.
    std::vector<std::string> take_blocks() {
        if (!is_document_) throw std::runtime_error("the main document part holds no Word document");
        if (!body_seen_) throw std::runtime_error("the document has no body");
        for (auto& table : tables_) blocks_.push_back(std::move(table));
        return std::move(blocks_);
    }

private:
    // Depths inside a top-level table (body at 2, table at 3): rows at 4, a row's properties and
    // cells at 5, a cell's properties and paragraphs at 6, what those hold at 7.
    void table_start(std::string_view name, const XmlAttributes& attributes) {
        if (depth_ == 4) {
            in_row_ = is_w(name, "tr");
            if (in_row_) table_->start_row();
        } else if (!in_row_) {
            return;
        } else if (depth_ == 5) {
            in_row_properties_ = is_w(name, "trPr") && table_->open_row_properties();
            in_cell_ = is_w(name, "tc");
            if (in_cell_) table_->start_cell();
        } else if (depth_ == 6 && in_row_properties_) {
            table_->row_property(name, attributes);
        } else if (depth_ == 6 && in_cell_) {
            in_cell_properties_ = is_w(name, "tcPr") && table_->open_cell_properties();
            if (is_w(name, "p")) {
                paragraph_.emplace();
                paragraph_depth_ = depth_;
            }
        } else if (depth_ == 7 && in_cell_properties_) {
            table_->cell_property(name, attributes);
        }
    }

    void table_end() {
        if (depth_ == 3) {
            std::string block = table_->take();
            if (!block.empty()) tables_.push_back(std::move(block));
            table_.reset();
        } else if (depth_ == 4 && in_row_) {
            table_->finish_row();
            in_row_ = false;
        } else if (depth_ == 5) {
            in_row_properties_ = in_cell_ = false;
        } else if (depth_ == 6) {
            in_cell_properties_ = false;
        }
    }

    void finish_paragraph() {
        if (table_) {
            table_->cell_paragraph(paragraph_->text());
        } else {
            std::string block = paragraph_block(*paragraph_, styles_);
            budget_.charge(block.size());
            if (!block.empty()) blocks_.push_back(std::move(block));
        }
        paragraph_.reset();
    }

    const ParagraphStyles& styles_;
    TextBudget& budget_;
    int depth_ = 0;
    bool is_document_ = false, body_seen_ = false, in_body_ = false;
    std::optional<ParagraphText> paragraph_;
    int paragraph_depth_ = 0;
    std::optional<TableText> table_;
    bool in_row_ = false, in_row_properties_ = false, in_cell_ = false, in_cell_properties_ = false;
    std::vector<std::string> blocks_, tables_;
};

bool is_blank(std::string_view s) { return text::strip(s).empty(); }

// One "[VISUAL]" entry per described picture of the main part, in relationship order.
std::string picture_block(OfficePackage& package, const std::vector<PackageRelationship>& relationships,
                          const ReadContext& ctx) {
    std::string out;
    for (const auto& rel : relationships) {
        if (rel.type.find("image") == std::string::npos) continue;
        try {
            // A linked picture has no bytes in the package.
            if (rel.external || !package.contains(rel.target)) continue;
            Picture picture = picture_from_encoded(package.read(rel.target));
            if (picture.width < 100 || picture.height < 100) continue;
            const std::string description = ctx.services.caption(picture);
            if (is_blank(description)) continue;
            if (!out.empty()) out += "\n\n";
            out += "[VISUAL]\n" + description;
        } catch (const std::exception&) {
            // One unreadable picture never costs the document or the other pictures.
        }
    }
    return out;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
    std::string out;
    for (const auto& block : blocks) {
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

ReadResult read_docx_guarded(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (file.over_limit) throw FileTooLarge(ctx.limits.max_file_bytes);
    if (!file.ok) throw std::runtime_error("Package not found at '" + path + "'");
    OfficePackage package(file.bytes, ctx.limits);
    const std::string main_part = package.main_document_part();
    const std::string type = package.content_type_of(main_part);
    if (type != kWordMainContentType)
        throw std::runtime_error("file '" + path + "' is not a Word file, content type is '" + type + "'");
    // Of the main part's relationships only its styles and pictures are used, and kept.
    const auto relationships = package.relationships(main_part, [](const RelationshipView& rel) {
        return rel.type == kStylesType || rel.type.find("image") != std::string_view::npos;
    });
    const ParagraphStyles styles(package, relationships);
    TextBudget budget(text_budget_bytes(file.bytes.size(), ctx.limits), "document");
    BodyCollector body(styles, budget);
    package.stream(main_part, body);
    std::vector<std::string> blocks = body.take_blocks();
    if (ctx.flags.has_florence && ctx.flags.has_pillow) {
        std::string visual = picture_block(package, relationships, ctx);
        if (!visual.empty()) {
            blocks.push_back(std::move(visual));
            return {join_blocks(blocks), "docx+visual"};
        }
    }
    return {join_blocks(blocks), "docx"};
}

}  // namespace

ReadResult read_docx(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_docx) return {"", needs_label("HAS_DOCX")};
    return labelled_read("docx", [&] { return read_docx_guarded(path, ctx); });
}

}  // namespace vexo::readers
