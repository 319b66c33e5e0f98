#include "fusion/anchor_index.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <numeric>
#include <stdexcept>


namespace vexo::fusion {

Point stem_position(std::string_view stem, double idf) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stem.data(), stem.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    // The coordinates are single precision before the spread multiplies them, and so is the product.
    const float spread = static_cast<float>(std::sqrt(std::max(idf, 0.0) + 1.0));
    Point p;
    for (int i = 0; i < 3; ++i) p[i] = static_cast<float>(digest[i] / 255.0) * spread;
    return p;
}

float idf_weight(double idf) {
    if (!std::isfinite(idf)) return 1.0f;  // as for a stem the table lacks
    return std::max(static_cast<float>(idf), kMinWeight);
}

AnchorSelector::AnchorSelector(std::vector<QualifiedStem> stems, std::size_t anchors_per_doc)
    : stems_(std::move(stems)), per_doc_(anchors_per_doc) {
    ids_.reserve(stems_.size());
    for (std::size_t i = 0; i < stems_.size(); ++i) ids_.emplace(stems_[i].stem, static_cast<uint32_t>(i));
}

long long AnchorSelector::id_of(std::string_view stem) const {
    auto it = ids_.find(stem);
    return it == ids_.end() ? -1 : static_cast<long long>(it->second);
}

void AnchorSelector::select(std::span<const uint32_t> doc_stems, std::vector<uint8_t>& seen,
                            std::vector<uint32_t>& out) const {
    out.clear();
    for (uint32_t s : doc_stems) {
        if (seen[s]) continue;
        seen[s] = 1;
        out.push_back(s);
    }
    for (uint32_t s : out) seen[s] = 0;
    std::stable_sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return stems_[a].idf > stems_[b].idf; });
    if (out.size() > per_doc_) out.resize(per_doc_);
}

AnchorIndex AnchorSelector::assemble(const std::vector<std::vector<uint32_t>>& selected, std::size_t n_docs) const {
    AnchorIndex index;
    index.n_docs = n_docs;
    std::size_t total = 0;
    for (const auto& doc : selected) total += doc.size();
    index.positions.reserve(total * 3);
    index.doc_idx.reserve(total);
    index.weights.reserve(total);
    index.stem_of.reserve(total);
    // Positions are computed once per stem that gets an anchor, with its own IDF.
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> compact(stems_.size(), kNone);
    index.doc_offsets.reserve(selected.size() + 1);
    for (std::size_t d = 0; d < selected.size(); ++d) {
        for (uint32_t s : selected[d]) {
            if (compact[s] == kNone) {
                compact[s] = static_cast<uint32_t>(index.stem_weights.size());
                const Point p = stem_position(stems_[s].stem, stems_[s].idf);
                index.stem_x.push_back(p[0]);
                index.stem_y.push_back(p[1]);
                index.stem_z.push_back(p[2]);
                index.stem_weights.push_back(idf_weight(stems_[s].idf));
                index.max_coordinate = std::max({index.max_coordinate, p[0], p[1], p[2]});
            }
            const uint32_t c = compact[s];
            index.positions.insert(index.positions.end(), {index.stem_x[c], index.stem_y[c], index.stem_z[c]});
            index.doc_idx.push_back(static_cast<int32_t>(d));
            index.weights.push_back(index.stem_weights[c]);
            index.stem_of.push_back(c);
        }
        index.doc_offsets.push_back(index.doc_idx.size());
    }
    return index;
}

namespace {

// exp(x) for x in [-87, 0] in single precision, eight lanes at a time: Cody-Waite reduction and
// a degree-6 polynomial, within about 2 units in the last place of std::exp. The library's expf
// is a call per element and was the query's largest cost.
constexpr float kLog2e = 1.44269504088896341f, kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                               4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
constexpr float kMinExpArg = -87.0f;  // exp stays a normal float above it

inline float stem_proximity(float dx, float dy, float dz, float decay) {
    return std::exp(-std::sqrt(dx * dx + dy * dy + dz * dz) * decay);
}

// per_stem[s] += weight[s] x qw x exp(-distance x decay), exact library exp.
void add_stem_proximity_scalar(const AnchorIndex& index, std::size_t begin, const QueryPoint& q, float decay,
                               double* per_stem) {
    for (std::size_t s = begin; s < index.stem_weights.size(); ++s) {
        const float c = index.stem_weights[s] * q.weight *
                        stem_proximity(index.stem_x[s] - q.position[0], index.stem_y[s] - q.position[1],
                                       index.stem_z[s] - q.position[2], decay);
        per_stem[s] += static_cast<double>(c);
    }
}

#define VEXO_AVX2_FMA __attribute__((target("avx2,fma")))

// The same for whole blocks of eight stems, with the polynomial exp; returns where the blocks end.
VEXO_AVX2_FMA std::size_t add_stem_proximity_avx2(const AnchorIndex& index, const QueryPoint& q, float decay,
                                                  double* per_stem) {
    const std::size_t n = index.stem_weights.size() / 8 * 8;
    const __m256 qx = _mm256_set1_ps(q.position[0]), qy = _mm256_set1_ps(q.position[1]),
                 qz = _mm256_set1_ps(q.position[2]), qw = _mm256_set1_ps(q.weight),
                 neg_decay = _mm256_set1_ps(-decay), log2e = _mm256_set1_ps(kLog2e), half = _mm256_set1_ps(0.5f),
                 ln2_hi = _mm256_set1_ps(kLn2Hi), ln2_lo = _mm256_set1_ps(kLn2Lo), one = _mm256_set1_ps(1.0f);
    for (std::size_t s = 0; s < n; s += 8) {
        const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(&index.stem_x[s]), qx);
        const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(&index.stem_y[s]), qy);
        const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(&index.stem_z[s]), qz);
        const __m256 d2 = _mm256_fmadd_ps(dx, dx, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dz, dz)));
        const __m256 x = _mm256_mul_ps(_mm256_sqrt_ps(d2), neg_decay);
        const __m256i k = _mm256_cvttps_epi32(_mm256_fmsub_ps(x, log2e, half));
        const __m256 fk = _mm256_cvtepi32_ps(k);
        const __m256 r = _mm256_fnmadd_ps(fk, ln2_lo, _mm256_fnmadd_ps(fk, ln2_hi, x));
        __m256 y = _mm256_set1_ps(kExpPoly[0]);
        for (int i = 1; i < 6; ++i) y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kExpPoly[i]));
        y = _mm256_add_ps(_mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r), one);
        const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
        const __m256 c = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(&index.stem_weights[s]), qw), _mm256_mul_ps(y, scale));
        double* out = per_stem + s;
        _mm256_storeu_pd(out, _mm256_add_pd(_mm256_loadu_pd(out), _mm256_cvtps_pd(_mm256_castps256_ps128(c))));
        _mm256_storeu_pd(out + 4, _mm256_add_pd(_mm256_loadu_pd(out + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(c, 1))));
    }
    return n;
}

bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

inline float proximity(const float* anchor, const std::array<float, 3>& q, float decay) {
    return stem_proximity(anchor[0] - q[0], anchor[1] - q[1], anchor[2] - q[2], decay);
}

void check_bounds(const int32_t* doc_idx, std::size_t n, std::size_t n_docs) {
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t d = doc_idx[i];
        if (d < 0 || static_cast<std::size_t>(d) >= n_docs)
            throw std::out_of_range("anchor " + std::to_string(i) + " names document " + std::to_string(d) +
                                    ", outside the " + std::to_string(n_docs) + " documents of the index");
    }
}

}  // namespace

std::vector<double> accumulate(const AnchorArrays& anchors, std::span<const QueryPoint> query, std::size_t n_docs,
                               float decay) {
    check_bounds(anchors.doc_idx, anchors.n, n_docs);
    std::vector<double> scores(n_docs, 0.0);
    for (const QueryPoint& q : query) {
        for (std::size_t i = 0; i < anchors.n; ++i) {
            const float c = anchors.weights[i] * q.weight * proximity(anchors.positions + 3 * i, q.position, decay);
            scores[static_cast<std::size_t>(anchors.doc_idx[i])] += c;
        }
    }
    return scores;
}

std::vector<double> accumulate(const AnchorIndex& index, std::span<const QueryPoint> query, std::size_t n_docs,
                               float decay) {
    // A build's anchors ascend by document, so its first and last anchor bound them all.
    if (index.size() && (index.doc_idx.front() < 0 || static_cast<std::size_t>(index.doc_idx.back()) >= n_docs))
        check_bounds(index.doc_idx.data(), index.size(), n_docs);
    // Each distinct stem's summed proximity to the query (every anchor of a stem shares it) ...
    const std::size_t stems = index.stem_weights.size();
    std::vector<double> per_stem(stems, 0.0);
    // One thread: a query is about a millisecond of streaming work, and a server answers many
    // at once; starting threads per query measured slower under load. The vector form serves
    // when every exponent lies in [-87, 0]: coordinates are never negative, so no distance
    // exceeds sqrt(3) times the largest coordinate of a stem or of the query.
    for (const QueryPoint& q : query) {
        const float largest = std::max({index.max_coordinate, q.position[0], q.position[1], q.position[2]});
        const bool in_range = decay >= 0.0f && std::sqrt(3.0f) * largest * decay <= -kMinExpArg &&
                              std::min({q.position[0], q.position[1], q.position[2]}) >= 0.0f;
        const std::size_t done = in_range && has_avx2_fma() ? add_stem_proximity_avx2(index, q, decay, per_stem.data()) : 0;
        add_stem_proximity_scalar(index, done, q, decay, per_stem.data());
    }
    // ... then each document's sum over its anchors, in anchor order.
    std::vector<double> scores(n_docs, 0.0);
    const std::size_t built_docs = index.doc_offsets.size() - 1;
    for (std::size_t d = 0; d < built_docs; ++d) {
        double sum = 0.0;
        for (uint64_t i = index.doc_offsets[d]; i < index.doc_offsets[d + 1]; ++i) sum += per_stem[index.stem_of[i]];
        scores[d] = sum;
    }
    return scores;
}

std::vector<std::pair<int32_t, double>> select_documents(const std::vector<double>& scores, long long top_k) {
    std::vector<std::pair<int32_t, double>> out;
    if (top_k <= 0) return out;
    const std::size_t n = scores.size();
    if (static_cast<unsigned long long>(top_k) >= n) {
        for (std::size_t d = 0; d < n; ++d)
            if (scores[d] != 0.0) out.emplace_back(static_cast<int32_t>(d), scores[d]);
        return out;
    }
    // Best score first, ties by document index: a strict total order. Only positive scores can
    // be kept at all, so the others are left out before the selection.
    auto better = [&](int32_t a, int32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
    const auto k = static_cast<std::size_t>(top_k);
    auto keep_best = [&](std::vector<int32_t>& docs) {
        if (docs.size() > k) {
            std::nth_element(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(k - 1), docs.end(), better);
            docs.resize(k);
        }
    };
    std::vector<int32_t> finalists;
    for (std::size_t d = 0; d < n; ++d)
        if (scores[d] > 0.0) finalists.push_back(static_cast<int32_t>(d));  // NaN and non-positive never qualify
    keep_best(finalists);
    std::sort(finalists.begin(), finalists.end(), better);
    for (int32_t d : finalists) out.emplace_back(d, scores[d]);
    return out;
}

}  // namespace vexo::fusion
