#include "fusion/anchor_index.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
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
    for (std::size_t d = 0; d < selected.size(); ++d) {
        for (uint32_t s : selected[d]) {
            if (compact[s] == kNone) {
                compact[s] = static_cast<uint32_t>(index.stem_positions.size());
                index.stem_positions.push_back(stem_position(stems_[s].stem, stems_[s].idf));
                index.stem_weights.push_back(idf_weight(stems_[s].idf));
            }
            const uint32_t c = compact[s];
            const Point& p = index.stem_positions[c];
            index.positions.insert(index.positions.end(), p.begin(), p.end());
            index.doc_idx.push_back(static_cast<int32_t>(d));
            index.weights.push_back(index.stem_weights[c]);
            index.stem_of.push_back(c);
        }
    }
    return index;
}

namespace {

inline float proximity(const float* anchor, const Point& q, float decay) {
    const float dx = anchor[0] - q[0], dy = anchor[1] - q[1], dz = anchor[2] - q[2];
    return std::exp(-std::sqrt(dx * dx + dy * dy + dz * dz) * decay);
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
    const std::size_t stems = index.stem_positions.size();
    std::vector<double> per_stem(stems, 0.0);
    for (const QueryPoint& q : query) {
        for (std::size_t s = 0; s < stems; ++s) {
            const float c = index.stem_weights[s] * q.weight * proximity(index.stem_positions[s].data(), q.position, decay);
            per_stem[s] += c;
        }
    }
    std::vector<double> scores(n_docs, 0.0);
    for (std::size_t i = 0; i < index.size(); ++i) scores[static_cast<std::size_t>(index.doc_idx[i])] += per_stem[index.stem_of[i]];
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
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // NaN (from a caller's own arrays) ranks last, so the ordering stays a strict weak order.
    auto key = [&](int32_t d) { return std::isnan(scores[d]) ? -std::numeric_limits<double>::infinity() : scores[d]; };
    auto better = [&](int32_t a, int32_t b) { return key(a) > key(b) || (key(a) == key(b) && a < b); };
    const auto k = static_cast<std::size_t>(top_k);
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), better);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), better);
    for (std::size_t i = 0; i < k; ++i)
        if (scores[order[i]] > 0.0) out.emplace_back(order[i], scores[order[i]]);
    return out;
}

}  // namespace vexo::fusion
