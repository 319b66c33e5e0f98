// Agent memories in corpus.db: a row of `memories` per memory, and a memory chunk in `chunks`
// (source_name "agent_memory") that makes its text searchable like any document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store {

inline constexpr const char* kMemorySourceName = "agent_memory";

// The first 16 hex digits of the SHA-256 of the text lower-cased with its white space runs
// collapsed to single blanks: the same text up to case and spacing is the same memory.
std::string memory_id(std::string_view text);
// "Memory: " and the first 60 characters of the text.
std::string memory_title(std::string_view text);

// Token sets stored as their members in code-point order joined with "|".
std::string encode_tokens(const std::set<std::string>& tokens);
std::set<std::string> decode_tokens(std::string_view text);

// A stored tags text read as a set of tags, as set(json.loads(text)) would hold it: a list's
// elements, a map's keys, a text's characters. None when the text is not JSON or its value
// cannot make a set (null, a number, a nested list or map). Non-text elements are kept under
// tag_key_of_json so they never equal a text tag.
std::optional<std::set<std::string>> decode_tag_set(std::string_view tags_json);
// The key under which a tag that is not a text (given as its JSON text) takes part in matching.
std::string tag_key_of_json(std::string_view json_text);

struct NewMemory {
    std::string id;
    sql::Value text;
    std::string tags_json;
    sql::Value session_id;
    sql::Value source;
    sql::Value expires_at;
    std::string query_tokens;
    std::string title;
};

// The stored columns of one memory (nulls as monostate).
struct MemoryRow {
    std::string memory_id;
    sql::Value text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, superseded_by,
        recall_count, last_recalled;
};

// What a recall keeps of its candidates.
struct RecallFilter {
    std::vector<std::string> tags;  // empty: any tags
    std::string session_id;         // empty: any session
    bool include_superseded = false;
};

struct ListedRow {
    sql::Value memory_id, text, tags, session_id, source, created_at, superseded_by, recall_count;
};

// Whether the row's tags share one with the wanted ones (exact texts); unreadable tags share none.
bool shares_tag(const sql::Value& tags_json, const std::vector<std::string>& wanted);
bool passes_recall_filter(const MemoryRow& row, const RecallFilter& filter);

class MemoryDb {
public:
    explicit MemoryDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    // The current memory with a shared tag whose token set is most similar (Jaccard, at least
    // 0.35; ties to the row read first). The row holding exclude_id is never chosen: a memory
    // stored again must not end up superseded by itself.
    std::optional<std::string> find_superseded(const std::vector<std::string>& tags, std::string_view token_text,
                                               std::string_view exclude_id);
    // Writes the memory row (replacing one with the same id), marks the superseded row, writes
    // the memory chunk and commits. Rolled back whole when a statement fails.
    void write(const NewMemory& memory, const std::optional<std::string>& supersedes, const std::string& now);
    std::optional<MemoryRow> get(const std::string& id);
    bool is_memory_chunk(const std::string& doc_id);
    // Deletes the memory chunk and the row in one transaction; whether a row went.
    bool remove(const std::string& id);
    // Adds one recall to the row's count and stamps it; commits.
    void count_recall(const std::string& id, const std::string& now);
    std::vector<ListedRow> list(const std::string& session_id, std::int64_t limit);
    // Deletes every memory whose expires_at sorts before now, and its chunk; the number removed.
    std::int64_t remove_expired(const std::string& now);

private:
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
