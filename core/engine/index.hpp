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

#include "engine/packed_tokens.hpp"
#include "engine/term_table.hpp"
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

    std::vector<uint32_t> docs;  // ascending document indices
    std::vector<uint8_t> tfs;    // term frequency, parallel to docs
    // Frequencies of kLargeTf and more, as (position in docs, frequency), in position order.
    std::vector<std::pair<uint32_t, uint32_t>> large;
    float max_weight = 0.0f;     // largest tf weight: the term's score bound for pruning

    std::size_t size() const { return docs.size(); }
    uint32_t tf(std::size_t k) const {
        if (tfs[k] != kLargeTf) return tfs[k];
        auto it = std::lower_bound(large.begin(), large.end(), std::make_pair(static_cast<uint32_t>(k), 0u));
        return it->second;
    }
    void add(uint32_t doc, uint32_t tf, float weight) {
        if (tf >= kLargeTf) large.emplace_back(static_cast<uint32_t>(docs.size()), tf);
        docs.push_back(doc);
        tfs.push_back(static_cast<uint8_t>(std::min<uint32_t>(tf, kLargeTf)));
        if (weight > max_weight) max_weight = weight;
    }
};

struct DocumentInput {
    std::string_view id, title, text;
};

// Appends (under its own lock) and answers queries (under a shared lock). A rebuild makes a
// new Index and swaps it in whole, so a query never sees a half-built index.
class Index {
public:
    mutable std::shared_mutex mutex;

    // vocabulary in first-seen order
    std::vector<std::string> terms;
    TermTable term_id;               // stem -> id, over terms
    std::vector<Postings> postings;  // by term id

    // documents, by document index
    std::vector<std::string> ids, titles, texts;
    std::vector<uint32_t> doc_length;             // tokens of title + text
    std::vector<double> norm;                     // BM25 length norm, from the length and avg_length
    PackedTokens tokens;                          // term ids of title then text, in order
    std::vector<uint32_t> title_lengths;          // leading tokens of a document that are its title
    std::vector<uint8_t> deleted;                 // replaced by a later document with the same id
    std::unordered_map<std::string, uint32_t, TransparentHash, std::equal_to<>> index_of_id;
    std::size_t live_docs = 0;
    double avg_length = 0.0;                      // fixed at the last full build (weights use it)
    StageStates stages;

    std::size_t size() const { return ids.size(); }
    double idf(uint32_t term) const {
        double n = static_cast<double>(live_docs);
        double df = static_cast<double>(postings[term].docs.size());
        return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    }
    // Posting k of term's list: its BM25 tf weight.
    float weight(const Postings& p, std::size_t k) const { return tf_weight(p.tf(k), norm[p.docs[k]]); }
    const uint32_t* find_term(std::string_view stem) const {
        return term_id.find(terms, stem);
    }

    // Appends one document; caller holds the unique lock.
    void append(std::string_view id, std::string_view title, std::string_view text);
};

// Builds a fresh index over docs (tokenizing on several threads for large corpora).
std::unique_ptr<Index> build_index(const std::vector<DocumentInput>& docs);

}  // namespace vexo::engine

namespace vexo::engine {

// Bytes the index holds, part by part (capacities, plus string and hash-node overheads as the
// standard library lays them out), for the memory reports of benchmarks and statistics.
std::vector<std::pair<std::string, std::size_t>> memory_use(const Index& index);

}  // namespace vexo::engine
