// Excel workbooks (.xlsx): one "[Sheet: name]" block per sheet with rows, cells joined by " | ".
// Values are written as a streaming spreadsheet library in data-only mode gives them: stored
// formula results, numbers as integers when written without a point or exponent, dates by
// their number formats, rows as wide as the sheet's declared dimension (as far as its cells with a
// value reach).
#include <cctype>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/office_package.hpp"
#include "common/pcre_pattern.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

using text::Pattern;

ReadResult read_xlsx(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_OPENPYXL", VEXO_HAVE_LIBZIP && VEXO_HAVE_EXPAT,
    "needs: openpyxl (this build lacks the Excel reader: install libzip-dev and libexpat1-dev, then re-run "
    "scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_xlsx", {".xlsx"}, &read_xlsx}};

const std::string kMain = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}";
const char* const kWorkbookTypes[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
};
const char* const kSharedStringsType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

bool is_main(std::string_view name, std::string_view local) { return is_qualified(name, kMain, local); }

struct XlsxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Number formats --------------------------------------------------------------------------

const std::map<int, std::string>& builtin_formats() {
    static const std::map<int, std::string> formats = {
        {0, "General"}, {1, "0"}, {2, "0.00"}, {3, "#,##0"}, {4, "#,##0.00"}, {9, "0%"}, {10, "0.00%"},
        {11, "0.00E+00"}, {12, "# ?/?"}, {13, "# ?" "?/?" "?"}, {14, "mm-dd-yy"}, {15, "d-mmm-yy"}, {16, "d-mmm"},
        {17, "mmm-yy"}, {18, "h:mm AM/PM"}, {19, "h:mm:ss AM/PM"}, {20, "h:mm"}, {21, "h:mm:ss"},
        {22, "m/d/yy h:mm"}, {37, "#,##0_);(#,##0)"}, {38, "#,##0_);[Red](#,##0)"},
        {39, "#,##0.00_);(#,##0.00)"}, {40, "#,##0.00_);[Red](#,##0.00)"}, {45, "mm:ss"}, {46, "[h]:mm:ss"},
        {47, "mmss.0"}, {48, "##0.0E+0"}, {49, "@"}};
    return formats;
}

std::string_view first_section(std::string_view format) { return format.substr(0, format.find(';')); }

// Whether a number format shows a date or time: a d, m, h, y or s outside quoted literals and
// bracketed locale or colour codes, not escaped by "\" or "_".
bool is_date_format(std::string_view format) {
    static const Pattern strip("\".*?\"|\\[(?!hh?\\]|mm?\\]|ss?\\])[^\\]]*\\]");
    static const Pattern date("(?<![_\\\\])[dmhysDMHYS]");
    const std::string_view section = first_section(format);
    std::string kept;
    std::size_t at = 0;
    while (auto m = strip.search(section, at)) {
        kept.append(section.substr(at, m->begin - at));
        at = m->end > m->begin ? m->end : m->end + 1;
        if (m->end == m->begin && m->begin < section.size()) kept.push_back(section[m->begin]);
    }
    if (at < section.size()) kept.append(section.substr(at));
    return date.search(kept).has_value();
}

bool is_elapsed_format(std::string_view format) {
    static const Pattern elapsed("(?i)\\[hh?\\]|\\[mm?\\]|\\[ss?\\]");
    return elapsed.search(first_section(format)).has_value();
}

// Whether each cell format (by its position in the styles part's cell formats) shows a date or a
// duration. A byte a format: a list of millions of them stays small.
class DateStyles {
public:
    enum Kind : std::uint8_t { plain = 0, date = 1, duration = 2 };
    std::vector<std::uint8_t> kinds;

    bool is_date(int style) const { return kind(style) & date; }
    bool is_duration(int style) const { return kind(style) & duration; }

private:
    std::uint8_t kind(int style) const {
        return style >= 0 && static_cast<std::size_t>(style) < kinds.size() ? kinds[static_cast<std::size_t>(style)] : 0;
    }
};

// The styles part read as events: the custom number formats by id, and for each cell format of the
// last list of them, which number format it names. A format's id is kept once however many cell
// formats name it, so a list of millions costs four bytes an entry.
class StylesReader : public OutlineHandler {
public:
    DateStyles take() const {
        std::vector<std::uint8_t> kind_of_id;
        for (const auto& id : ids_) kind_of_id.push_back(kind(id));
        DateStyles out;
        out.kinds.reserve(cell_formats_.size());
        for (const std::uint32_t id : cell_formats_) out.kinds.push_back(kind_of_id[id]);
        return out;
    }

protected:
    void child(std::string_view name, const XmlAttributes&) override {
        in_custom_ = is_main(name, "numFmts");
        in_cell_formats_ = is_main(name, "cellXfs");
        if (in_cell_formats_) cell_formats_.clear();  // the last list counts
    }
    void grandchild(std::string_view name, const XmlAttributes& attributes) override {
        if (in_custom_) {
            const auto* id = find_attribute(attributes, "numFmtId");
            const auto* code = find_attribute(attributes, "formatCode");
            if (id && code) custom_[std::string(text::strip(*id))] = std::string(*code);
        } else if (in_cell_formats_ && is_main(name, "xf")) {
            const auto* id = find_attribute(attributes, "numFmtId");
            cell_formats_.push_back(intern(id ? text::strip(*id) : std::string_view("0")));
        }
    }

private:
    std::uint32_t intern(std::string_view id) {
        const auto [it, added] = id_numbers_.try_emplace(std::string(id), static_cast<std::uint32_t>(ids_.size()));
        if (added) ids_.push_back(it->first);
        return it->second;
    }

    std::uint8_t kind(const std::string& id) const {
        std::string format;
        bool known = false;
        if (const auto it = custom_.find(id); it != custom_.end()) {
            format = it->second;
            known = true;
        } else if (const auto number = integer_text(id)) {
            const auto& builtin = builtin_formats();
            if (number->size() < 6) {
                if (const auto b = builtin.find(std::stoi(*number)); b != builtin.end()) {
                    format = b->second;
                    known = true;
                }
            }
        }
        if (!known) return DateStyles::plain;
        return (is_date_format(format) ? DateStyles::date : 0) | (is_elapsed_format(format) ? DateStyles::duration : 0);
    }

    bool in_custom_ = false, in_cell_formats_ = false;
    std::map<std::string, std::string> custom_;
    std::unordered_map<std::string, std::uint32_t> id_numbers_;
    std::vector<std::string> ids_;
    std::vector<std::uint32_t> cell_formats_;
};

DateStyles read_date_styles(OfficePackage& package) {
    if (!package.contains("xl/styles.xml")) return {};
    StylesReader reader;
    package.stream("xl/styles.xml", reader);
    return reader.take();
}

// ---- Shared strings --------------------------------------------------------------------------

// Text of an <si> or <is>: its own <t>, then the <t> of each run; phonetic runs are left out.
class RichTextCollector {
public:
    // Call with names relative to the string element: depth 1 is its children.
    void start(std::string_view name, int depth) {
        if (depth == 1) {
            in_plain_ = is_main(name, "t");
            in_run_ = is_main(name, "r");
        } else if (depth == 2 && in_run_) {
            in_run_text_ = is_main(name, "t");
        }
    }
    void end(int depth) {
        if (depth == 1) in_plain_ = in_run_ = false;
        if (depth == 2) in_run_text_ = false;
    }
    void text(std::string_view data, int depth) {
        if (in_plain_ && depth == 1) {
            plain_.append(data);
        } else if (in_run_text_ && depth == 2) {
            runs_.append(data);
        }
    }
    std::string take() {
        std::string out = std::move(plain_);
        out += runs_;
        plain_.clear();
        runs_.clear();
        in_plain_ = in_run_ = in_run_text_ = false;
        return out;
    }

private:
    std::string plain_, runs_;
    bool in_plain_ = false, in_run_ = false, in_run_text_ = false;
};

// The shared strings in one buffer, each found by where it ends: a table of millions of empty
// strings costs eight bytes a string, not a string object each.
class SharedStringTable {
public:
    void add(std::string_view s) {
        chars_.append(s);
        ends_.push_back(chars_.size());
    }
    std::size_t size() const { return ends_.size(); }
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i ? ends_[i - 1] : 0;
        return std::string_view(chars_).substr(begin, ends_[i] - begin);
    }

private:
    std::string chars_;
    std::vector<std::uint64_t> ends_;
};

class SharedStrings : public XmlHandler {
public:
    SharedStringTable strings;

    void start(std::string_view name, const XmlAttributes&) override {
        ++depth_;
        if (si_depth_ == 0 && is_main(name, "si")) {
            si_depth_ = depth_;
        } else if (si_depth_ && depth_ - si_depth_ <= 2) {
            rich_.start(name, depth_ - si_depth_);
        }
    }
    void end() override {
        if (si_depth_ && depth_ == si_depth_) {
            std::string s = rich_.take();
            // The library removes this escape prefix, and only this one.
            for (std::size_t at; (at = s.find("x005F_")) != std::string::npos;) s.erase(at, 6);
            strings.add(s);
            si_depth_ = 0;
        } else if (si_depth_) {
            rich_.end(depth_ - si_depth_);
        }
        if (depth_ > 0) --depth_;
    }
    void text(std::string_view data) override {
        if (si_depth_) rich_.text(data, depth_ - si_depth_);
    }

private:
    int depth_ = 0;
    int si_depth_ = 0;
    RichTextCollector rich_;
};

// ---- Cell values -----------------------------------------------------------------------------

struct Epoch {
    std::int64_t days;  // days from 1970-01-01
    bool windows;
};

// A serial day number under a date format, as the library converts it.
std::string serial_date_text(const std::string& number_text, bool is_integer, const Epoch& epoch, bool duration) {
    const double value = is_integer ? std::stod(number_text) : *parse_python_float(number_text);
    constexpr double kDayMicros = 86'400'000'000.0;
    if (duration) {
        const double micros = std::nearbyint(value * kDayMicros);
        if (!std::isfinite(micros) || std::fabs(micros) > 9e18) return "#VALUE!";
        auto total = static_cast<std::int64_t>(micros);
        std::int64_t seconds = total / 1'000'000;
        std::int64_t rest = total % 1'000'000;
        if (rest < 0) {
            rest += 1'000'000;
            --seconds;
        }
        if (rest) {
            // Milliseconds, rounded half to even.
            std::int64_t ms = rest / 1000, below = rest % 1000;
            if (below > 500 || (below == 500 && ms % 2 == 1)) ++ms;
            rest = ms * 1000;
        }
        return duration_text(seconds * 1'000'000 + rest);
    }
    if (!std::isfinite(value)) return "#VALUE!";
    double day = std::floor(value);
    const double fraction = value - day;
    const double ms_double = std::nearbyint(fraction * 86400.0 * 1000.0);
    const auto ms = static_cast<std::int64_t>(ms_double);
    if (value >= 0 && value < 1 && ms < 86'400'000) {
        const auto micro = ms * 1000;
        return time_text(static_cast<unsigned>(micro / 3'600'000'000LL), static_cast<unsigned>(micro / 60'000'000 % 60),
                         static_cast<unsigned>(micro / 1'000'000 % 60), static_cast<unsigned>(micro % 1'000'000));
    }
    if (value > 0 && value < 60 && epoch.windows) day += 1;
    if (std::fabs(day) > 4e6) return "#VALUE!";
    const std::int64_t total_ms = (epoch.days + static_cast<std::int64_t>(day)) * 86'400'000LL + ms;
    std::int64_t days = total_ms / 86'400'000LL;
    std::int64_t rest = total_ms % 86'400'000LL;
    if (rest < 0) {
        rest += 86'400'000LL;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year < 1 || date.year > 9999) return "#VALUE!";
    const auto micro = rest * 1000;
    return date_text(date.year, date.month, date.day) + " " +
           time_text(static_cast<unsigned>(micro / 3'600'000'000LL), static_cast<unsigned>(micro / 60'000'000 % 60),
                     static_cast<unsigned>(micro / 1'000'000 % 60), static_cast<unsigned>(micro % 1'000'000));
}

// A cell of type "d": an ISO 8601 date, time or date-time.
std::string iso_text(const std::string& written) {
    static const Pattern iso(
        "(?:(\\d{4})-(\\d{2})-(\\d{2}))?T?(?:(\\d{2}):(\\d{2})(?::(\\d{2})(\\.\\d{1,3})?)?)?Z?");
    const auto m = iso.search(written);
    if (!m || m->begin != 0 || (!m->has(1) && !m->has(4))) throw XlsxError("Invalid datetime value " + written);
    auto number = [&](int g) { return m->has(g) ? std::stoi(std::string(m->group(written, g))) : 0; };
    unsigned micro = 0;
    if (m->has(7)) micro = static_cast<unsigned>(std::stod(std::string(m->group(written, 7))) * 1'000'000);
    const std::string time = time_text(number(4), number(5), number(6), micro);
    if (!m->has(1)) return time;
    const std::string date = date_text(number(1), number(2), number(3));
    if (!m->has(4)) return date;
    return date + " " + time;
}

std::string int_literal_error(const std::string& value) {
    return "invalid literal for int() with base 10: '" + value + "'";
}

// XFD, the last column of any sheet, has three letters.
constexpr std::size_t kMaxColumnLetters = 3;

int column_from_coordinate(std::string_view coordinate) {
    std::size_t i = 0;
    if (i < coordinate.size() && coordinate[i] == '$') ++i;
    int column = 0;
    std::size_t letters = 0;
    // Letters past the third are counted, never added: a long run ("BinlineStr") would overflow.
    while (i < coordinate.size() && std::isalpha(static_cast<unsigned char>(coordinate[i]))) {
        if (++letters <= kMaxColumnLetters)
            column = column * 26 + (std::toupper(static_cast<unsigned char>(coordinate[i])) - 'A' + 1);
        ++i;
    }
    if (i < coordinate.size() && coordinate[i] == '$') ++i;
    const std::size_t digits_from = i;
    while (i < coordinate.size() && std::isdigit(static_cast<unsigned char>(coordinate[i]))) ++i;
    if (letters == 0 || letters > kMaxColumnLetters || i == digits_from || i != coordinate.size() || column > 18278)
        throw XlsxError("Invalid cell coordinates (" + std::string(coordinate) + ")");
    return column;
}

struct Dimension {
    int max_column = 0;  // 0: not declared
    long max_row = 0;
};

// Past any real sheet (XFD is column 16384, 1048576 the last row): such a bound is not used.
constexpr int kMaxDimensionLetters = 3;
constexpr std::size_t kMaxDimensionRowDigits = 12;

Dimension parse_dimension(std::string_view ref) {
    // "A1:C5" or "A1"; the library reads the last cell of the range as the bounds. A part that
    // is out of bounds counts as undeclared: the cells themselves then give the size.
    const auto colon = ref.find(':');
    const std::string_view last = colon == std::string_view::npos ? ref : ref.substr(colon + 1);
    std::size_t i = 0;
    int column = 0, letters = 0;
    while (i < last.size() && last[i] == '$') ++i;
    while (i < last.size() && std::isalpha(static_cast<unsigned char>(last[i]))) {
        if (++letters <= kMaxDimensionLetters)
            column = column * 26 + (std::toupper(static_cast<unsigned char>(last[i])) - 'A' + 1);
        ++i;
    }
    while (i < last.size() && last[i] == '$') ++i;
    long row = 0;
    std::size_t digits = 0;
    for (; i < last.size() && std::isdigit(static_cast<unsigned char>(last[i])); ++i)
        if (++digits <= kMaxDimensionRowDigits) row = row * 10 + (last[i] - '0');
    return {letters > kMaxDimensionLetters ? 0 : column, digits > kMaxDimensionRowDigits ? 0 : row};
}

// ---- Worksheets ------------------------------------------------------------------------------

struct SheetContext {
    const SharedStringTable* shared;
    const DateStyles* styles;
    Epoch epoch;
    TextBudget* budget;
};

// Streams one worksheet's cells, row by row; finish_sheet() then writes the rows as lines.
class SheetReader : public XmlHandler {
public:
    SheetReader(const SheetContext& context, std::vector<std::string>& lines) : ctx_(context), lines_(lines) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        ++depth_;
        if (row_depth_ == 0) {
            if (is_main(name, "dimension") && !data_seen_ && !dimension_seen_) {
                dimension_seen_ = true;
                if (const auto* ref = find_attribute(attributes, "ref")) dimension_ = parse_dimension(*ref);
            } else if (is_main(name, "sheetData")) {
                data_seen_ = true;
            } else if (is_main(name, "row")) {
                start_row(attributes);
            }
            return;
        }
        const int below = depth_ - row_depth_;
        if (below == 1) {
            start_cell(attributes);
        } else if (below == 2) {
            in_value_ = is_main(name, "v") && !value_seen_;
            if (in_value_) value_seen_ = true;
            in_inline_ = is_main(name, "is") && !inline_seen_;
            if (in_inline_) inline_seen_ = true;
        } else if (in_inline_ && below <= 4) {
            rich_.start(name, below - 2);
        }
    }

    void end() override {
        if (row_depth_) {
            const int below = depth_ - row_depth_;
            if (below == 0) {
                finish_row();
                row_depth_ = 0;
            } else if (below == 1) {
                finish_cell();
            } else if (below == 2) {
                in_value_ = false;
                if (in_inline_) inline_text_ = rich_.take();
                in_inline_ = false;
            } else if (in_inline_ && below <= 4) {
                rich_.end(below - 2);
            }
        }
        if (depth_ > 0) --depth_;
    }

    void text(std::string_view data) override {
        if (!row_depth_) return;
        const int below = depth_ - row_depth_;
        if (in_value_ && below == 2) value_.append(data);
        else if (in_inline_ && below > 2 && below <= 4) rich_.text(data, below - 2);
    }

    // Writes the sheet's rows, each as wide as the declared dimension allows and the sheet's
    // cells with a value reach (without a declared dimension, as far as its own last such cell).
    void finish_sheet() {
        const int declared = std::min(dimension_.max_column, widest_);
        for (const auto& cells : rows_) {
            const int width = dimension_.max_column ? declared : cells.back().column;
            if (width <= 0) continue;
            std::vector<const std::string*> row(static_cast<std::size_t>(width), nullptr);
            for (const Cell& cell : cells) {
                if (cell.column >= 1 && cell.column <= width) row[cell.column - 1] = &cell.text;
            }
            // Judged on the texts the line holds: of cells at one column, the last read counts.
            bool blank = true;
            for (const Cell& cell : cells) {
                const bool written = cell.column >= 1 && cell.column <= width && row[cell.column - 1] == &cell.text;
                if (written && !text::strip(cell.text).empty()) blank = false;
            }
            if (blank) continue;
            charge(3 * row.size());  // the separators and the line end; the texts were charged when read
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) line += " | ";
                if (row[i]) line += *row[i];
            }
            lines_.push_back(std::move(line));
        }
        rows_.clear();
    }

private:
    struct Cell {
        int column;
        std::string text;
    };

    const SheetContext& ctx_;
    std::vector<std::string>& lines_;
    Dimension dimension_;
    bool dimension_seen_ = false, data_seen_ = false, stopped_ = false;
    int depth_ = 0, row_depth_ = 0;
    long row_counter_ = 0, next_row_ = 1;
    int column_counter_ = 0;
    std::vector<Cell> cells_;              // the row's cells with a value, in the order read
    bool row_blank_ = true;                // no cell of the row has more than white space
    std::vector<std::vector<Cell>> rows_;  // the sheet's non-blank rows, written at its end
    int widest_ = 0;                       // the last column any cell with a value reaches
    // The cell being read.
    std::string type_, coordinate_, value_, inline_text_;
    int style_ = 0;
    bool in_value_ = false, value_seen_ = false, in_inline_ = false, inline_seen_ = false;
    RichTextCollector rich_;

    void start_row(const XmlAttributes& attributes) {
        if (stopped_) {
            row_depth_ = depth_;
            return;
        }
        row_depth_ = depth_;
        if (const auto* r = find_attribute(attributes, "r")) {
            const std::string written(*r);
            if (const auto number = integer_text(written); number && number->size() < 12) {
                row_counter_ = std::stol(*number);
            } else if (const auto real = parse_python_float(written); real && std::floor(*real) == *real &&
                                                                      std::fabs(*real) < 1e12) {
                row_counter_ = static_cast<long>(*real);
            } else {
                throw XlsxError(written + " is not a valid row number");
            }
        } else {
            ++row_counter_;
        }
        column_counter_ = 0;
        cells_.clear();
        row_blank_ = true;
    }

    void start_cell(const XmlAttributes& attributes) {
        const auto* t = find_attribute(attributes, "t");
        type_ = t ? std::string(*t) : "n";
        const auto* r = find_attribute(attributes, "r");
        coordinate_ = r ? std::string(*r) : "";
        const auto* s = find_attribute(attributes, "s");
        style_ = 0;
        if (s && !s->empty()) {
            const auto number = integer_text(*s);
            if (!number || number->size() > 9) throw XlsxError(int_literal_error(std::string(*s)));
            style_ = std::stoi(*number);
        }
        value_.clear();
        inline_text_.clear();
        in_value_ = value_seen_ = in_inline_ = inline_seen_ = false;
    }

    void finish_cell() {
        if (stopped_) return;
        int column;
        if (!coordinate_.empty()) {
            column = column_from_coordinate(coordinate_);
            column_counter_ = column;
        } else {
            column = ++column_counter_;
        }
        // A cell without a value writes nothing and widens nothing: it is not kept.
        std::string text = cell_text();
        if (text.empty()) return;
        row_blank_ = row_blank_ && text::strip(text).empty();
        cells_.push_back({column, std::move(text)});
    }

    std::string cell_text() {
        if (type_ == "inlineStr") return inline_seen_ ? inline_text_ : std::string();
        if (value_.empty()) return {};
        if (type_ == "n") {
            const bool real = value_.find_first_of(".eE") != std::string::npos;
            std::string number;
            if (real) {
                const auto parsed = parse_python_float(value_);
                if (!parsed) throw XlsxError("could not convert string to float: '" + value_ + "'");
                number = float_text(*parsed);
            } else {
                const auto parsed = integer_text(value_);
                if (!parsed) throw XlsxError(int_literal_error(value_));
                number = *parsed;
            }
            if (ctx_.styles->is_date(style_))
                return serial_date_text(real ? value_ : number, !real, ctx_.epoch, ctx_.styles->is_duration(style_));
            return number;
        }
        if (type_ == "s") {
            const auto index = integer_text(value_);
            if (!index) throw XlsxError(int_literal_error(value_));
            const auto& shared = *ctx_.shared;
            const long long n = static_cast<long long>(shared.size());
            long long i = index->size() > 15 ? n : std::stoll(*index);
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw XlsxError("list index out of range");
            return std::string(shared.at(static_cast<std::size_t>(i)));
        }
        if (type_ == "b") {
            const auto number = integer_text(value_);
            if (!number) throw XlsxError(int_literal_error(value_));
            return *number == "0" ? "False" : "True";
        }
        if (type_ == "d") return iso_text(value_);
        return value_;  // "str", "e" and unknown types keep the stored text
    }

    // Rows wait for the end of the sheet: a declared width counts only as far as cells reach, so
    // a small file cannot declare millions of empty columns into every row.
    void finish_row() {
        if (stopped_) return;
        if (dimension_.max_row && row_counter_ > dimension_.max_row) {
            stopped_ = true;  // rows beyond the declared size are not read
            return;
        }
        if (row_counter_ < next_row_) return;  // a row number that goes backwards is skipped
        next_row_ = row_counter_ + 1;
        for (const Cell& cell : cells_) {
            widest_ = std::max(widest_, cell.column);
            charge(cell.text.size());
        }
        // A blank row is left out of the text and costs nothing more than its reading.
        if (!row_blank_) rows_.push_back(std::move(cells_));
        cells_.clear();
    }

    void charge(std::uint64_t bytes) { ctx_.budget->charge(bytes); }
};

// ---- Workbook --------------------------------------------------------------------------------

struct Sheet {
    std::string name, id;
};

// The workbook part read as events: its date system and its sheets that link to a part (the
// library drops those without a link), in order.
class WorkbookReader : public OutlineHandler {
public:
    Epoch epoch{days_from_civil(1899, 12, 30), true};
    std::vector<Sheet> sheets;

protected:
    void child(std::string_view name, const XmlAttributes& attributes) override {
        in_sheets_ = is_main(name, "sheets");
        if (!is_main(name, "workbookPr")) return;
        const auto* d1904 = find_attribute(attributes, "date1904");
        if (d1904 && (*d1904 == "1" || *d1904 == "true")) epoch = {days_from_civil(1904, 1, 1), false};
    }
    void grandchild(std::string_view name, const XmlAttributes& attributes) override {
        if (!in_sheets_ || !is_main(name, "sheet")) return;
        const auto* sheet_name = find_attribute(attributes, "name");
        const auto* id = find_attribute(attributes, kOfficeRelationshipsNs + "id");
        if (id && !id->empty()) sheets.push_back({sheet_name ? std::string(*sheet_name) : "", std::string(*id)});
    }

private:
    bool in_sheets_ = false;
};

// The workbook part and the shared strings part, as the content types name them.
std::pair<std::string, std::string> workbook_parts(OfficePackage& package) {
    std::vector<std::string_view> types(std::begin(kWorkbookTypes), std::end(kWorkbookTypes));
    types.push_back(kSharedStringsType);
    const ContentTypeAnswers found = package.content_types(types);
    const std::string shared = found.first_part.back();
    for (std::size_t i = 0; i + 1 < types.size(); ++i)
        if (!found.first_part[i].empty()) return {found.first_part[i], shared};
    for (std::size_t i = 0; i + 1 < types.size(); ++i)
        if (found.has_default[i]) return {"xl/workbook.xml", shared};
    throw XlsxError("File contains no valid workbook part");
}

// The relationships the sheets link to, by id; where an id repeats, the last relationship with it
// counts. Only the ids the sheets name are kept.
std::map<std::string, PackageRelationship> sheet_relationships(OfficePackage& package, const std::string& workbook,
                                                                const std::vector<Sheet>& sheets) {
    std::unordered_set<std::string_view> ids;
    for (const Sheet& sheet : sheets) ids.insert(sheet.id);
    std::map<std::string, PackageRelationship> out;
    for (auto& r : package.relationships(workbook, [&](const RelationshipView& rel) { return ids.count(rel.id) > 0; }))
        out.insert_or_assign(r.id, std::move(r));
    return out;
}

ReadResult read_xlsx_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    OfficePackage package(bytes, ctx.limits);
    const auto [workbook, shared_part] = workbook_parts(package);

    SharedStringTable shared_strings;
    if (!shared_part.empty()) {
        SharedStrings handler;
        package.stream(shared_part, handler);
        shared_strings = std::move(handler.strings);
    }
    const DateStyles styles = read_date_styles(package);

    WorkbookReader book;
    package.stream(workbook, book);
    const std::vector<Sheet>& sheets = book.sheets;
    const Epoch epoch = book.epoch;
    const auto relationships = sheet_relationships(package, workbook, sheets);
    TextBudget budget(text_budget_bytes(bytes.size(), ctx.limits), "workbook");
    const SheetContext context{&shared_strings, &styles, epoch, &budget};
    // A part listed under several sheets is read once; each listing writes its text again.
    std::map<std::string, std::string> part_text;
    std::vector<std::string> blocks;
    for (const Sheet& sheet : sheets) {
        const auto found = relationships.find(sheet.id);
        if (found == relationships.end()) throw XlsxError("'" + sheet.id + "'");
        const PackageRelationship* rel = &found->second;
        if (rel->external || !package.contains(rel->target)) continue;
        // Chart sheets hold no cells.
        if (rel->type.find("chartsheet") != std::string::npos) continue;
        auto [known, first] = part_text.try_emplace(rel->target);
        if (first) {
            std::vector<std::string> lines;
            SheetReader reader(context, lines);
            package.stream(rel->target, reader);
            reader.finish_sheet();
            known->second = text::join(lines, "\n");
        } else {
            budget.charge(known->second.size());
        }
        if (known->second.empty()) continue;
        blocks.push_back("[Sheet: " + sheet.name + "]" + "\n" + known->second);
    }
    return {text::join(blocks, "\n\n"), "xlsx"};
}

}  // namespace

ReadResult read_xlsx(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_openpyxl) return {"", needs_label("HAS_OPENPYXL")};
    return labelled_read("xlsx", [&] { return read_xlsx_guarded(path, ctx); });
}

}  // namespace vexo::readers
