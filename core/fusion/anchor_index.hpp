// The fusion anchor index: every document's rarest stems placed as points in 3-D (coordinates
// from the stem's MD5 digest, spread by its IDF), scored against a query's stems by proximity.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::fusion {

using Point = std::array<float, 3>;

// MD5 bytes 0..2 of the UTF-8 stem over 255, times sqrt(idf + 1). A negative IDF counts as 0, so
// the square root is always defined.
Point stem_position(std::string_view stem, double idf);

// An IDF as a proximity weight: never zero, negative or non-finite, so that every anchor and
// every accumulated score stays finite and positive whatever IDF form the pipeline uses (one
// form gives a stem found in every document an IDF at or below zero).
inline constexpr float kMinWeight = 1e-6f;
float idf_weight(double idf);

struct QualifiedStem {
    std::string stem;
    double idf = 0.0;
};

// Whether an IDF makes its stem an anchor candidate: at least min_idf, and finite.
inline bool qualifies(double idf, double min_idf) { return idf >= min_idf && idf < HUGE_VAL; }

// One build's anchors: parallel arrays grouped by document (fusion document index order), within
// a document by descending IDF. Anchors of one stem share its position and weight, so the search
// scores each distinct stem once (stem_of) and adds the result to every document holding it.
struct AnchorIndex {
    std::vector<float> positions;   // 3 per anchor
    std::vector<int32_t> doc_idx;   // per anchor
    std::vector<float> weights;     // per anchor: the stem's IDF as a weight
    std::vector<uint32_t> stem_of;  // per anchor: index into the stem columns below
    std::vector<uint64_t> doc_offsets{0};  // document d's anchors are [doc_offsets[d], doc_offsets[d + 1])
    // Per distinct anchor stem, as separate columns so the proximity loop streams through them.
    std::vector<float> stem_x, stem_y, stem_z;
    std::vector<float> stem_weights;
    float max_coordinate = 0.0f;  // of any stem (coordinates are never negative)
    std::size_t n_docs = 0;

    std::size_t size() const { return doc_idx.size(); }
};

// Chooses each document's anchors among the qualified stems (ids into the list it was given).
class AnchorSelector {
public:
    AnchorSelector(std::vector<QualifiedStem> stems, std::size_t anchors_per_doc);

    // The document's anchors: its distinct qualified stems (doc_stems in text order, repeats
    // allowed), highest IDF first, equal IDFs in order of first occurrence, at most
    // anchors_per_doc of them. `seen` is scratch space of one byte per qualified stem, all zero
    // on entry and on return.
    void select(std::span<const uint32_t> doc_stems, std::vector<uint8_t>& seen, std::vector<uint32_t>& out) const;

    // The arrays of a build over n_docs documents, from each document's selection.
    AnchorIndex assemble(const std::vector<std::vector<uint32_t>>& selected, std::size_t n_docs) const;

    const std::vector<QualifiedStem>& stems() const { return stems_; }
    // The qualified stem's id, or -1 for a stem that does not qualify.
    long long id_of(std::string_view stem) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<QualifiedStem> stems_;
    std::size_t per_doc_;
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

// A query stem: its position and weight (both from its IDF).
struct QueryPoint {
    Point position;
    float weight;
};

// Anchor arrays as a caller holds them (possibly its own, not a build's).
struct AnchorArrays {
    const float* positions = nullptr;  // n x 3, row-major
    const int32_t* doc_idx = nullptr;
    const float* weights = nullptr;
    std::size_t n = 0;
};

// Accumulated proximity score per fusion document index (n_docs of them): for every query point
// and anchor, anchor weight x query weight x exp(-distance x decay) in single precision, summed
// per document in double. Throws std::out_of_range, before writing anything, when an anchor's
// document index is negative or not below n_docs (arrays of an earlier, larger build).
std::vector<double> accumulate(const AnchorArrays& anchors, std::span<const QueryPoint> query, std::size_t n_docs,
                               float decay);
// The same over a build's own index, scoring each distinct stem once; the same bounds check.
std::vector<double> accumulate(const AnchorIndex& index, std::span<const QueryPoint> query, std::size_t n_docs,
                               float decay);

// The documents a query keeps: with top_k >= the document count, every nonzero score in
// ascending document order; otherwise the top_k best (ties at the boundary in any order), best
// first, positive scores only. top_k <= 0 keeps nothing.
std::vector<std::pair<int32_t, double>> select_documents(const std::vector<double>& scores, long long top_k);

}  // namespace vexo::fusion
