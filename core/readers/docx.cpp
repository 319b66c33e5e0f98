// Word documents (.docx): body paragraphs with heading marks from their style names, then the
// top-level tables as " | " rows, then descriptions of the main part's pictures.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/text.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/pictures.hpp"
#include "readers/xml_tree.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

ReadResult read_docx(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_DOCX", VEXO_HAVE_LIBZIP && VEXO_HAVE_EXPAT,
    "needs: python-docx (this build lacks the Word reader: install libzip-dev and libexpat1-dev, then "
    "re-run scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_docx", {".docx"}, &read_docx}};

const std::string kW = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";
const std::string kRelationshipsNs = "{http://schemas.openxmlformats.org/package/2006/relationships}";
const std::string kContentTypesNs = "{http://schemas.openxmlformats.org/package/2006/content-types}";
const std::string kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
const std::string kStylesType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const std::string kWordMainContentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// Whether a resolved name is the Word namespace's `local`, without building the name.
bool is_w(std::string_view name, std::string_view local) { return is_qualified(name, kW, local); }

const XmlElement* w_child(const XmlTree& tree, const XmlElement& element, std::string_view local) {
    for (int index : element.children) {
        if (is_w(tree.at(index).name, local)) return &tree.at(index);
    }
    return nullptr;
}

std::string w_attribute_or(const XmlElement& element, std::string_view local, std::string fallback = "") {
    for (const auto& [key, value] : element.attributes) {
        if (is_w(key, local)) return value;
    }
    return fallback;
}

const std::string_view* w_event_attribute(const XmlAttributes& attributes, std::string_view local) {
    for (const auto& [key, value] : attributes) {
        if (is_w(key, local)) return &value;
    }
    return nullptr;
}

std::string attribute_or(const XmlElement& e, std::string_view name, std::string fallback = "") {
    const std::string* value = XmlTree::attribute(e, name);
    return value ? *value : fallback;
}

struct Relationship {
    std::string type;
    std::string target;
    bool external = false;
};

// The package and its main document part, as a Word processor would open them.
class WordPackage {
public:
    WordPackage(const std::string& bytes, const Limits& limits) : zip_(bytes, limits), limits_(limits) {}

    std::string main_part_name() {
        for (const auto& rel : relationships("")) {
            if (rel.type == kOfficeDocumentType && !rel.external) return resolve_part_name("", rel.target);
        }
        throw std::runtime_error("no main document part in the package");
    }

    std::string content_type(const std::string& part) {
        const XmlTree types(zip_.read("[Content_Types].xml"), limits_);
        const auto dot = part.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : text::lower(part.substr(dot + 1));
        std::string by_default;
        for (int index : types.root().children) {
            const XmlElement& e = types.at(index);
            if (e.name == kContentTypesNs + "Override" &&
                text::lower(attribute_or(e, "PartName")) == text::lower("/" + part))
                return attribute_or(e, "ContentType");
            if (e.name == kContentTypesNs + "Default" && text::lower(attribute_or(e, "Extension")) == extension)
                by_default = attribute_or(e, "ContentType");
        }
        return by_default;
    }

    // The relationships of a part ("" for the package itself), in the order the file lists them.
    std::vector<Relationship> relationships(const std::string& part) {
        const auto slash = part.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
        const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
        const std::string name = folder + "_rels/" + file + ".rels";
        std::vector<Relationship> out;
        if (!zip_.contains(name)) return out;
        const XmlTree rels(zip_.read(name), limits_);
        for (int index : rels.root().children) {
            const XmlElement& e = rels.at(index);
            if (e.name != kRelationshipsNs + "Relationship") continue;
            out.push_back({attribute_or(e, "Type"), attribute_or(e, "Target"),
                           attribute_or(e, "TargetMode") == "External"});
        }
        return out;
    }

    ZipPackage& zip() { return zip_; }
    const Limits& limits() const { return limits_; }

private:
    ZipPackage zip_;
    Limits limits_;
};

// Paragraph style names by style id, resolved as a Word library resolves a paragraph's style.
class ParagraphStyles {
public:
    ParagraphStyles(WordPackage& package, const std::string& main_part,
                    const std::vector<Relationship>& main_relationships) {
        for (const auto& rel : main_relationships) {
            if (rel.type != kStylesType || rel.external) continue;
            const std::string name = resolve_part_name(main_part, rel.target);
            if (!package.zip().contains(name)) continue;
            load(package.zip().read(name), package.limits());
            return;
        }
        use_built_in_styles();
    }

    // The paragraph's style name, or nothing when it has no style or its style has no name.
    std::optional<std::string> name_of(const XmlElement* style_id_element) const {
        if (style_id_element) {
            const auto it = by_id_.find(w_attribute_or(*style_id_element, "val"));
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

    void load(std::string_view styles_part, const Limits& limits) {
        StyleCollector collector(*this);
        parse_xml(styles_part, limits, collector);
    }

    // A package without a styles part gets a default style sheet: Normal and no headings.
    void use_built_in_styles() { default_name_ = "Normal"; }

    std::unordered_map<std::string, Style> by_id_;
    std::optional<std::string> default_name_;
};

void append_run_text(const XmlTree& tree, const XmlElement& run, std::string& out) {
    for (int index : run.children) {
        const XmlElement& e = tree.at(index);
        if (is_w(e.name, "t")) {
            out += e.text;
        } else if (is_w(e.name, "tab") || is_w(e.name, "ptab")) {
            out += '\t';
        } else if (is_w(e.name, "br")) {
            const std::string type = w_attribute_or(e, "type", "textWrapping");
            if (type == "textWrapping") out += '\n';
        } else if (is_w(e.name, "cr")) {
            out += '\n';
        } else if (is_w(e.name, "noBreakHyphen")) {
            out += '-';
        }
    }
}

std::string paragraph_text(const XmlTree& tree, const XmlElement& paragraph) {
    std::string out;
    for (int index : paragraph.children) {
        const XmlElement& e = tree.at(index);
        if (is_w(e.name, "r")) {
            append_run_text(tree, e, out);
        } else if (is_w(e.name, "hyperlink")) {
            for (int run : e.children) {
                if (is_w(tree.at(run).name, "r")) append_run_text(tree, tree.at(run), out);
            }
        }
    }
    return out;
}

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

std::string paragraph_block(const XmlTree& tree, const XmlElement& paragraph, const ParagraphStyles& styles) {
    const std::string raw = paragraph_text(tree, paragraph);
    const std::string_view stripped = text::strip(raw);
    if (stripped.empty()) return {};
    const XmlElement* properties = w_child(tree, paragraph, "pPr");
    const XmlElement* style_id = properties ? w_child(tree, *properties, "pStyle") : nullptr;
    if (const auto marks = heading_marks(styles.name_of(style_id))) return *marks + " " + std::string(stripped);
    return std::string(stripped);
}

// The integer w:val of a property element such as <w:gridSpan w:val="2"/>, or the fallback.
int int_property(const XmlTree& tree, const XmlElement* holder, std::string_view property, int fallback) {
    const XmlElement* e = holder ? w_child(tree, *holder, property) : nullptr;
    if (!e) return fallback;
    try {
        return std::stoi(w_attribute_or(*e, "val"));
    } catch (const std::exception&) {
        return fallback;
    }
}

// Text a document may produce: a hostile table can repeat one merged cell's text across
// thousands of rows and columns, so output is bounded like input.
class TextBudget {
public:
    explicit TextBudget(std::uint64_t limit) : limit_(limit), left_(limit) {}
    // Spends `bytes` `times` over, all or nothing, before anything is appended.
    void spend(std::uint64_t bytes, std::uint64_t times = 1) {
        if (times > 0 && bytes > left_ / times)
            throw std::runtime_error("document text larger than " + std::to_string(limit_) + " bytes");
        left_ -= bytes * times;
    }

private:
    std::uint64_t limit_, left_;
};

// One layout-grid run of a row: a cell and how many grid columns it covers.
struct GridRun {
    const XmlElement* cell;
    long long columns;
};

// A table's rows in layout-grid order: a cell spanning columns covers each of them, and a cell
// continuing a vertical merge stands for the cell where the merge starts.
class TableGrid {
public:
    TableGrid(const XmlTree& tree, const XmlElement& table) : tree_(tree) {
        for (int index : table.children) {
            if (is_w(tree.at(index).name, "tr")) rows_.push_back(read_row(tree.at(index)));
        }
    }

    std::vector<std::vector<GridRun>> runs() {
        std::vector<std::vector<GridRun>> out;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            std::vector<GridRun> row;
            for (std::size_t k = 0; k < rows_[r].cells.size(); ++k) {
                const XmlElement* root = merge_root(r, k);
                row.push_back({root, spans_.at(root)});
            }
            out.push_back(std::move(row));
        }
        return out;
    }

private:
    struct Row {
        std::vector<const XmlElement*> cells;
        std::vector<long long> starts;  // grid column where each cell starts
    };

    Row read_row(const XmlElement& tr) {
        Row row;
        long long offset = int_property(tree_, w_child(tree_, tr, "trPr"), "gridBefore", 0);
        for (int index : tr.children) {
            const XmlElement& tc = tree_.at(index);
            if (!is_w(tc.name, "tc")) continue;
            const long long span = std::max(1, int_property(tree_, w_child(tree_, tc, "tcPr"), "gridSpan", 1));
            spans_[&tc] = span;
            row.cells.push_back(&tc);
            row.starts.push_back(offset);
            offset += span;
        }
        return row;
    }

    bool continues_merge(const XmlElement& tc) const {
        const XmlElement* properties = w_child(tree_, tc, "tcPr");
        const XmlElement* merge = properties ? w_child(tree_, *properties, "vMerge") : nullptr;
        return merge && w_attribute_or(*merge, "val", "continue") == "continue";
    }

    // The cell of row r that starts at grid column `start`, or nullptr.
    const XmlElement* cell_starting_at(std::size_t r, long long start) const {
        const auto& starts = rows_[r].starts;
        const auto it = std::lower_bound(starts.begin(), starts.end(), start);
        return it != starts.end() && *it == start ? rows_[r].cells[it - starts.begin()] : nullptr;
    }

    // The first cell of the vertical merge that cell k of row r continues (itself when it
    // continues none). A continuation with no cell above it stands for itself instead of failing
    // the document.
    const XmlElement* merge_root(std::size_t r, std::size_t k) {
        const XmlElement* tc = rows_[r].cells[k];
        const XmlElement* above = r > 0 && continues_merge(*tc) ? cell_starting_at(r - 1, rows_[r].starts[k]) : nullptr;
        const XmlElement* root = above ? roots_.at(above) : tc;
        roots_[tc] = root;
        return root;
    }

    const XmlTree& tree_;
    std::vector<Row> rows_;
    std::unordered_map<const XmlElement*, long long> spans_;
    std::unordered_map<const XmlElement*, const XmlElement*> roots_;
};

std::string cell_text(const XmlTree& tree, const XmlElement& tc) {
    std::string out;
    bool first = true;
    for (int index : tc.children) {
        if (!is_w(tree.at(index).name, "p")) continue;
        if (!first) out += '\n';
        out += paragraph_text(tree, tree.at(index));
        first = false;
    }
    return out;
}

std::string table_block(const XmlTree& tree, const XmlElement& table, TextBudget& budget) {
    std::string out;
    for (const auto& row : TableGrid(tree, table).runs()) {
        std::string line;
        bool any_text = false, first = true;
        for (const GridRun& run : row) {
            const std::string text(text::strip(cell_text(tree, *run.cell)));
            any_text = any_text || !text.empty();
            // A span of billions of columns is refused before its line is built, not after.
            budget.spend(text.size() + 3, static_cast<std::uint64_t>(run.columns));
            for (long long k = 0; k < run.columns; ++k) {
                if (!first) line += " | ";
                line += text;
                first = false;
            }
        }
        if (!any_text) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

bool is_blank(std::string_view s) { return text::strip(s).empty(); }

// One "[VISUAL]" entry per described picture of the main part, in relationship order.
std::string picture_block(WordPackage& package, const std::string& main_part,
                          const std::vector<Relationship>& relationships, const ReadContext& ctx) {
    std::string out;
    for (const auto& rel : relationships) {
        if (rel.type.find("image") == std::string::npos) continue;
        try {
            if (rel.external) continue;  // a linked picture has no bytes in the package
            Picture picture = picture_from_encoded(package.zip().read(resolve_part_name(main_part, rel.target)));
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
    if (!file.ok) {
        if (file.error.rfind("file too large", 0) == 0) throw std::runtime_error(file.error);
        throw std::runtime_error("Package not found at '" + path + "'");
    }
    std::optional<WordPackage> package;
    try {
        package.emplace(file.bytes, ctx.limits);
    } catch (const ZipError&) {
        throw std::runtime_error("Package not found at '" + path + "'");
    }
    const std::string main_part = package->main_part_name();
    const std::string type = package->content_type(main_part);
    if (type != kWordMainContentType)
        throw std::runtime_error("file '" + path + "' is not a Word file, content type is '" + type + "'");
    const auto relationships = package->relationships(main_part);
    const ParagraphStyles styles(*package, main_part, relationships);
    const XmlTree document(package->zip().read(main_part), ctx.limits);
    if (!is_w(document.root().name, "document")) throw std::runtime_error("the main document part holds no Word document");
    const XmlElement* body = w_child(document, document.root(), "body");
    if (!body) throw std::runtime_error("the document has no body");

    TextBudget budget(ctx.limits.max_file_bytes);
    std::vector<std::string> blocks;
    std::vector<const XmlElement*> tables;
    for (int index : body->children) {
        const XmlElement& e = document.at(index);
        if (is_w(e.name, "p")) {
            std::string block = paragraph_block(document, e, styles);
            budget.spend(block.size());
            if (!block.empty()) blocks.push_back(std::move(block));
        } else if (is_w(e.name, "tbl")) {
            tables.push_back(&e);
        }
    }
    for (const XmlElement* table : tables) {
        std::string block = table_block(document, *table, budget);
        if (!block.empty()) blocks.push_back(std::move(block));
    }
    if (ctx.flags.has_florence && ctx.flags.has_pillow) {
        std::string visual = picture_block(*package, main_part, relationships, ctx);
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
