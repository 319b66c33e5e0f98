/*
 * Stores agent memories in the memories table and mirrors each one as a chunk so its text can be
 * searched. It also decides which older memory a new one supersedes. Token sets are kept as sorted
 * "|"-joined text, and tag sets as JSON that is read the way a set built from parsed JSON would
 * be. A supersede search combines an SQL prefilter (candidate_query), a cheap text test
 * (surely_disjoint), a full tag decode (shares_tag) and a Jaccard score over token lists. Writes,
 * removals and expiry touch both the memories and chunks tables inside one transaction, so a
 * memory row and its chunk come and go together.
 */
#include "store/memories.hpp"
#include "store/sql_values.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"

namespace vexo::store {

namespace {

// Expired ids are deleted in batches well under SQLite's bound-parameter limit (999 in builds
// before 3.32), so a large expiry pass cannot fail on the size of its IN list.
constexpr std::size_t kIdsPerStatement = 500;
// A candidate needs at least this Jaccard similarity to be superseded, for example 2 shared tokens
// out of 4 in the union (0.5).
constexpr double kSupersedeThreshold = 0.35;

const std::string* text_ptr(const sql::Value& v) { return std::get_if<std::string>(&v); }

// NULL counts as unset and an empty text counts as unset. A non-text value such as a number counts
// as set.
bool non_empty_text(const sql::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    auto s = text_ptr(v);
    return !s || !s->empty();
}

// A stored token text as a sorted list of distinct tokens.
std::vector<std::string_view> token_list(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        out.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // Texts written by encode_tokens are already sorted and distinct.
    if (!std::is_sorted(out.begin(), out.end(), [](auto a, auto b) { return a <= b; })) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Both lists must be sorted and distinct, because the merge walk counts equal heads once. For
// example, {a,b} and {b,c} give 1/3. Two empty lists give 0 instead of dividing by zero.
double jaccard(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::size_t common = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++common, ++i, ++j;
        }
    }
    std::size_t all = a.size() + b.size() - common;
    return all ? static_cast<double>(common) / static_cast<double>(all) : 0.0;
}

// One element of a decoded tags value as a set member, or none when it is not hashable.
std::optional<std::string> tag_member(const json::Value& v) {
    if (auto s = v.string()) return *s;
    if (v.array() || v.object()) return std::nullopt;
    if (std::holds_alternative<json::Null>(v.data)) return tag_key_of_json("null");
    if (auto b = std::get_if<bool>(&v.data)) return tag_key_of_json(*b ? "true" : "false");
    return tag_key_of_json(std::get<json::Value::Number>(v.data).text);
}

// Expects the eleven columns in the order of get's SELECT. The id is passed in separately because
// that query does not select it.
MemoryRow row_of(std::string id, sql::Row& r) {
    return MemoryRow{std::move(id),         std::move(r[0]), std::move(r[1]), std::move(r[2]),
                     std::move(r[3]),       std::move(r[4]), std::move(r[5]), std::move(r[6]),
                     std::move(r[7]),       std::move(r[8]), std::move(r[9]), std::move(r[10])};
}

// Runs "<head>(?,?,...)" once per batch of ids.
void for_id_batches(sql::Connection& conn, const std::string& head, const std::vector<sql::Value>& ids) {
    // For example, 1200 ids run as statements of 500, 500 and 200 placeholders.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
        std::string marks;
        for (std::size_t k = start; k < end; ++k) marks += k == start ? "?" : ",?";
        conn.execute(head + "(" + marks + ")",
                     positional(std::vector<sql::Value>(ids.begin() + start, ids.begin() + end)));
    }
}

// Plain text tags can be looked for in SQL, so that rows which cannot share one are never
// copied out (the same test as surely_disjoint below, in the same row order).
bool prefilter_in_sql(const std::vector<std::string>& tags) {
    // Empty tags and tags starting with NUL cannot be found by a substring test, and too many tags
    // would exceed the statement's variable budget. In either case every current row is fetched
    // and shares_tag decides alone.
    return tags.size() <= kIdsPerStatement &&
           std::none_of(tags.begin(), tags.end(), [](const std::string& t) { return t.empty() || t.front() == '\0'; });
}

std::string candidate_query(const std::vector<std::string>& tags) {
    std::string query = "SELECT memory_id, tags, query_tokens FROM memories WHERE superseded_by IS NULL";
    if (!prefilter_in_sql(tags)) return query;
    // The leading instr term keeps the rows that surely_disjoint cannot rule out, and each later
    // term keeps rows whose text contains one wanted tag. The prefilter therefore drops only rows
    // the in-code test would drop anyway.
    query += " AND (instr(tags, char(92)) > 0";
    for (std::size_t k = 0; k < tags.size(); ++k) query += " OR instr(tags, ?) > 0";
    return query + ")";
}

// Must agree with candidate_query: either no parameters or one per tag, in tag order.
sql::Params candidate_params(const std::vector<std::string>& tags) {
    if (!prefilter_in_sql(tags)) return {};
    return positional(std::vector<sql::Value>(tags.begin(), tags.end()));
}

}  // namespace

std::string memory_id(std::string_view text) {
    std::string lowered = text::lower(text);
    auto words = text::split_whitespace(lowered);
    // For example, "  Hello\tWorld " and "hello world" both hash the text "hello world" and get
    // the same id.
    return text::sha256_hex(text::join({words.begin(), words.end()}, " ")).substr(0, 16);
}

std::string memory_title(std::string_view text) { return "Memory: " + text::code_point_substr(text, 0, 60); }

std::string encode_tokens(const std::set<std::string>& tokens) {
    // std::set orders by bytes, which for UTF-8 is code-point order.
    return text::join({tokens.begin(), tokens.end()}, "|");
}

std::set<std::string> decode_tokens(std::string_view text) {
    std::set<std::string> out;
    for (auto t : token_list(text)) out.emplace(t);
    return out;
}

// The explicit length of 6 keeps the leading NUL byte in the string. A plain C-string literal
// would stop at that byte.
std::string tag_key_of_json(std::string_view json_text) {
    // A NUL byte cannot start a tag that came from JSON text, so these keys never equal one.
    return std::string("\0json:", 6) + std::string(json_text);
}

std::optional<std::set<std::string>> decode_tag_set(std::string_view tags_json) {
    auto value = json::parse(tags_json);
    if (!value) return std::nullopt;
    std::set<std::string> out;
    // A JSON text is split into its code points, not bytes, so a multi-byte character becomes one
    // tag.
    if (auto s = value->string()) {
        for (std::size_t i = 0; i < s->size();) {
            std::size_t start = i;
            text::next_code_point(*s, i);
            out.emplace(s->substr(start, i - start));
        }
        return out;
    }
    if (auto members = value->object()) {
        for (const auto& [key, _] : *members) out.insert(key);
        return out;
    }
    auto items = value->array();
    // A top-level null, boolean or number cannot form a set, so it yields no set at all.
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        auto member = tag_member(item);
        if (!member) return std::nullopt;
        out.insert(std::move(*member));
    }
    return out;
}

// True when no wanted tag can be in the stored text: without escapes, every tag that JSON text
// holds (a text element, a key, a character) appears in it verbatim. Saves a parse per row of the
// supersede scan.
bool surely_disjoint(const std::string& stored, const std::vector<std::string>& wanted) {
    // An escape means a tag may be spelled differently in the raw text, so only a full parse can
    // decide.
    if (stored.find('\\') != std::string::npos) return false;
    return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& t) {
        // Empty or NUL-prefixed tags cannot be searched for verbatim, so their presence alone
        // makes the answer "maybe".
        return t.empty() || t.front() == '\0' || stored.find(t) != std::string::npos;
    });
}

bool shares_tag(const sql::Value& tags_json, const std::vector<std::string>& wanted) {
    auto stored = text_ptr(tags_json);
    // A non-text tags column, or a text that surely lacks every wanted tag, returns false without
    // parsing.
    if (!stored || surely_disjoint(*stored, wanted)) return false;
    auto tags = decode_tag_set(*stored);
    if (!tags) return false;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& t) { return tags->count(t) > 0; });
}

bool passes_recall_filter(const MemoryRow& row, const RecallFilter& filter) {
    // By default, any row with a set superseded_by is dropped.
    if (!filter.include_superseded && non_empty_text(row.superseded_by)) return false;
    if (!filter.tags.empty() && !shares_tag(row.tags, filter.tags)) return false;
    if (!filter.session_id.empty()) {
        auto session = text_ptr(row.session_id);
        // A session filter rejects rows whose session is NULL or not text.
        if (!session || *session != filter.session_id) return false;
    }
    return true;
}

std::optional<std::string> MemoryDb::find_superseded(const std::vector<std::string>& tags,
                                                     std::string_view token_text, std::string_view exclude_id) {
    // Without tags nothing can share one, so no query runs.
    if (tags.empty()) return std::nullopt;
    auto rows = conn_->execute(candidate_query(tags), candidate_params(tags))->fetchall();
    auto wanted = token_list(token_text);
    if (wanted.empty()) return std::nullopt;
    std::optional<std::string> best_id;
    double best = 0.0;
    for (auto& row : rows) {
        auto id = text_ptr(row[0]);
        // A NULL id never equals exclude_id, so such a row stays eligible and a win records an
        // empty id.
        if (id && *id == exclude_id) continue;
        if (!shares_tag(row[1], tags)) continue;
        auto stored = text_ptr(row[2]);
        auto candidate = token_list(stored ? std::string_view(*stored) : std::string_view());
        if (candidate.empty()) continue;
        double score = jaccard(wanted, candidate);
        // The score must beat the best so far and meet the threshold, so the earliest row wins a
        // tie.
        if (score > best && score >= kSupersedeThreshold) {
            best = score;
            best_id = id ? *id : std::string();
        }
    }
    return best_id;
}

void MemoryDb::write(const NewMemory& m, const std::optional<std::string>& supersedes, const std::string& now) {
    sql::Value superseded = supersedes ? sql::Value(*supersedes) : sql::Value();
    sql::Connection::Transaction txn(*conn_);
    // REPLACE deletes any existing row first. Columns not listed, such as superseded_by and
    // recall_count, return to their defaults when the same memory is written again.
    conn_->execute(
        "INSERT OR REPLACE INTO memories (memory_id, text, tags, session_id, source, created_at, updated_at, "
        "expires_at, supersedes, query_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        positional({m.id, m.text, m.tags_json, m.session_id, m.source, now, now, m.expires_at, superseded,
                    m.query_tokens}));
    // Points the older row at the new id. Because it shares the transaction, a failed chunk write
    // also undoes this link.
    if (supersedes)
        conn_->execute("UPDATE memories SET superseded_by = ?, updated_at = ? WHERE memory_id = ?",
                       positional({m.id, now, *supersedes}));
    // The chunk reuses the memory id as doc_id. is_memory_chunk, remove and remove_expired all
    // find it through that id and the memory source name.
    conn_->execute(
        "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line) "
        "VALUES (?, ?, ?, ?, 'memory', NULL)",
        positional({m.id, m.title, m.text, kMemorySourceName}));
    txn.commit();
}

std::optional<MemoryRow> MemoryDb::get(const std::string& id) {
    auto row = conn_->execute(
                       "SELECT text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, "
                       "superseded_by, recall_count, last_recalled FROM memories WHERE memory_id = ?",
                       positional({id}))
                   ->fetchone();
    if (!row) return std::nullopt;
    return row_of(id, *row);
}

bool MemoryDb::is_memory_chunk(const std::string& doc_id) {
    return conn_->execute("SELECT 1 FROM chunks WHERE doc_id = ? AND source_name = ?",
                          positional({doc_id, kMemorySourceName}))
        ->fetchone()
        .has_value();
}

bool MemoryDb::remove(const std::string& id) {
    sql::Connection::Transaction txn(*conn_);
    // The chunk delete runs first. Only the memories delete decides the returned flag, so an
    // orphan chunk can be removed while the result is false.
    conn_->execute("DELETE FROM chunks WHERE doc_id = ? AND source_name = ?", positional({id, kMemorySourceName}));
    auto cursor = conn_->execute("DELETE FROM memories WHERE memory_id = ?", positional({id}));
    bool removed = cursor->rowcount() > 0;
    txn.commit();
    return removed;
}

void MemoryDb::count_recall(const std::string& id, const std::string& now) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("UPDATE memories SET recall_count = recall_count + 1, last_recalled = ? WHERE memory_id = ?",
                   positional({now, id}));
    txn.commit();
}

std::vector<ListedRow> MemoryDb::list(const std::string& session_id, std::int64_t limit) {
    std::string query =
        "SELECT memory_id, text, tags, session_id, source, created_at, superseded_by, recall_count FROM memories";
    std::vector<sql::Value> params;
    // An empty session id lists memories from every session.
    if (!session_id.empty()) {
        query += " WHERE session_id = ?";
        params.emplace_back(session_id);
    }
    // The newest memories come first. limit bounds the rows returned after any session filter.
    query += " ORDER BY created_at DESC LIMIT ?";
    params.emplace_back(limit);
    std::vector<ListedRow> out;
    for (auto& r : conn_->execute(query, positional(std::move(params)))->fetchall())
        out.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3]), std::move(r[4]),
                       std::move(r[5]), std::move(r[6]), std::move(r[7])});
    return out;
}

std::int64_t MemoryDb::remove_expired(const std::string& now) {
    sql::Connection::Transaction txn(*conn_);
    std::vector<sql::Value> ids;
    // Collecting the ids first lets the same list drive both deletes and give the count that is
    // returned.
    for (auto& r : conn_->execute("SELECT memory_id FROM memories WHERE expires_at IS NOT NULL AND expires_at < ?",
                                  positional({now}))
                       ->fetchall())
        ids.push_back(std::move(r[0]));
    if (ids.empty()) return 0;
    // The chunks go before their memory rows. Both deletes use id batches so a large expiry stays
    // within the statement's variable budget.
    for_id_batches(*conn_, "DELETE FROM chunks WHERE source_name = 'agent_memory' AND doc_id IN ", ids);
    for_id_batches(*conn_, "DELETE FROM memories WHERE memory_id IN ", ids);
    txn.commit();
    return static_cast<std::int64_t>(ids.size());
}

}  // namespace vexo::store
