/*
 * Splits documents into fixed-size blocks of consecutive indices and builds a router for them.
 * Each block gets a fingerprint of its strongest terms, the router gets an inverted index from
 * term to blocks, and each block can get a mean power vector. build assembles these pieces, and
 * publish stamps the result with a generation and stores it as an immutable State behind an atomic
 * shared pointer. Readers take current() and pass the State to route. route scores the blocks,
 * keeps the best through select_documents and appends documents added after the build. A corpus
 * with fewer than min_blocks blocks gets an unindexed State, and route then returns empty.
 */
#include "spatial/block_router.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/text.hpp"

namespace vexo::routing {

namespace {

// The initial state is unindexed at generation 0. A reader that loaded an older State keeps it
// alive for as long as it holds the pointer.
std::atomic<std::shared_ptr<const State>> g_state{std::make_shared<const State>()};
std::atomic<std::uint64_t> g_generation{0};

std::shared_ptr<const State> publish(State state) {
    // The generation rises by one on each publish, so the first build gets 1.
    state.generation = ++g_generation;
    auto published = std::make_shared<const State>(std::move(state));
    g_state.store(published);
    return published;
}

// Blocks are visited in ascending order, and each block holds a term at most once, so every list
// is ascending with no duplicates. Term ids come from term_fingerprints and are below
// postings.size(), which build passes as n_terms.
std::vector<std::vector<int32_t>> invert(const std::vector<BlockTerms>& blocks, std::size_t n_terms) {
    std::vector<std::vector<int32_t>> out(n_terms);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (const auto& [term, value] : blocks[b]) out[static_cast<std::size_t>(term)].push_back(static_cast<int32_t>(b));
    }
    return out;
}

// The stable sort keeps equal weights in their earlier, term-id order. Blocks over the limit end
// up ordered by weight, while shorter blocks stay in term-id order.
void keep_strongest(BlockTerms& entries, std::size_t limit) {
    if (entries.size() <= limit) return;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    entries.resize(limit);
}

}  // namespace

std::shared_ptr<const State> current() { return g_state.load(); }

std::size_t block_count(std::size_t n_docs, std::size_t block_size) {
    // For example, 1000 documents with a block size of 256 give 1255 / 256 = 4 blocks.
    return (n_docs + block_size - 1) / block_size;
}

std::vector<BlockRange> block_ranges(std::size_t n_docs, std::size_t n_blocks, std::size_t block_size) {
    std::vector<BlockRange> out;
    out.reserve(n_blocks);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        std::size_t start = b * block_size;
        // The last block is clipped to n_docs; in the example above it is [768, 1000).
        out.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(std::min(start + block_size, n_docs)));
    }
    return out;
}

std::vector<BlockTerms> term_fingerprints(const CorpusTerms& terms, std::size_t n_blocks, const Config& config) {
    std::vector<BlockTerms> blocks(n_blocks);
    for (std::size_t t = 0; t < terms.postings.size(); ++t) {
        const TermPostings& p = terms.postings[t];
        // A term with no IDF entry is treated as having IDF 0, so it is skipped.
        const double idf = t < terms.idf.size() ? terms.idf[t] : 0.0;
        if (idf <= 0.0) continue;
        // This check guarantees that frequency(i) never reads past the frequency array.
        if (p.frequency_count() < p.docs.size()) {
            throw std::out_of_range("term frequencies of '" + terms.vocabulary->stem(t) +
                                    "' are fewer than its postings");
        }
        const int32_t term = static_cast<int32_t>(t);
        for (std::size_t i = 0; i < p.docs.size(); ++i) {
            // A document index beyond the last block cannot be placed, so it is ignored.
            std::size_t b = p.docs[i] / config.block_size;
            if (b >= n_blocks) continue;
            BlockTerms& block = blocks[b];
            // A term's entries are all written during its own pass, so its entry is the last one.
            if (block.empty() || block.back().first != term) block.emplace_back(term, 0.0);
            // For example, term frequencies 3 and 1 with IDF 2 in one block sum to 8.
            block.back().second += p.frequency(i) * idf;
        }
    }
    for (BlockTerms& block : blocks) keep_strongest(block, config.term_limit);
    return blocks;
}

std::vector<float> block_power_means(const spatial::PointsView<float>& power, std::span<const BlockRange> ranges) {
    // The output is row-major, n_blocks by cols. Sums are accumulated in double, reset for each
    // block, and narrowed only when the mean is stored.
    std::vector<float> out(ranges.size() * power.cols, 0.0f);
    std::vector<double> sum(power.cols);
    for (std::size_t b = 0; b < ranges.size(); ++b) {
        auto [start, end] = ranges[b];
        std::fill(sum.begin(), sum.end(), 0.0);
        for (auto r = start; r < end; ++r) {
            const float* row = power.row(static_cast<std::size_t>(r));
            for (std::size_t c = 0; c < power.cols; ++c) sum[c] += row[c];
        }
        const double n = static_cast<double>(end - start);
        for (std::size_t c = 0; c < power.cols; ++c) out[b * power.cols + c] = static_cast<float>(sum[c] / n);
    }
    return out;
}

std::shared_ptr<const State> build(const CorpusTerms& terms, std::size_t n_docs,
                                   const spatial::PointsView<float>& power, const Config& config) {
    // The previous bin count carries over, so an unindexed rebuild still reports the last known
    // power_bins.
    const std::size_t previous_bins = current()->power_bins;
    State state;
    state.n_docs = n_docs;
    state.power_bins = previous_bins;
    // An unindexed State has no router, so route gives the empty result, meaning every document is
    // visited.
    if (n_docs == 0) return publish(std::move(state));
    state.n_blocks = block_count(n_docs, config.block_size);
    if (state.n_blocks < config.min_blocks) return publish(std::move(state));

    auto router = std::make_shared<Router>();
    router->n_docs = n_docs;
    router->n_blocks = state.n_blocks;
    router->ranges = block_ranges(n_docs, state.n_blocks, config.block_size);
    router->vocabulary = terms.vocabulary;
    router->block_terms = term_fingerprints(terms, state.n_blocks, config);
    // The index is sized by the postings count so that every term id in a fingerprint is a valid
    // index into it.
    router->blocks_of_term = invert(router->block_terms, terms.postings.size());
    // Powers are used only when the data is present and has one row per document. Otherwise the
    // router has none, and power_bins becomes 0 even if an earlier build had powers.
    if (power.data != nullptr && power.rows == n_docs) {
        router->block_powers = std::make_shared<const std::vector<float>>(block_power_means(power, router->ranges));
        router->power_bins = power.cols;
    }
    state.power_bins = router->power_bins;
    state.router = std::move(router);
    state.indexed = true;
    return publish(std::move(state));
}

void add_power_scores(const spatial::PointsView<float>& block_powers, std::span<const float> power_query,
                      std::span<double> scores) {
    double query_sq = 0.0;
    for (float v : power_query) query_sq += static_cast<double>(v) * v;
    const float query_norm = static_cast<float>(std::sqrt(query_sq));
    // A zero or tiny query norm, or a NaN norm (the negated test catches it), adds nothing, and
    // the size check is then skipped as well.
    if (!(query_norm > kNormFloor)) return;
    if (power_query.size() != block_powers.cols) {
        throw std::invalid_argument("power query has " + std::to_string(power_query.size()) +
                                    " values, the block fingerprints " + std::to_string(block_powers.cols));
    }
    for (std::size_t b = 0; b < block_powers.rows; ++b) {
        const float* row = block_powers.row(b);
        double dot = 0.0, sq = 0.0;
        for (std::size_t c = 0; c < block_powers.cols; ++c) {
            dot += static_cast<double>(row[c]) * power_query[c];
            sq += static_cast<double>(row[c]) * row[c];
        }
        const float block_norm = static_cast<float>(std::sqrt(sq));
        float cosine = 0.0f;
        // A block whose norm is below the floor gets a cosine of 0.
        if (block_norm > kNormFloor) cosine = static_cast<float>(dot) / (block_norm * query_norm);
        // The cosine contribution lies between -0.5 and 0.5; for example, a cosine of 0.8 adds
        // 0.4.
        scores[b] += kPowerWeight * static_cast<double>(cosine);
    }
}

std::vector<double> block_scores(const Router& router, std::span<const QueryTerm> terms,
                                 std::optional<std::span<const float>> power_query) {
    std::vector<double> scores(router.n_blocks, 0.0);
    std::unordered_set<int32_t> seen;
    for (const QueryTerm& q : terms) {
        // Term ids of -1 or beyond the index are ignored.
        if (q.term < 0 || static_cast<std::size_t>(q.term) >= router.blocks_of_term.size()) continue;
        // A repeated query term counts once, with its first IDF. For example, terms 5 (1.2), 5
        // (1.2) and 9 (0.7) give 1.9 to a block holding both.
        if (!seen.insert(q.term).second) continue;
        for (int32_t b : router.blocks_of_term[static_cast<std::size_t>(q.term)]) scores[static_cast<std::size_t>(b)] += q.idf;
    }
    if (power_query && router.block_powers) {
        spatial::PointsView<float> powers{router.block_powers->data(), router.n_blocks, router.power_bins};
        add_power_scores(powers, *power_query, scores);
    }
    return scores;
}

std::vector<int32_t> select_documents(std::span<const double> scores, std::span<const BlockRange> ranges,
                                      std::size_t n_docs, std::size_t top_blocks) {
    const std::size_t n_blocks = scores.size();
    const std::size_t k = std::min(top_blocks, n_blocks);
    std::vector<int32_t> docs;
    // When k covers every block, all documents 0..n_docs-1 are returned in order.
    if (k >= n_blocks) {
        docs.resize(n_docs);
        std::iota(docs.begin(), docs.end(), 0);
        return docs;
    }
    // A top_blocks of 0 yields an empty result, which route passes on as "visit every document".
    if (k == 0) return docs;
    std::vector<std::size_t> order(n_blocks);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Higher scores come first, equal scores go to the lower block index, and NaN ranks last. For
    // example, scores [0.2, 1.5, NaN, 1.5] with k = 2 pick blocks 1 and 3.
    auto better = [&](std::size_t a, std::size_t b) {
        const double sa = scores[a], sb = scores[b];
        if (std::isnan(sb) && !std::isnan(sa)) return true;  // NaN scores rank last
        if (std::isnan(sa)) return false;
        return sa != sb ? sa > sb : a < b;
    };
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
    // Sorting the chosen block indices makes the returned documents ascending.
    std::sort(order.begin(), order.end());  // chosen blocks in document order
    for (std::size_t b : order) {
        for (auto i = ranges[b].first; i < ranges[b].second; ++i) docs.push_back(static_cast<int32_t>(i));
    }
    return docs;
}

std::vector<int32_t> route(const State& state, std::span<const QueryTerm> terms,
                           std::optional<std::span<const float>> power_query, std::size_t top_blocks,
                           std::size_t live_docs) {
    if (!state.indexed || !state.router) return {};
    std::vector<double> scores = block_scores(*state.router, terms, power_query);
    std::vector<int32_t> docs = select_documents(scores, state.router->ranges, state.router->n_docs, top_blocks);
    // Appending only to a non-empty route matters because an empty one already means every
    // document. With the default live_docs of 0, nothing is added.
    if (!docs.empty()) {
        for (std::size_t i = state.router->n_docs; i < live_docs; ++i) docs.push_back(static_cast<int32_t>(i));
    }
    return docs;
}

Stats make_stats(const StatsInput& in) {
    Stats s;
    s.indexed = in.indexed;
    // An unindexed input yields only indexed = false, with every other field left at its default.
    if (!in.indexed) return s;
    s.n_docs = in.n_docs;
    s.n_blocks = in.n_blocks;
    s.block_size = in.block_size;
    s.block_ranges = in.block_ranges;
    s.top_blocks = in.top_blocks;
    s.total_terms_stored = in.total_terms_stored;
    s.avg_terms_per_block =
        in.n_blocks ? text::py_round(static_cast<double>(in.total_terms_stored) / in.n_blocks, 1) : 0.0;
    s.has_power_spectra = in.has_power_spectra;
    s.power_bins = in.power_bins;
    // For example, 800 stored terms estimate 64000 bytes, plus the power bytes.
    s.estimated_bytes = kBytesPerStoredTerm * in.total_terms_stored + in.block_power_bytes;
    return s;
}

Stats stats(const State& state, const Config& config, std::size_t top_blocks) {
    StatsInput in;
    in.indexed = state.indexed && state.router;
    in.n_docs = state.n_docs;
    in.n_blocks = state.n_blocks;
    in.block_size = config.block_size;
    in.top_blocks = top_blocks;
    in.power_bins = state.power_bins;
    if (in.indexed) {
        const Router& r = *state.router;
        in.block_ranges = r.ranges;
        // The count is taken after keep_strongest, so it is the number of entries kept.
        for (const BlockTerms& b : r.block_terms) in.total_terms_stored += b.size();
        in.has_power_spectra = r.block_powers != nullptr;
        in.block_power_bytes = r.block_powers ? r.block_powers->size() * sizeof(float) : 0;
    }
    return make_stats(in);
}

}  // namespace vexo::routing
