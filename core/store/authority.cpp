// Ranks source files by authority: a file's parent directory and name are matched against a fixed,
// ordered list of PCRE2 patterns, and the first match gives its category and weight. The patterns
// are compiled once, on first use, into a list kept in the same order as the pattern table, so
// entry i of one belongs to entry i of the other. AuthorityDb stores results in `source_authority`
// on the shared connection, writing each batch in one committed transaction, and reads weights
// back singly, in batches of bound variables, or grouped for a summary read through the
// connection's reader.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "store/authority.hpp"
#include "store/sql_values.hpp"

#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace vexo::store {

namespace {

// Joins file names in the summary's GROUP_CONCAT; summary splits on it and skips its three
// characters.
constexpr const char* SEPARATOR = "|||";

// A compiled pattern, matched with Python's str semantics (UTF-8, Unicode \s, \d and \b).
class Regex {
public:
    // PCRE2_UCP makes \s, \d and \b Unicode-aware; a pattern that fails to compile throws, naming
    // the pattern text.
    explicit Regex(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        if (!code_) throw std::invalid_argument(std::string("bad authority pattern: ") + pattern);
    }
    ~Regex() { pcre2_code_free(code_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool search(std::string_view subject) const {
        // Fresh match data per call, so one compiled pattern can be searched from several threads
        // without shared scratch state.
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
        pcre2_match_data_free(data);
        return rc >= 0;  // no match, and a subject that is not UTF-8, are both no match
    }

private:
    pcre2_code* code_;
};

// Built once, thread-safely, as a function-local static; a bad pattern throws from the first
// classify_source call.
const std::vector<std::unique_ptr<Regex>>& compiled_patterns() {
    static const std::vector<std::unique_ptr<Regex>> compiled = [] {
        std::vector<std::unique_ptr<Regex>> out;
        for (const auto& p : authority_patterns()) out.push_back(std::make_unique<Regex>(p.pattern));
        return out;
    }();
    return compiled;
}

// The text after the last slash; the whole text when it has none, and "" when it ends in a slash.
std::string_view last_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Every row's first column as text, in the order SQLite returns them.
std::vector<std::string> first_column(sql::Connection& conn, const char* statement) {
    std::vector<std::string> out;
    for (auto& row : conn.execute(statement)->fetchall()) out.push_back(text_of(row[0]));
    return out;
}

// SQLite's default limit on bound variables is 32766; batches stay well under it.
constexpr std::size_t BATCH_VARIABLES = 500;

}  // namespace

const std::vector<AuthorityPattern>& authority_patterns() {
    // Order decides ties: a name matching both "sow" and "template" is project-sow at 1.25, since
    // that pattern comes first. The lookarounds stop "sow" matching inside a word like "sowing"
    // while still matching "SOW_v2", where an underscore follows.
    static const std::vector<AuthorityPattern> patterns = {
        {"(?i)(?<![a-zA-Z])sow(?![a-zA-Z])|scope[\\s._-]*of[\\s._-]*work", "project-sow", 1.25},
        {"(?i)(?<![a-zA-Z])ifc(?![a-zA-Z])|issued[\\s._-]*for[\\s._-]*construction", "deliverable", 1.15},
        {"(?i)(?<![a-zA-Z])permit(?![a-zA-Z])|regulatory|compliance", "project-permit", 1.1},
        {"(?i)\\bgo[\\s._-]*by\\b|template|example[\\s._-]*project", "reference", 0.85},
        {"(?i)(?<![a-zA-Z])epg(?![a-zA-Z])\\.\\d", "reference", 0.85},
    };
    return patterns;
}

// Trailing slashes are dropped before taking the parent. Example: "/docs/specs/SOW_v2.pdf" gives
// "specs/SOW_v2.pdf"; a bare "a.pdf" gives "/a.pdf".
std::string classification_text(std::string_view path) {
    std::string_view file = last_part(path);
    std::string_view rest = path.substr(0, path.size() - file.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view parent = last_part(rest);
    return std::string(parent) + "/" + std::string(file);
}

// Patterns are tried in table order and the first hit returns, so later patterns never override
// earlier ones.
AuthorityClass classify_source(std::string_view path) {
    std::string text = classification_text(path);
    const auto& patterns = authority_patterns();
    const auto& compiled = compiled_patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (compiled[i]->search(text)) return {patterns[i].category, patterns[i].weight};
    return {"general", 1.0};
}

// ---- the table ----------------------------------------------------------------------------------

void AuthorityDb::write(const char* statement, const std::vector<AuthorityRow>& rows) {
    // Parameter order matches the statements' (source_file, weight, category) columns.
    std::vector<sql::Params> sets;
    sets.reserve(rows.size());
    for (const auto& r : rows) sets.push_back(positional({r.source_file, r.weight, r.category}));
    // All rows go in one transaction, committed only after every row has executed.
    sql::Connection::Transaction tx(*conn_);
    conn_->executemany(statement, sets);
    tx.commit();
}

// Replaces any existing entry, so a hand-set weight overrides a classified one.
void AuthorityDb::set(const std::vector<AuthorityRow>& rows) {
    write("INSERT OR REPLACE INTO source_authority (source_file, weight, category) VALUES (?, ?, ?)", rows);
}

// Keeps existing entries, so rerunning classification never overwrites a weight set by hand.
void AuthorityDb::insert_missing(const std::vector<AuthorityRow>& rows) {
    write("INSERT OR IGNORE INTO source_authority (source_file, weight, category) VALUES (?, ?, ?)", rows);
}

std::vector<std::string> AuthorityDb::chunk_source_files() {
    return first_column(*conn_, "SELECT DISTINCT source_file FROM chunks");
}

std::vector<std::string> AuthorityDb::classified_files() {
    return first_column(*conn_, "SELECT source_file FROM source_authority");
}

// A file with no entry weighs 1.0, matching the column default and the "general" class.
double AuthorityDb::weight(const std::string& source_file) {
    auto row = conn_->execute("SELECT weight FROM source_authority WHERE source_file = ?", positional({source_file}))
                   ->fetchone();
    return row ? number_of((*row)[0]) : 1.0;
}

std::vector<std::pair<std::string, double>> AuthorityDb::weights(const std::vector<std::string>& source_files) {
    std::vector<std::pair<std::string, double>> out;
    // Example: 1200 paths run as three queries of 500, 500 and 200 placeholders. Paths without an
    // entry are absent from the result, and rows come in query order, not input order.
    for (std::size_t start = 0; start < source_files.size(); start += BATCH_VARIABLES) {
        std::size_t end = std::min(source_files.size(), start + BATCH_VARIABLES);
        std::string placeholders;
        std::vector<sql::Value> values;
        for (std::size_t i = start; i < end; ++i) {
            placeholders += placeholders.empty() ? "?" : ",?";
            values.emplace_back(source_files[i]);
        }
        std::string statement =
            "SELECT source_file, weight FROM source_authority WHERE source_file IN (" + placeholders + ")";
        for (auto& row : conn_->execute(statement, positional(std::move(values)))->fetchall())
            out.emplace_back(text_of(row[0]), number_of(row[1]));
    }
    return out;
}

std::vector<AuthorityGroup> AuthorityDb::summary() {
    std::vector<AuthorityGroup> out;
    // Runs on the reader connection, so it sees the last commit and never waits for a writer.
    auto rows = conn_->reading([](sql::Connection& reads) {
        return reads
            .execute("SELECT category, weight, COUNT(*), GROUP_CONCAT(source_file, '|||') FROM source_authority "
                     "GROUP BY category, weight ORDER BY weight DESC")
            ->fetchall();
    });
    for (auto& row : rows) {
        // A count that is not an integer is taken as 0.
        AuthorityGroup group{text_of(row[0]), std::get_if<std::int64_t>(&row[2]) ? std::get<std::int64_t>(row[2]) : 0,
                             number_of(row[1]), {}};
        std::string joined = text_of(row[3]);
        std::size_t from = 0;
        // Up to three base names, taken in whatever order GROUP_CONCAT listed them; a group of one
        // file ends at the first piece.
        while (group.examples.size() < 3) {
            std::size_t at = joined.find(SEPARATOR, from);
            std::string_view piece = std::string_view(joined).substr(from, at == std::string::npos ? std::string::npos : at - from);
            group.examples.emplace_back(last_part(piece));
            if (at == std::string::npos) break;
            // Skips the separator, which is three characters long.
            from = at + 3;
        }
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace vexo::store
