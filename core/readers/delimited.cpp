// Delimited tables (.csv, .tsv): decoded as the text reader decodes (the one decoding decision,
// charset.hpp), so a table a spreadsheet saved in UTF-16 or windows-1252 keeps its words. The
// dialect is sniffed from the first 4096 characters the way the host's CSV sniffer does it when
// told the usual delimiters (comma, semicolon, tab, vertical bar, colon): the delimiter, the quote
// character and whether blanks after a delimiter belong to no cell ("1, "Smith, John", Oslo" is
// three cells). Then the file is split by the host's CSV grammar (quoting, doubled quotes, line
// feeds inside quoted fields). A sample that names none of the delimiters keeps the default
// dialect, so a column of words or addresses stays one column with every character. Tables over
// 200 rows are written as a header line, a row count and at most 5000 data rows.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "common/pcre_pattern.hpp"
#include "readers/plain_text.hpp"

#include <pcre2.h>

namespace vexo::readers {

using text::Pattern;

ReadResult read_csv_file(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_csv_file", {".csv", ".tsv"}, &read_csv_file}};

constexpr std::size_t kSampleCharacters = 4096;
constexpr std::size_t kSmallTableRows = 200;
constexpr std::size_t kWrittenDataRows = 5000;

// The delimiters a sniffed sample may name. Any other character (a letter, a space, a dot) that
// recurs on every line is part of the cells, never a delimiter: a column headed "email" must not
// be split at its "m".
constexpr std::string_view kDelimiters = ",;\t|:";

bool is_delimiter_candidate(char c) { return kDelimiters.find(c) != std::string_view::npos; }

// ---- Sniffing -------------------------------------------------------------------------------

// What the quotes of a sample tell: the quote character (0 when no field is quoted), and the
// delimiter found beside quoted fields ("" when the quotes name none) with whether a blank follows
// it every time.
struct QuoteGuess {
    char quote = 0;
    std::string delimiter;
    bool skip_initial_space = false;
};

// Characters with their counts in first-seen order.
using Counts = std::vector<std::pair<char, int>>;

void count(Counts& counts, char key) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts.end()) counts.emplace_back(key, 1);
    else ++it->second;
}

// The first entry with the highest count, as the host's max() over a dict in insertion order.
const std::pair<char, int>* most_counted(const Counts& counts) {
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    return best == counts.end() ? nullptr : &*best;
}

QuoteGuess guess_from_quotes(std::string_view sample) {
    static const std::array<Pattern, 4> patterns = {
        Pattern("(?P<delim>[^\\w\\n\"'])(?P<space> ?)(?P<quote>[\"']).*?(?P=quote)(?P=delim)",
                Pattern::None, PCRE2_DOTALL | PCRE2_MULTILINE),
        Pattern("(?:^|\\n)(?P<quote>[\"']).*?(?P=quote)(?P<delim>[^\\w\\n\"'])(?P<space> ?)",
                Pattern::None, PCRE2_DOTALL | PCRE2_MULTILINE),
        Pattern("(?P<delim>[^\\w\\n\"'])(?P<space> ?)(?P<quote>[\"']).*?(?P=quote)(?:$|\\n)",
                Pattern::None, PCRE2_DOTALL | PCRE2_MULTILINE),
        Pattern("(?:^|\\n)(?P<quote>[\"']).*?(?P=quote)(?:$|\\n)", Pattern::None, PCRE2_DOTALL | PCRE2_MULTILINE),
    };
    for (const Pattern& pattern : patterns) {
        std::vector<Pattern::Match> matches;
        for (std::size_t start = 0; start <= sample.size();) {
            auto m = pattern.search(sample, start);
            if (!m) break;
            start = m->end > m->begin ? m->end : m->end + 1;
            matches.push_back(std::move(*m));
        }
        if (matches.empty()) continue;
        const int quote_group = pattern.group_number("quote");
        const int delim_group = pattern.group_number("delim");
        const int space_group = pattern.group_number("space");
        Counts quotes, delims;  // ties go to the one seen first
        int spaces = 0;
        for (const auto& m : matches) {
            count(quotes, m.group(sample, quote_group)[0]);
            if (delim_group < 0) continue;
            const std::string_view key = m.group(sample, delim_group);
            if (key.size() == 1 && is_delimiter_candidate(key[0])) count(delims, key[0]);
            if (!m.group(sample, space_group).empty()) ++spaces;
        }
        QuoteGuess guess;
        guess.quote = most_counted(quotes)->first;
        if (const auto* delim = most_counted(delims)) {
            guess.delimiter = std::string(1, delim->first);
            guess.skip_initial_space = delim->second == spaces;
        }
        return guess;
    }
    return {};
}

// The character whose count per line is the most consistent, by the host's frequency method.
std::string delimiter_from_frequencies(std::string_view sample) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= sample.size();) {
        auto end = sample.find('\n', start);
        if (end == std::string_view::npos) end = sample.size();
        if (end > start) lines.push_back(sample.substr(start, end - start));
        start = end + 1;
    }
    constexpr int kChars = 127;
    const std::size_t chunk = std::min<std::size_t>(10, lines.size());
    // Per character: (frequency in a line, number of lines) in first-seen order.
    std::array<std::vector<std::pair<long, long>>, kChars> frequency;
    std::vector<std::pair<int, std::pair<long, long>>> modes;  // first-seen order of characters
    std::vector<std::pair<int, std::pair<long, long>>> delims;
    std::size_t start = 0, end = chunk;
    int iteration = 0;
    while (start < lines.size()) {
        ++iteration;
        for (std::size_t l = start; l < std::min(end, lines.size()); ++l) {
            std::array<long, kChars> counts{};
            for (unsigned char c : lines[l])
                if (c < kChars) ++counts[c];
            for (int c = 0; c < kChars; ++c) {
                auto& meta = frequency[c];
                auto it = std::find_if(meta.begin(), meta.end(), [&](const auto& f) { return f.first == counts[c]; });
                if (it == meta.end())
                    meta.emplace_back(counts[c], 1);
                else
                    ++it->second;
            }
        }
        for (int c = 0; c < kChars; ++c) {
            if (!is_delimiter_candidate(static_cast<char>(c))) continue;
            const auto& items = frequency[c];
            if (items.empty() || (items.size() == 1 && items[0].first == 0)) continue;
            std::pair<long, long> mode = items[0];
            if (items.size() > 1) {
                std::size_t best = 0;
                for (std::size_t i = 1; i < items.size(); ++i)
                    if (items[i].second > items[best].second) best = i;
                long rest = 0;
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (i != best) rest += items[i].second;
                mode = {items[best].first, items[best].second - rest};
            }
            auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first == c; });
            if (it == modes.end())
                modes.emplace_back(c, mode);
            else
                it->second = mode;
        }
        const double total = static_cast<double>(std::min(chunk * iteration, lines.size()));
        double consistency = 1.0;
        const double threshold = 0.9;
        while (delims.empty() && consistency >= threshold) {
            for (const auto& [c, v] : modes) {
                if (v.first > 0 && v.second > 0 && static_cast<double>(v.second) / total >= consistency) {
                    auto it = std::find_if(delims.begin(), delims.end(), [&](const auto& d) { return d.first == c; });
                    if (it == delims.end())
                        delims.emplace_back(c, v);
                    else
                        it->second = v;
                }
            }
            consistency -= 0.01;
        }
        if (delims.size() == 1) return std::string(1, static_cast<char>(delims[0].first));
        start = end;
        end += chunk;
    }
    if (delims.empty()) return "";
    for (char preferred : {',', '\t', ';', ' ', ':'}) {
        for (const auto& d : delims)
            if (d.first == preferred) return std::string(1, preferred);
    }
    auto best = std::max_element(delims.begin(), delims.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
    return std::string(1, static_cast<char>(best->first));
}

// A colon is text far more often than a delimiter (times, addresses, "Note:"): it separates cells
// only when the first line holds one too, as a header of several columns does, and not every colon
// opens an address's "//". A column of times under "time", or of addresses, stays one column.
bool colon_separates_cells(std::string_view sample) {
    if (sample.substr(0, sample.find('\n')).find(':') == std::string_view::npos) return false;
    for (std::size_t at = sample.find(':'); at != std::string_view::npos; at = sample.find(':', at + 1))
        if (sample.substr(at + 1, 2) != "//") return true;
    return false;
}

// How the table is written: the host's default dialect (double quote, blanks kept), or what the
// sniffer reports of the sample.
struct Dialect {
    char delimiter;
    char quote = '"';
    bool skip_initial_space = false;
};

// Whether the delimiter is followed by a blank every time it stands on the sample's first line
// that is not empty (also when it stands there not at all), as the host's sniffer decides it.
bool blank_follows_delimiter(std::string_view sample, char delimiter) {
    std::size_t start = 0;
    while (start < sample.size() && sample[start] == '\n') ++start;
    const std::string_view line = sample.substr(start, sample.find('\n', start) - start);
    std::size_t alone = 0, with_blank = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != delimiter) continue;
        ++alone;
        if (i + 1 < line.size() && line[i + 1] == ' ') ++with_blank;
    }
    return alone == with_blank;
}

// The sniffer's dialect of the sample: its delimiter, its quote character and whether blanks after
// a delimiter belong to the next cell. None when it names no delimiter, or a colon that does not
// separate cells; the table is then read with the default dialect.
std::optional<Dialect> sniff_dialect(std::string_view sample) {
    const QuoteGuess quotes = guess_from_quotes(sample);
    Dialect dialect{0, quotes.quote ? quotes.quote : '"', quotes.skip_initial_space};
    if (!quotes.delimiter.empty()) {
        dialect.delimiter = quotes.delimiter[0];
    } else {
        const std::string delimiter = delimiter_from_frequencies(sample);
        if (delimiter.empty()) return std::nullopt;
        dialect.delimiter = delimiter[0];
        dialect.skip_initial_space = blank_follows_delimiter(sample, dialect.delimiter);
    }
    if (dialect.delimiter == ':' && !colon_separates_cells(sample)) return std::nullopt;
    return dialect;
}

// ---- Parsing --------------------------------------------------------------------------------

// Receives rows as they are completed; keeps the lines the layout can use.
class TableCollector {
public:
    explicit TableCollector(TextBudget& budget) : budget_(budget) {}

    // Whether rows from here on are only counted.
    bool counting_only() const { return count_ >= kWrittenDataRows + 1; }

    void row(const std::vector<std::string>& cells, std::size_t used) {
        ++count_;
        if (count_ > kWrittenDataRows + 1) return;
        bool blank = true;
        for (std::size_t i = 0; i < used; ++i) {
            if (!is_blank(cells[i])) {
                blank = false;
                break;
            }
        }
        std::string line;
        if (!blank || count_ == 1) {
            for (std::size_t i = 0; i < used; ++i) {
                if (i) line += " | ";
                line += cells[i];
            }
        }
        budget_.charge(line.size() + 1);
        lines_.push_back({std::move(line), blank});
    }

    std::size_t count() const { return count_; }
    // The data rows past the written ones, blank rows included, as the table's last line counts them.
    std::size_t rows_left_out() const { return count_ > kWrittenDataRows + 1 ? count_ - kWrittenDataRows - 1 : 0; }

    std::string layout() const {
        std::vector<std::string_view> parts;
        std::string headers_line, rows_line, more_line;
        if (count_ <= kSmallTableRows) {
            for (const auto& l : lines_)
                if (!l.blank) parts.push_back(l.text);
        } else {
            headers_line = "Headers: " + lines_[0].text;
            parts.push_back(headers_line);
            rows_line = "(" + std::to_string(count_ - 1) + " rows)";
            parts.push_back(rows_line);
            for (std::size_t i = 1; i < lines_.size(); ++i)
                if (!lines_[i].blank) parts.push_back(lines_[i].text);
            if (rows_left_out() > 0) {
                more_line = "[..." + std::to_string(rows_left_out()) + " more rows truncated]";
                parts.push_back(more_line);
            }
        }
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out.push_back('\n');
            out += parts[i];
        }
        return out;
    }

private:
    struct Line {
        std::string text;
        bool blank;
    };
    TextBudget& budget_;
    std::vector<Line> lines_;
    std::size_t count_ = 0;
};

// The host's CSV reader state machine under a dialect (a doubled quote inside a quoted field is
// always one quote). The host feeds it one line at a time with an end-of-line event after each
// line; here a line feed outside quotes ends the row at once, which is the same outcome, and runs
// of ordinary bytes are copied whole.
class CsvParser {
public:
    CsvParser(const Dialect& dialect, TableCollector& sink) : dialect_(dialect), sink_(sink) {}

    void parse(std::string_view text) {
        const char delim = dialect_.delimiter, quote = dialect_.quote;
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const char c = *p;
            switch (state_) {
                case State::StartRecord:
                    if (c == '\n') {
                        emit();
                        ++p;
                        continue;
                    }
                    state_ = State::StartField;
                    [[fallthrough]];
                case State::StartField:
                    if (c == '\n') {
                        save_field();
                        emit();
                    } else if (c == quote) {
                        state_ = State::InQuotedField;
                    } else if (c == ' ' && dialect_.skip_initial_space) {
                        // a blank that opens a cell belongs to no cell
                    } else if (c == delim) {
                        save_field();
                    } else {
                        state_ = State::InField;
                        continue;  // the run below takes this byte
                    }
                    ++p;
                    continue;
                case State::InField: {
                    const char* run = p;
                    while (p < end && *p != delim && *p != '\n') ++p;
                    add_run(run, p);
                    if (p == end) continue;
                    save_field();
                    if (*p == '\n') emit();
                    else state_ = State::StartField;
                    ++p;
                    continue;
                }
                case State::InQuotedField: {
                    const char* run = p;
                    const void* closing = std::memchr(p, quote, static_cast<std::size_t>(end - p));
                    p = closing ? static_cast<const char*>(closing) : end;
                    add_run(run, p);
                    if (p == end) continue;
                    state_ = State::QuoteInQuotedField;
                    ++p;
                    continue;
                }
                case State::QuoteInQuotedField:
                    if (c == quote) {
                        add_run(p, p + 1);
                        state_ = State::InQuotedField;
                    } else if (c == delim) {
                        save_field();
                        state_ = State::StartField;
                    } else if (c == '\n') {
                        save_field();
                        emit();
                    } else {
                        state_ = State::InField;
                        continue;
                    }
                    ++p;
                    continue;
            }
        }
        finish(text);
    }

private:
    enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField };

    Dialect dialect_;
    TableCollector& sink_;
    State state_ = State::StartRecord;
    std::vector<std::string> fields_;  // reused between rows; the first `used_` hold this row
    std::size_t used_ = 0;
    std::string field_;
    bool field_started_ = false;  // the field holds a byte (counted also when rows are only counted)

    // A cell has no length limit of its own: the text the table writes is charged to the text
    // budget, which bounds it by the file, so one long cell costs no other row.
    void add_run(const char* begin, const char* end) {
        field_started_ = field_started_ || begin != end;
        if (!sink_.counting_only()) field_.append(begin, end);
    }

    void save_field() {
        if (used_ == fields_.size())
            fields_.emplace_back(field_);
        else
            fields_[used_].assign(field_);
        ++used_;
        field_.clear();
        field_started_ = false;
    }

    void emit() {
        sink_.row(fields_, used_);
        used_ = 0;
        state_ = State::StartRecord;
    }

    // The end-of-line event of a last line without a line feed, then the end of input.
    void finish(std::string_view text) {
        if (!text.empty() && text.back() != '\n') {
            if (state_ == State::StartField || state_ == State::InField || state_ == State::QuoteInQuotedField) {
                save_field();
                emit();
            }
        }
        if (field_started_ || state_ == State::InQuotedField) {
            save_field();
            emit();
        }
    }
};

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) text::next_code_point(text, i);
    return text.substr(0, i);
}

ReadResult read_csv_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string text = decoded_text(file_bytes_or_throw(path, ctx.limits.max_file_bytes));
    const Dialect dialect = sniff_dialect(first_characters(text, kSampleCharacters))
                                .value_or(Dialect{lower_suffix(path) == ".tsv" ? '\t' : ','});
    TextBudget budget(text_budget_bytes(text.size(), ctx.limits), "csv");
    TableCollector table(budget);
    CsvParser(dialect, table).parse(text);
    if (table.count() == 0) return {"", "csv_empty"};
    const std::size_t left_out = table.rows_left_out();
    return {table.layout(), left_out ? "csv" + cap_note(left_out, kWrittenDataRows, "row", "rows") : "csv"};
}

}  // namespace

ReadResult read_csv_file(const std::string& path, const ReadContext& ctx) {
    return labelled_read("csv", [&] { return read_csv_guarded(path, ctx); });
}

}  // namespace vexo::readers
