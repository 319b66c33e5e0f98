// Remembered queries, knowledge artifacts and file citations on CorpusStore. The rows and the
// similarity rule live in core/store/learned_state; this file converts values and takes the
// store's _db_lock where the store's contract says so.
#include "corpus_store/learned_state.hpp"

#include "py_string.hpp"

#include <map>
#include <set>

#include "common/timestamp.hpp"
#include "corpus_store/instance_state.hpp"
#include "store/learned_state.hpp"
#include "store/memories.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
using bridge::from_python;
using bridge::to_python;

// Each call wraps the instance's current _db in a new LearnedStateDb, so a connection rebound on
// the instance is used from the next call on.
store::LearnedStateDb learned_db(nb::handle self) { return store::LearnedStateDb(connection_of(self)); }

// The hash is taken over the tokens that the pipeline _orb names at this call produces, so two
// queries whose token lists match hash alike even when their raw text differs.
std::string hash_query(nb::handle query) {
    std::vector<std::string> tokens;
    for (nb::handle token : orb().attr("_tokenize")(query)) tokens.push_back(nb::cast<std::string>(token));
    return store::query_hash(tokens);
}

// ---- remembered queries -----------------------------------------------------------------------

void remember(nb::handle self, nb::handle query, nb::handle top_doc_ids, nb::handle confidence) {
    // The hash, the timestamp and the JSON text of the ids are all made with the GIL held; only
    // the database write runs without it.
    std::string hash = hash_query(query);
    std::string now = timestamp::now_iso_utc();
    std::string ids_json = nb::cast<std::string>(json_module().attr("dumps")(top_doc_ids));
    sql::Value query_text = from_python(query, 2), confidence_value = from_python(confidence, 4);
    auto db = learned_db(self);
    without_gil([&] { db.remember(hash, query_text, ids_json, confidence_value, now); });
}

nb::tuple recall(nb::handle self, nb::handle query) {
    std::string hash = hash_query(query);
    auto db = learned_db(self);
    auto found = without_gil([&] { return db.recall(hash); });
    // A query with nothing remembered reads as an empty id list with a hit count of 0.
    if (!found) return nb::make_tuple(nb::list(), 0);
    // The ids come back through json.loads, so they have the types JSON round-trips to: a tuple
    // passed to remember returns as a list.
    return nb::make_tuple(json_module().attr("loads")(found->top_doc_ids_json), found->hit_count);
}

// ---- knowledge artifacts ----------------------------------------------------------------------

std::string corpus_version(nb::handle self) {
    // Only these facts feed the version: each source's name, its chunks and its ingested_at, all
    // as str() text, plus total_chunks.
    std::vector<store::ManifestFacts> facts;
    for (auto [name, entry] : nb::cast<nb::dict>(self.attr("sources")))
        facts.push_back({text_of(name), text_of(entry["chunks"]), text_of(entry["ingested_at"])});
    long long total = nb::cast<long long>(self.attr("total_chunks"));
    return store::corpus_version(std::move(facts), total);
}

std::string encoded_token_set(nb::handle self, nb::handle query) {
    // A std::set keeps each term once and in sorted order, whatever order _query_token_set yields
    // them in.
    std::set<std::string> tokens;
    for (nb::handle t : self.attr("_query_token_set")(query)) tokens.insert(nb::cast<std::string>(t));
    return store::encode_tokens(tokens);
}

void store_artifact(nb::handle self, nb::handle query, nb::handle answer_text, nb::handle sources_cited,
                    nb::handle chunks_processed, nb::handle batches) {
    // The hash, the version and the token set are all computed before the lock is taken; only the
    // row write holds _db_lock.
    store::Artifact row;
    row.query_hash = hash_query(query);
    row.corpus_version = corpus_version(self);
    row.query_tokens = encoded_token_set(self, query);
    row.created_at = timestamp::now_iso_utc();
    row.query_text = from_python(query, 2);
    row.answer_text = from_python(answer_text, 3);
    row.sources_cited = nb::cast<std::string>(json_module().attr("dumps")(sources_cited));
    row.chunks_processed = from_python(chunks_processed, 6);
    row.batches = from_python(batches, 7);
    auto db = learned_db(self);
    under_db_lock(self, [&] { db.store_artifact(row); });
}

nb::dict recalled(const store::Artifact& a, bool stale) {
    nb::dict out;
    out["answer_text"] = to_python(a.answer_text);
    out["sources_cited"] = to_python(a.sources_cited);
    out["corpus_version"] = to_python(a.corpus_version);
    out["chunks_processed"] = to_python(a.chunks_processed);
    out["batches"] = to_python(a.batches);
    // The count is reported one above the stored value, to match the count_artifact_hit that
    // count_hit makes for this same recall: a row read with hit_count 2 is returned as 3.
    out["hit_count"] = to_python(a.hit_count) + nb::int_(1);
    out["created_at"] = to_python(a.created_at);
    out["stale"] = stale;
    return out;
}

// Counts the hit and builds the record; the row may have gone meanwhile, which changes nothing.
nb::dict count_hit(nb::handle self, const store::Artifact& a) {
    // Stale compares the version saved with the artifact against the store's version now. A
    // mismatching artifact is still returned, only flagged.
    bool stale = to_python(a.corpus_version).not_equal(nb::str(corpus_version(self).c_str()));
    std::string now = timestamp::now_iso_utc();
    auto db = learned_db(self);
    under_db_lock(self, [&] { db.count_artifact_hit(a.query_hash, now); });
    return recalled(a, stale);
}

// The weight of every term of the query and of the stored sets that share one with it (no other
// set can score), read from the pipeline's IDF table once: a term it lacks weighs its largest IDF.
std::map<std::string, double> term_weights(const std::set<std::string>& query,
                                           const std::vector<std::set<std::string>>& stored) {
    std::map<std::string, double> weights;
    // A stored set is weighed only when it holds at least one query term.
    auto sharing = [&](const std::set<std::string>& set) {
        for (const auto& t : query)
            if (set.count(t)) return true;
        return false;
    };
    nb::object idf = orb().attr("_idf");
    if (nb::len(idf) == 0) {  // no index: every term weighs 1.0
        for (const auto& t : query) weights[t] = 1.0;
        for (const auto& set : stored)
            if (sharing(set))
                for (const auto& t : set) weights[t] = 1.0;
        return weights;
    }
    // The fallback is the largest IDF in the table, so a term the table lacks weighs as much as
    // its rarest known term.
    double fallback = nb::cast<double>(nb::module_::import_("builtins").attr("max")(idf.attr("values")()));
    nb::object get = idf.attr("get");
    auto weigh = [&](const std::string& term) {
        // Each term is looked up once; a term repeated across sets keeps its first weight.
        if (!weights.count(term)) weights[term] = nb::cast<double>(get(vexo::py::text(term), fallback));
    };
    for (const auto& t : query) weigh(t);
    for (const auto& set : stored)
        if (sharing(set))
            for (const auto& t : set) weigh(t);
    return weights;
}

nb::object find_similar(nb::handle self, nb::handle query, double threshold) {
    std::set<std::string> wanted;
    for (nb::handle t : self.attr("_query_token_set")(query)) wanted.insert(nb::cast<std::string>(t));
    // A query with no usable token returns None before the database is touched, for example one
    // made only of stop words or one-letter tokens.
    if (wanted.empty()) return nb::none();
    auto db = learned_db(self);
    // Rows are read under _db_lock. Scoring runs afterwards with neither the lock nor the GIL
    // held.
    auto rows = under_db_lock(self, [&] { return db.artifacts_with_tokens(); });
    if (rows.empty()) return nb::none();
    std::vector<std::set<std::string>> stored;
    stored.reserve(rows.size());
    // A row whose query_tokens is not text is decoded from an empty string rather than skipped, so
    // stored stays aligned index for index with rows.
    for (const auto& r : rows)
        stored.push_back(store::decode_tokens(std::holds_alternative<std::string>(r.query_tokens)
                                                  ? std::get<std::string>(r.query_tokens)
                                                  : std::string()));
    // Weights are read from Python here, with the GIL held, because most_similar then runs without
    // it and may only read this prebuilt map.
    auto weights = term_weights(wanted, stored);
    auto hit = without_gil([&] {
        // Sets that share no term are skipped before they are weighed, so every lookup is found.
        return store::most_similar(wanted, stored, [&](const std::string& t) { return weights.at(t); }, threshold);
    });
    if (!hit) return nb::none();
    // hit->index points into rows because stored was filled in the same order.
    const store::Artifact& best = rows[hit->index];
    nb::dict out = count_hit(self, best);
    out["similar"] = true;
    // The score is rounded by Python's round to three places: 0.41666 becomes 0.417.
    out["similarity_score"] = nb::module_::import_("builtins").attr("round")(hit->score, 3);
    out["original_query"] = to_python(best.query_text);
    return out;
}

nb::object recall_artifact(nb::handle self, nb::handle query) {
    std::string hash = hash_query(query);
    auto db = learned_db(self);
    auto found = under_db_lock(self, [&] { return db.artifact(hash); });
    // An exact hash match wins. Otherwise the lookup goes through the instance attribute at its
    // default threshold, so a rebound _find_similar_artifact is obeyed.
    if (!found) return self.attr("_find_similar_artifact")(query);
    nb::dict out = count_hit(self, *found);
    out["similar"] = false;
    out["original_query"] = nb::none();
    return out;
}

// ---- file citations ---------------------------------------------------------------------------

// entry.get(key, "") for the columns filled from one key.
sql::Value column(nb::handle entry, const char* key, std::size_t index) {
    return from_python(entry.attr("get")(key, ""), index);
}

// None and falsy values such as "" or 0 both count as unfilled, so the choice falls through to the
// next candidate.
bool filled(nb::handle value) { return !value.is_none() && bridge::truthy(value); }

store::CitationRow citation_row(nb::handle path, nb::handle entry, nb::handle author_short) {
    store::CitationRow row;
    row.source_file = bridge::utf8_of(path);
    nb::object author = entry.attr("get")("author", nb::none());
    nb::object short_label = entry.attr("get")("author_short", nb::none());
    // The order of choice is a filled author_short as given, else one derived from a filled author
    // by the passed function, else the entry's author_short or "".
    nb::object chosen_short = filled(short_label) ? short_label
                              : filled(author)    ? nb::object(author_short(author))
                                                  : entry.attr("get")("author_short", "");
    nb::object journal = entry.attr("get")("journal", nb::none());
    // A missing or empty journal falls back to booktitle, then to "".
    nb::object chosen_journal = filled(journal) ? journal : entry.attr("get")("booktitle", "");
    // There are ten columns, and citation_info later returns only the first nine, with the key
    // column renamed bibtex_key and raw_bibtex left in storage.
    row.columns = {column(entry, "author", 2),  from_python(chosen_short, 3), column(entry, "year", 4),
                   column(entry, "title", 5),   column(entry, "doi", 6),      column(entry, "arxiv_id", 7),
                   from_python(chosen_journal, 8), column(entry, "pages", 9), column(entry, "key", 10),
                   column(entry, "raw_bibtex", 11)};
    return row;
}

void store_citations(nb::handle self, nb::handle citations) {
    // An empty mapping returns before the citations module is imported or the database is touched.
    if (nb::len(citations) == 0) return;
    nb::object author_short = nb::module_::import_("vexo_retrieval.citations").attr("author_short");
    std::vector<store::CitationRow> rows;
    // Iterating citations yields its keys, the file paths; each value is the entry dict for that
    // path.
    for (nb::handle path : citations) rows.push_back(citation_row(path, citations[path], author_short));
    auto db = learned_db(self);
    // All rows are written in one call under a single hold of _db_lock.
    under_db_lock(self, [&] { db.store_citations(rows); });
}

nb::dict citation_info(const store::CitationRow& row) {
    static const char* keys[] = {"author", "author_short", "year", "title", "doi", "arxiv_id", "journal", "pages",
                                 "bibtex_key"};
    nb::dict out;
    for (std::size_t i = 0; i < 9; ++i) out[keys[i]] = to_python(row.columns[i]);
    return out;
}

nb::object get_citation(nb::handle self, const std::string& source_file) {
    auto db = learned_db(self);
    auto row = without_gil([&] { return db.citation(source_file); });
    // A file with no stored citation gives None.
    return row ? nb::object(citation_info(*row)) : nb::none();
}

nb::dict get_citations_batch(nb::handle self, nb::handle source_files) {
    nb::dict out;
    // Empty input returns an empty dict without a database read.
    if (nb::len(source_files) == 0) return out;
    std::vector<std::string> paths;
    for (nb::handle p : source_files) paths.push_back(bridge::utf8_of(p));
    auto db = learned_db(self);
    auto rows = without_gil([&] { return db.citations(paths); });
    // Only files that have a stored row appear as keys; paths without one are absent from the
    // result, not mapped to None.
    for (const auto& row : rows) out[bridge::py_str(row.source_file)] = citation_info(row);
    return out;
}

}  // namespace

void register_learned_state(nb::module_& m) {
    nb::object cls = m.attr("CorpusStore");
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    // Registered as a staticmethod, so it is called with the query alone on either the class or an
    // instance.
    nb::setattr(cls, "_hash_query",
                staticmethod(nb::cpp_function([](nb::handle q) { return hash_query(q); }, nb::name("_hash_query"), "query"_a.none())));
    add_method(cls, "remember", &remember, "query"_a.none(), "top_doc_ids"_a.none(), "confidence"_a.none());
    add_method(cls, "recall", &recall, "query"_a.none());
    add_method(cls, "_corpus_version", &corpus_version);
    add_method(cls, "store_artifact", &store_artifact, "query"_a.none(), "answer_text"_a.none(), "sources_cited"_a.none(),
               "chunks_processed"_a.none(), "batches"_a.none());
    add_method(cls, "recall_artifact", &recall_artifact, "query"_a.none());
    // The default of 0.4 is the threshold recall_artifact gets, since it passes only the query.
    add_method(cls, "_find_similar_artifact", &find_similar, "query"_a.none(), "threshold"_a = 0.4);
    add_method(cls, "_evict_artifacts", [](nb::handle self) {
        auto db = learned_db(self);
        without_gil([&] { db.evict_artifacts(); });
    });
    add_method(cls, "store_citations", &store_citations, "citations"_a.none());
    add_method(cls, "get_citation", &get_citation, "source_file"_a);
    add_method(cls, "get_citations_batch", &get_citations_batch, "source_files"_a.none());
}

}  // namespace vexo::corpus_store_binding
