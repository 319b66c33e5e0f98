// Agent memories: storing with supersede, fetching, deleting, recall through the pipeline,
// listing and expiry. The rows and their rules live in core/store/memories.
#include "corpus_store/memories.hpp"

#include "py_string.hpp"

#include <unordered_set>

#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "corpus_store/instance_state.hpp"
#include "store/memories.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
using bridge::from_python;
using bridge::to_python;
using bridge::truthy;


// As with the learned-state rows, each call wraps whatever _db the instance holds now.
store::MemoryDb memory_db(nb::handle self) { return store::MemoryDb(connection_of(self)); }

// Runs the write under the database lock and recounts the chunks before letting go of it. A count
// read after the lock is released can be published after a newer one (threads storing at once each
// set their own recount), which left the count short of the rows.
template <class Op, class Changed>
auto write_and_recount(nb::handle self, Op&& op, Changed&& changed) {
    // The lock is taken while the GIL is held, op then runs with the GIL released, and the recount
    // runs once the GIL is back but before the lock drops.
    bridge::PyLockGuard lock(self.attr("_db_lock"));
    auto result = without_gil(op);
    // changed decides from op's result whether a recount is needed. cleanup_expired_memories uses
    // it to skip the recount when nothing was removed.
    if (changed(result)) nb::setattr(self, "_chunk_count", self.attr("_count_chunks_db")());
    return result;
}

template <class Op>
auto write_and_recount(nb::handle self, Op&& op) {
    // This overload recounts after every write, whatever op returns.
    return write_and_recount(self, std::forward<Op>(op), [](const auto&) { return true; });
}

// ---- tokens and tags --------------------------------------------------------------------------

nb::set query_token_set(nb::handle text) {
    nb::object engine = orb();
    nb::object stop = engine.attr("_STOP");
    nb::set out;
    for (nb::handle token : engine.attr("_tokenize")(text)) {
        // Only tokens longer than one character and absent from the pipeline's _STOP are kept:
        // ["a", "cat", "the"], with "the" a stop word, leaves {"cat"}.
        if (nb::len(token) > 1 && !truthy(stop.attr("__contains__")(token))) out.add(token);
    }
    return out;
}

std::set<std::string> token_strings(nb::handle tokens) {
    // Sorted and deduplicated, so the encoding is the same for the same terms in any order.
    std::set<std::string> out;
    for (nb::handle t : tokens) out.insert(nb::cast<std::string>(t));
    return out;
}

nb::set decode_tokens(nb::handle text) {
    nb::set out;
    // A None encoding decodes to an empty set.
    if (text.is_none()) return out;
    for (const auto& t : store::decode_tokens(nb::cast<std::string>(text))) out.add(vexo::py::text(t));
    return out;
}

// The requested tags as the keys they are matched under: a text as itself, anything else by its
// JSON text (so 1 never matches "1").
std::vector<std::string> tag_keys(nb::handle tags) {
    std::vector<std::string> keys;
    if (tags.is_none()) return keys;
    for (nb::handle tag : tags) {
        if (nb::isinstance<nb::str>(tag))
            keys.push_back(nb::cast<std::string>(tag));
        else
            keys.push_back(store::tag_key_of_json(nb::cast<std::string>(json_module().attr("dumps")(tag))));
    }
    return keys;
}

// Stored tags for the caller: the decoded JSON, an empty list when it is not JSON or is null.
nb::object decoded_tags(const sql::Value& stored) {
    nb::object text = to_python(stored);
    if (text.is_none()) return nb::list();
    nb::module_ json = json_module();
    try {
        nb::object value = json.attr("loads")(text);
        return value.is_none() ? nb::object(nb::list()) : value;
    } catch (nb::python_error& e) {
        // Only a JSON decode error or a TypeError, such as stored bytes, becomes an empty list;
        // any other error propagates.
        if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_TypeError)) throw;
        return nb::list();
    }
}

// The keys that a fetched and a recalled memory share, in their order, up to superseded_by.
nb::dict memory_fields(const store::MemoryRow& row) {
    nb::dict out;
    out["memory_id"] = row.memory_id;
    out["text"] = to_python(row.text);
    out["tags"] = decoded_tags(row.tags);
    out["session_id"] = to_python(row.session_id);
    out["source"] = to_python(row.source);
    out["created_at"] = to_python(row.created_at);
    out["updated_at"] = to_python(row.updated_at);
    out["expires_at"] = to_python(row.expires_at);
    out["supersedes"] = to_python(row.supersedes);
    out["superseded_by"] = to_python(row.superseded_by);
    return out;
}

// ---- storing, fetching, deleting --------------------------------------------------------------

nb::object find_superseded(nb::handle self, nb::handle tags, nb::handle token_text, nb::handle memory_id) {
    // With no tags, or empty ones, no supersede lookup is made and None is returned.
    if (tags.is_none() || !truthy(tags)) return nb::none();
    auto keys = tag_keys(tags);
    std::string tokens = token_text.is_none() ? std::string() : nb::cast<std::string>(token_text);
    // A missing memory_id is passed to the core as the empty string.
    std::string own = memory_id.is_none() ? std::string() : nb::cast<std::string>(memory_id);
    auto db = memory_db(self);
    auto found = without_gil([&] { return db.find_superseded(keys, tokens, own); });
    return found ? nb::object(nb::str(found->data(), found->size())) : nb::none();
}

nb::str store_memory(nb::handle self, nb::str text, nb::handle tags, nb::handle session_id, nb::handle source,
                     nb::handle expires_at) {
    std::string body = nb::cast<std::string>(text);
    bool has_tags = !tags.is_none() && truthy(tags);
    store::NewMemory memory;
    // The id is computed from the text alone. Tags, session and source do not feed it.
    memory.id = store::memory_id(body);
    // Missing or empty tags are stored as the JSON text "[]".
    memory.tags_json = has_tags ? nb::cast<std::string>(json_module().attr("dumps")(tags)) : "[]";
    std::string now = timestamp::now_iso_utc();
    // The tokens go through the same filter as _query_token_set, so the supersede lookup and
    // artifact similarity see the same terms.
    memory.query_tokens = store::encode_tokens(token_strings(query_token_set(text)));
    memory.text = body;
    memory.session_id = from_python(session_id, 4);
    memory.source = from_python(source, 5);
    memory.expires_at = from_python(expires_at, 8);
    memory.title = store::memory_title(body);

    nb::str id(memory.id.data(), memory.id.size());
    // The supersede lookup runs before the write, with the new memory's own id passed alongside
    // its tags and tokens.
    nb::object superseded = find_superseded(self, tags, vexo::py::text(memory.query_tokens), id);
    std::optional<std::string> supersedes;
    if (!superseded.is_none()) supersedes = nb::cast<std::string>(superseded);

    auto db = memory_db(self);
    // Every store counts as a change, so the chunk count is recomputed each time.
    write_and_recount(self, [&] {
        db.write(memory, supersedes, now);
        return true;
    });
    // The journal holds the new chunk: a pipeline that takes changes gets it (and any change it
    // missed) by catch-up; another gets the one document.
    if (self.attr("_catch_up_index")().is_none())
        orb().attr("add_to_index")(id, text, "title"_a = vexo::py::text(memory.title));
    return id;
}

nb::object get_memory(nb::handle self, const std::string& memory_id) {
    auto db = memory_db(self);
    auto row = without_gil([&] { return db.get(memory_id); });
    if (!row) return nb::none();
    nb::dict out = memory_fields(*row);
    // recall_count and last_recalled are returned as stored. Unlike recall, fetching does not
    // count as a use.
    out["recall_count"] = to_python(row->recall_count);
    out["last_recalled"] = to_python(row->last_recalled);
    return out;
}

bool is_memory_chunk(nb::handle self, const std::string& doc_id) {
    auto db = memory_db(self);
    return without_gil([&] { return db.is_memory_chunk(doc_id); });
}

bool delete_memory(nb::handle self, const std::string& memory_id) {
    auto db = memory_db(self);
    // The recount and the catch-up both run even when nothing was removed; the return value alone
    // says whether a row went.
    bool removed = write_and_recount(self, [&] { return db.remove(memory_id); });
    self.attr("_catch_up_index")();  // a pipeline that takes changes lets the memory go at once
    return removed;
}

// ---- recall, listing, expiry ------------------------------------------------------------------

store::RecallFilter recall_filter(nb::handle tags, nb::handle session_id, nb::handle include_superseded) {
    store::RecallFilter filter;
    // Empty tags or an empty session mean no filter on them; include_superseded is taken by
    // truthiness.
    if (!tags.is_none() && truthy(tags)) filter.tags = tag_keys(tags);
    if (!session_id.is_none() && truthy(session_id)) filter.session_id = nb::cast<std::string>(session_id);
    filter.include_superseded = truthy(include_superseded);
    return filter;
}

nb::dict recalled_memory(const store::MemoryRow& row, nb::handle score) {
    nb::dict out = memory_fields(row);
    // Reported one above the stored count, matching the count_recall made for this row just
    // before.
    out["recall_count"] = to_python(row.recall_count) + nb::int_(1);
    out["score"] = nb::module_::import_("builtins").attr("round")(score, 4);
    return out;
}

nb::list recall_memories(nb::handle self, nb::handle query, long long limit, nb::handle tags, nb::handle session_id,
                         nb::handle include_superseded) {
    nb::list out;
    // The fetch asks for 3×limit hits, 30 for a limit of 10, because the pipeline's results also
    // hold documents that are not memories, and those are dropped below.
    nb::object hits = orb().attr("retrieve")(query, "top_k"_a = 3 * limit);
    if (!truthy(hits)) return out;
    std::vector<std::string> hit_ids;
    for (nb::handle hit : hits) hit_ids.push_back(nb::cast<std::string>(hit["doc_id"]));
    auto db = memory_db(self);
    // A document the pipeline returns twice is one memory: it is returned and counted once,
    // at its first place.
    std::vector<std::string> kept = without_gil([&] {
        std::vector<std::string> ids;
        std::unordered_set<std::string> seen;
        for (const auto& id : hit_ids)
            if (db.is_memory_chunk(id) && seen.insert(id).second) ids.push_back(id);
        return ids;
    });
    if (kept.empty()) return out;
    std::string now = timestamp::now_iso_utc();
    nb::dict scores;
    // Scores are keyed by doc_id, so a document returned twice keeps its last score.
    for (nb::handle hit : hits) scores[hit["doc_id"]] = hit["score"];

    store::RecallFilter filter = recall_filter(tags, session_id, include_superseded);
    // At most 2×limit memory candidates are read row by row, and a limit of 0 or below leaves
    // none. With a limit of 10: up to 30 hits, 20 candidates, 10 results.
    std::size_t candidates = static_cast<std::size_t>(std::max(0LL, 2 * limit));
    if (kept.size() > candidates) kept.resize(candidates);
    for (const auto& id : kept) {
        auto row = without_gil([&] { return db.get(id); });
        // A row that is gone or fails the filter is skipped without counting a recall.
        if (!row || !store::passes_recall_filter(*row, filter)) continue;
        // Each recall is counted in its own short hold of _db_lock, not one hold for the whole
        // loop.
        under_db_lock(self, [&] { db.count_recall(id, now); });
        out.append(recalled_memory(*row, scores[vexo::py::text(id)]));
        if (static_cast<long long>(nb::len(out)) == limit) break;
    }
    return out;
}

nb::list list_memories(nb::handle self, nb::handle session_id, nb::handle tags, nb::handle limit) {
    // A None or empty session_id reaches the core as the empty string.
    std::string session = !session_id.is_none() && truthy(session_id) ? nb::cast<std::string>(session_id) : "";
    std::vector<std::string> wanted = !tags.is_none() && truthy(tags) ? tag_keys(tags) : std::vector<std::string>{};
    // limit bounds the rows read before the tag filter, so fewer than limit items may come back
    // when tags are given.
    std::int64_t rows_at_most = nb::cast<std::int64_t>(limit);
    auto db = memory_db(self);
    auto rows = without_gil([&] { return db.list(session, rows_at_most); });
    nb::list out;
    for (const auto& row : rows) {
        // A row is kept when it shares at least one tag key with the request.
        if (!wanted.empty() && !store::shares_tag(row.tags, wanted)) continue;
        nb::dict item;
        // List items carry fewer fields than get_memory: no updated_at, expires_at, supersedes or
        // last_recalled.
        item["memory_id"] = to_python(row.memory_id);
        item["text"] = to_python(row.text);
        item["tags"] = decoded_tags(row.tags);
        item["session_id"] = to_python(row.session_id);
        item["source"] = to_python(row.source);
        item["created_at"] = to_python(row.created_at);
        item["superseded_by"] = to_python(row.superseded_by);
        item["recall_count"] = to_python(row.recall_count);
        out.append(item);
    }
    return out;
}

long long cleanup_expired_memories(nb::handle self) {
    // One timestamp decides expiry for every row. The recount and catch-up run only when at least
    // one row was removed.
    std::string now = timestamp::now_iso_utc();
    auto db = memory_db(self);
    long long removed = write_and_recount(self, [&] { return db.remove_expired(now); },
                                          [](long long n) { return n > 0; });
    if (removed > 0) self.attr("_catch_up_index")();
    return removed;
}

}  // namespace

void register_memories(nb::module_& m) {
    nb::handle cls = m.attr("CorpusStore");
    nb::object none = nb::none();
    // source defaults to "agent" rather than None.
    add_method(cls, "store_memory", &store_memory, "text"_a, "tags"_a.none() = none, "session_id"_a.none() = none,
               "source"_a.none() = "agent", "expires_at"_a.none() = none);
    add_method(cls, "get_memory", &get_memory, "memory_id"_a);
    add_method(cls, "delete_memory", &delete_memory, "memory_id"_a);
    add_method(cls, "_is_memory_chunk", &is_memory_chunk, "doc_id"_a);
    add_method(cls, "_find_superseded_memory", &find_superseded, "tags"_a.none(), "token_text"_a.none(),
               "memory_id"_a.none() = none);
    add_method(cls, "recall_memories", &recall_memories, "query"_a.none(), "limit"_a = 10, "tags"_a.none() = none,
               "session_id"_a.none() = none, "include_superseded"_a.none() = false);
    add_method(cls, "list_memories", &list_memories, "session_id"_a.none() = none, "tags"_a.none() = none,
               "limit"_a.none() = 50);
    add_method(cls, "cleanup_expired_memories", &cleanup_expired_memories);

    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    // These are staticmethods on the class, so find_similar and encoded_token_set reach
    // _query_token_set through self, and a rebound attribute is obeyed.
    nb::setattr(cls, "_query_token_set", staticmethod(nb::cpp_function(&query_token_set, nb::name("_query_token_set"), "text"_a.none())));
    nb::setattr(cls, "_encode_tokens", staticmethod(nb::cpp_function(
                                           [](nb::handle tokens) {
                                               std::string s = store::encode_tokens(token_strings(tokens));
                                               return vexo::py::text(s);
                                           },
                                           nb::name("_encode_tokens"), "tokens"_a)));
    // A None encoding gives an empty set rather than an error.
    nb::setattr(cls, "_decode_tokens", staticmethod(nb::cpp_function(&decode_tokens, nb::name("_decode_tokens"), "text"_a.none())));
}

}  // namespace vexo::corpus_store_binding
