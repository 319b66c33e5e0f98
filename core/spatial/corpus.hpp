// What the retrieval pipeline hands to the spatial index and the block router: its vocabulary,
// postings and IDF per term id, and per query its stems as term ids with their IDF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo::spatial {

// Stems by term id. Built once per pipeline build and shared by both stages.
class Vocabulary {
public:
    explicit Vocabulary(std::vector<std::string> stems);
    Vocabulary(const Vocabulary&) = delete;  // the map views the stems it owns
    Vocabulary& operator=(const Vocabulary&) = delete;
    std::size_t size() const { return stems_.size(); }
    const std::string& stem(std::size_t term) const { return stems_[term]; }
    int32_t find(std::string_view stem) const;  // -1 when unknown

private:
    std::vector<std::string> stems_;
    std::unordered_map<std::string_view, int32_t> id_of_;
};

// One term's postings: ascending document indices (as the pipeline keeps them) and their term
// frequencies, as counts (`tf`) or as real numbers (`tf_real`, read when `tf` is empty).
struct TermPostings {
    std::span<const uint32_t> docs;
    std::span<const uint32_t> tf;
    std::span<const float> tf_real;
    double frequency(std::size_t i) const { return tf.empty() ? static_cast<double>(tf_real[i]) : tf[i]; }
    std::size_t frequency_count() const { return tf.empty() ? tf_real.size() : tf.size(); }
};

// The pipeline's postings, term id by term id, in its own order.
struct CorpusTerms {
    std::shared_ptr<const Vocabulary> vocabulary;  // term id -> stem
    std::span<const TermPostings> postings;        // term id -> postings
    std::span<const double> idf;                   // term id -> IDF
};

// One query stem: its term id (-1 when the vocabulary lacks it) and the IDF the caller gives it.
struct QueryTerm {
    int32_t term = -1;
    double idf = 0.0;
};

}  // namespace vexo::spatial
