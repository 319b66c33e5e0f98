// The BM25 index: vocabulary, postings with term frequencies, per-document token sequences (for the fine-score signals) and the document lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mapped_file.hpp"
#include "engine/packed_tokens.hpp"
#include "engine/text_column.hpp"
#include "engine/string_table.hpp"
#include "spatial/block_router.hpp"
#include "spatial/spatial_index.hpp"
#include "wave/wave_index.hpp"

namespace vexo::engine {

// The stage indexes built for one index, so a query always pairs an index with its own stages.
struct StageStates {
    std::shared_ptr<const wave::State> wave;
    std::shared_ptr<const spatial::State> spatial;
    std::shared_ptr<const routing::State> routing;
};

inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The tf part of BM25 (without IDF) for a term frequency, given the document's length norm.
inline float tf_weight(uint32_t tf, double norm) {
    return static_cast<float>(tf * (kK1 + 1.0) / (tf + norm));
}
// A document's length norm: k1 (1 - b + b length / average length).
inline double length_norm(uint32_t length, double avg_length) {
    return kK1 * (1.0 - kB + kB * (avg_length > 0 ? length / avg_length : 1.0));
}

// One term's postings: 5 bytes a document. The BM25 tf weight is not stored but recomputed from
// the term frequency and the document's length norm, which gives the very same float.
struct Postings {
    static constexpr uint8_t kLargeTf = 255;  // tfs holds this; the frequency is in `large`

    // Both may read a loaded index file until the term's first change.
    common::MappedArray<uint32_t> docs;  // ascending document indices (deleted ones stay until compaction)
    common::MappedArray<uint8_t> tfs;    // term frequency, parallel to docs
    // Frequencies of kLargeTf and more, as (position in docs, frequency), in position order.
    std::vector<std::pair<uint32_t, uint32_t>> large;
    // (tf, length) of the live postings that no other live posting matches in both a tf as high
    // and a length as short. The tf weight grows with tf and falls with length whatever the
    // average length, so the largest weight is always one of these: the exact bound follows from
    // a handful of points after every change of the average, without a pass over the postings.
    std::vector<std::pair<uint32_t, uint32_t>> frontier;
    float max_weight = 0.0f;     // largest live tf weight: the term's score bound for pruning

    std::size_t size() const { return docs.size(); }
    uint32_t tf(std::size_t k) const {
        if (tfs[k] != kLargeTf) return tfs[k];
        auto it = std::lower_bound(large.begin(), large.end(), std::make_pair(static_cast<uint32_t>(k), 0u));
        return it->second;
    }
    void add(uint32_t doc, uint32_t tf, uint32_t length) {
        if (tf >= kLargeTf) large.emplace_back(static_cast<uint32_t>(docs.size()), tf);
        docs.push_back(doc);
        tfs.push_back(static_cast<uint8_t>(std::min<uint32_t>(tf, kLargeTf)));
        add_to_frontier(tf, length);
    }
    void add_to_frontier(uint32_t tf, uint32_t length) {
        for (const auto& [f_tf, f_len] : frontier)
            if (f_tf >= tf && f_len <= length) return;
        std::erase_if(frontier, [&](const auto& f) { return f.first <= tf && f.second >= length; });
        frontier.emplace_back(tf, length);
    }
    bool on_frontier(uint32_t tf, uint32_t length) const {
        return std::find(frontier.begin(), frontier.end(), std::make_pair(tf, length)) != frontier.end();
    }
    // max_weight for the average length: the float a pass over every live posting would find.
    void update_bound(double avg_length) {
        float best = 0.0f;
        for (const auto& [f_tf, f_len] : frontier) best = std::max(best, tf_weight(f_tf, length_norm(f_len, avg_length)));
        max_weight = best;
    }
};

struct DocumentInput {
    std::string_view id, title, text;
};

// A document tokenized into term ids of its own small vocabulary (before it joins an index).
struct TokenizedDocs {
    std::vector<std::string> terms;
    std::vector<uint32_t> tokens;
    std::vector<uint64_t> offsets{0};
    std::vector<uint32_t> title_lengths;
};
// Tokenizes docs (on several threads for many), reading nothing of any index.
TokenizedDocs tokenize_documents(const std::vector<DocumentInput>& docs);

// Changes (under its own lock) and answers queries (under a shared lock). A rebuild makes a new
// Index and swaps it in whole, so a query never sees a half-built index.
//
// After removals and additions every observable result equals a fresh build over the surviving
// documents (in their order) followed by the added ones: removed rows stay in place, flagged, and
// count nowhere (IDF, average length, bounds, candidates); term ids keep their numbers, and
// `term_order` lists the live terms in the order a fresh build would number them.
class Index {
public:
    mutable std::shared_mutex mutex;

    // vocabulary (ids in first-seen order at the last full build, then appended)
    std::vector<std::string> terms;
    StringTable term_id;             // stem -> id, over terms
    std::vector<Postings> postings;  // by term id
    std::vector<uint32_t> live_df;   // live documents holding the term
    // (document << 32 | position) of the term's first occurrence in a live document
    std::vector<uint64_t> first_seen;
    std::vector<uint32_t> term_order;  // live terms by first_seen: a fresh build's numbering
    std::vector<uint32_t> terms_by_stem;  // every term id, ordered by its stem (for the wave's stem lookup)

    // documents, by document index
    std::vector<std::string> ids, titles;
    TextColumn texts;
    std::vector<uint32_t> doc_length;             // tokens of title + text
    std::vector<double> norm;                     // BM25 length norm, from the length and avg_length
    PackedTokens tokens;                          // term ids of title then text, in order
    std::vector<uint32_t> title_lengths;          // leading tokens of a document that are its title
    std::vector<uint8_t> deleted;                 // removed, or replaced by a later document with the same id
    StringTable index_of_id;                      // id -> its live row, over ids
    std::size_t live_docs = 0;
    std::size_t deleted_rows = 0;
    std::vector<uint32_t> live_rows;              // live document indices in order; empty: all rows live
    uint64_t total_length = 0;                    // tokens of the live documents, exactly
    double avg_length = 0.0;                      // total_length / live_docs
    StageStates stages;
    // The stored wave rows match the current frequency map (otherwise a query fingerprints its
    // candidates itself); spatial candidates and routes were built over exactly these documents.
    bool wave_rows_current = true;
    bool stages_current = true;
    uint64_t change_generation = 0;  // counts applied changes

    std::size_t size() const { return ids.size(); }
    double idf(uint32_t term) const {
        double n = static_cast<double>(live_docs);
        double df = static_cast<double>(live_df[term]);
        return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    }
    // Posting k of term's list: its BM25 tf weight.
    float weight(const Postings& p, std::size_t k) const { return tf_weight(p.tf(k), norm[p.docs[k]]); }
    const uint32_t* find_term(std::string_view stem) const {
        return term_id.find(terms, stem);
    }
    // The term's id when a live document holds it.
    const uint32_t* find_live_term(std::string_view stem) const {
        const uint32_t* t = find_term(stem);
        return t && live_df[*t] > 0 ? t : nullptr;
    }
    // A live document's place among the live documents (its index in a fresh build).
    uint32_t live_rank(uint32_t d) const {
        if (live_rows.empty()) return d;
        return static_cast<uint32_t>(std::lower_bound(live_rows.begin(), live_rows.end(), d) - live_rows.begin());
    }
    uint32_t live_row(std::size_t rank) const { return live_rows.empty() ? static_cast<uint32_t>(rank) : live_rows[rank]; }

    // Removes the documents with these ids (unknown ones are ignored), then appends docs (an id
    // already present replaces that document); caller holds the unique lock. Work grows with the
    // change, plus a pass over the small per-document and per-term numbers. False: nothing changed.
    bool apply(const std::vector<std::string_view>& removed, const std::vector<DocumentInput>& docs,
               const TokenizedDocs& tokenized);
    // Recomputes what follows from the counts: average length, norms, bounds, live rows.
    void refresh_statistics();
    // Flags these rows removed (refresh_statistics must follow).
    void apply_removals(const std::vector<uint32_t>& rows);

private:
    struct Change;
    void remove_document(uint32_t d, Change& change);
    void append_document(const DocumentInput& doc, const TokenizedDocs& tokenized, std::size_t k, Change& change);
    void rebuild_frontier(uint32_t term);
    uint64_t next_first_seen(uint32_t term, uint32_t after_doc) const;
    void reorder_terms(std::vector<uint32_t>& moved);
    void add_terms_by_stem(std::vector<uint32_t>& fresh);

public:
    // Sorts every term id by stem into terms_by_stem.
    void sort_terms_by_stem();
};

// Builds a fresh index over docs (tokenizing on several threads for large corpora).
std::unique_ptr<Index> build_index(const std::vector<DocumentInput>& docs);
// A fresh index over the live documents of index, in their order, from its own tokens (no
// tokenizing): what build_index over those documents gives, stages aside.
std::unique_ptr<Index> compact_index(const Index& index);

}  // namespace vexo::engine

namespace vexo::engine {

// Bytes the index holds, part by part (capacities, plus string and hash-node overheads as the
// standard library lays them out), for the memory reports of benchmarks and statistics.
std::vector<std::pair<std::string, std::size_t>> memory_use(const Index& index);

}  // namespace vexo::engine
