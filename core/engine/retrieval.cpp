#include "engine/retrieval.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/text.hpp"
#include "engine/stages.hpp"
#include "engine/tokenizer.hpp"

namespace vexo::engine {

namespace {

// Fine-score signals rerank this many BM25 candidates (or top_k when larger); deeper reranking
// bought nothing on CISI and costs a scan of every extra candidate.
constexpr std::size_t kRerankDepth = 30;
// Spatial neighbours that may join the reranked pool.
constexpr std::size_t kSpatialCandidates = 10;
// The wave's weight relative to the best BM25 score. On CISI every weight from 0.005 up lowered
// nDCG@10 (bench/bench_quality.py), so the spectral score only breaks near-ties.
constexpr double kWaveShare = 0.002;
// Query terms beyond this many distinct stems are scored by BM25 but ignored by the signals.
constexpr std::size_t kMaxSignalTerms = 64;

struct QueryTerm {
    uint32_t term;
    double idf;
    double weight;  // idf scaled by the query term frequency
};

struct ParsedQuery {
    std::vector<std::string> words;          // lower-cased kept words, in order
    std::vector<QueryTerm> terms;            // distinct known stems, in first-seen order
    std::vector<int> sequence;               // per word: index into terms, or -1
    std::vector<std::pair<int, int>> pairs;  // adjacent query terms (by index into terms)
    std::vector<uint32_t> compounds;         // stems of two adjacent words written as one
    double idf_sum = 0.0;
};

ParsedQuery parse_query(const Index& index, std::string_view query) {
    ParsedQuery q;
    Tokenizer& tok = thread_tokenizer();
    std::vector<uint32_t> counts;
    tok.for_each_word(query, [&](std::string_view w) { q.words.emplace_back(w); });
    for (const std::string& w : q.words) {
        const uint32_t* id = index.find_live_term(tok.stem(w));
        int slot = -1;
        if (id) {
            auto it = std::find_if(q.terms.begin(), q.terms.end(), [&](const QueryTerm& t) { return t.term == *id; });
            if (it == q.terms.end()) {
                q.terms.push_back({*id, index.idf(*id), 0.0});
                counts.push_back(0);
                it = q.terms.end() - 1;
            }
            slot = static_cast<int>(it - q.terms.begin());
            ++counts[slot];
        }
        q.sequence.push_back(slot);
    }
    for (std::size_t i = 0; i < q.terms.size(); ++i) {
        q.terms[i].weight = q.terms[i].idf * counts[i];
        if (i < kMaxSignalTerms) q.idf_sum += q.terms[i].idf;
    }
    for (std::size_t i = 0; i + 1 < q.words.size(); ++i) {
        int a = q.sequence[i], b = q.sequence[i + 1];
        if (a >= 0 && b >= 0 && a != b && a < static_cast<int>(kMaxSignalTerms) && b < static_cast<int>(kMaxSignalTerms) &&
            std::find(q.pairs.begin(), q.pairs.end(), std::make_pair(a, b)) == q.pairs.end())
            q.pairs.emplace_back(a, b);
        const uint32_t* joined = index.find_live_term(tok.stem(q.words[i] + q.words[i + 1]));
        if (joined && q.compounds.size() < 64 &&
            std::find(q.compounds.begin(), q.compounds.end(), *joined) == q.compounds.end())
            q.compounds.push_back(*joined);
    }
    return q;
}

// Per-thread scratch space, sized to the index.
struct Scratch {
    std::vector<float> score;
    std::vector<uint32_t> stamp;
    uint32_t epoch = 0;
    std::vector<uint32_t> touched;
    std::vector<std::pair<float, uint32_t>> ranked;  // (score, document index)
    std::vector<uint8_t> allowed;
    std::vector<int16_t> mark;  // term id -> 1 + query term index, or -(1 + compound index)
    std::vector<uint64_t> marked_bits;  // term ids with a mark: a cache-friendly first test

    void prepare(const Index& index) {
        if (score.size() < index.size()) {
            score.resize(index.size());
            stamp.resize(index.size(), 0);
        }
        if (mark.size() < index.terms.size()) mark.resize(index.terms.size(), 0);
        if (marked_bits.size() * 64 < index.terms.size()) marked_bits.resize(index.terms.size() / 64 + 1, 0);
        if (++epoch == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            epoch = 1;
        }
        touched.clear();
    }
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

void score_bm25(const Index& index, const ParsedQuery& q, Scratch& s) {
    for (const QueryTerm& qt : q.terms) {
        const Postings& p = index.postings[qt.term];
        const float w = static_cast<float>(qt.weight);
        const std::size_t n = p.docs.size();
        for (std::size_t k = 0; k < n; ++k) {
            uint32_t d = p.docs[k];
            if (s.stamp[d] != s.epoch) {
                s.stamp[d] = s.epoch;
                s.score[d] = 0.0f;
                s.touched.push_back(d);
            }
            s.score[d] += w * index.weight(p, k);
        }
    }
}

// A candidate as (score, document index); ranking order everywhere is best score first, then
// the lower document index.
using Scored = std::pair<float, uint32_t>;

bool ranks_before(const Scored& a, const Scored& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

bool hit_ranks_before(const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.doc < b.doc;
}

// Sorts the candidates into ranking order and makes them hits.
std::vector<Hit> ranked_hits(std::vector<Scored>& scored) {
    std::sort(scored.begin(), scored.end(), ranks_before);
    std::vector<Hit> hits;
    hits.reserve(scored.size());
    for (auto [score, d] : scored) hits.push_back(Hit{d, score, score});
    return hits;
}

// Document-at-a-time BM25 with MaxScore pruning: terms are ordered by their score bound, and
// once the depth-th best score exceeds what the weakest terms could add together, documents
// holding only those terms are never visited. Exact: the same top documents as scoring all.
constexpr std::size_t kMaxScoreTerms = 12;
constexpr std::size_t kNormAhead = 12;

// The first position at or after pos whose document is at least d, found by doubling steps from
// pos: probes move forward by small steps, and a binary search over the whole rest of a long
// list touched a cold cache line at every step.
std::size_t gallop(const uint32_t* docs, std::size_t n, std::size_t pos, uint32_t d) {
    std::size_t lo = pos, step = 1, hi = pos + 1;
    while (hi < n && docs[hi] < d) {
        lo = hi;
        step *= 2;
        hi = pos + step;
    }
    hi = std::min(hi, n);
    return static_cast<std::size_t>(std::lower_bound(docs + lo, docs + hi, d) - docs);
}

// A cursor keeps its list's arrays and current document at hand: the loops below run once
// per posting visited, and chasing the postings object each time cost a third of their time.
struct Cursor {
    const uint32_t* docs;
    const uint8_t* tfs;
    const Postings* postings;
    std::size_t size, pos;
    uint32_t doc;  // the document at pos, UINT32_MAX past the end
    float weight, bound;
    void move_to(std::size_t p) {
        pos = p;
        doc = pos < size ? docs[pos] : UINT32_MAX;
    }
    float term_score(const double* norm) const {
        const uint32_t tf = tfs[pos] == Postings::kLargeTf ? postings->tf(pos) : tfs[pos];
        return weight * tf_weight(tf, norm[doc]);
    }
};

// Term-at-a-time scoring of documents in windows, while every list is essential: each list adds
// its terms of the window, in list order, into the window's accumulators; the documents touched
// are then offered in document order. Returns the document from which the merge must go on (the
// one after the document whose offer made a list non-essential), or UINT32_MAX when every list
// is done. Cursors are left anywhere at or before that document.
constexpr uint32_t kWindow = 4096;

template <class Offer>
uint32_t score_windows(std::vector<Cursor>& cursors, const double* norm, Offer& offer, const std::size_t& first_essential) {
    thread_local std::vector<float> acc(kWindow);
    thread_local std::vector<uint64_t> touched(kWindow / 64);
    std::vector<std::size_t> window_start(cursors.size());
    for (;;) {
        uint32_t lo = UINT32_MAX;
        for (const Cursor& c : cursors) lo = std::min(lo, c.doc);
        if (lo == UINT32_MAX) return UINT32_MAX;
        const uint32_t hi = lo > UINT32_MAX - kWindow ? UINT32_MAX : lo + kWindow;
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            Cursor& c = cursors[i];
            window_start[i] = c.pos;
            std::size_t k = c.pos;
            for (; k < c.size && c.docs[k] < hi; ++k) {
                const uint32_t at = c.docs[k] - lo;
                const uint64_t bit = 1ull << (at & 63);
                uint64_t& word = touched[at >> 6];
                if (!(word & bit)) {
                    word |= bit;
                    acc[at] = 0.0f;
                }
                c.pos = k;
                c.doc = c.docs[k];
                acc[at] += c.term_score(norm);
            }
            c.move_to(k);
        }
        for (uint32_t w = 0; w < kWindow / 64; ++w) {
            while (touched[w]) {
                const uint32_t at = w * 64 + static_cast<uint32_t>(std::countr_zero(touched[w]));
                touched[w] &= touched[w] - 1;
                offer(lo + at, acc[at]);
                if (first_essential > 0) {
                    // The merge goes on after this document: back to the window's start, from
                    // where the merge gallops forward.
                    std::fill(touched.begin() + w, touched.end(), 0);
                    for (std::size_t i = 0; i < cursors.size(); ++i) cursors[i].move_to(window_start[i]);
                    return lo + at + 1;
                }
            }
        }
    }
}

// allowed: documents BM25 may visit (a routed subset), or null for all.
std::vector<Hit> bm25_maxscore(const Index& index, const ParsedQuery& q, std::size_t depth,
                               const std::vector<uint8_t>* allowed) {
    std::vector<Cursor> cursors;
    for (const QueryTerm& qt : q.terms) {
        const Postings& p = index.postings[qt.term];
        float w = static_cast<float>(qt.weight);
        Cursor c{p.docs.data(), p.tfs.data(), &p, p.size(), 0, 0, w, w * p.max_weight};
        c.move_to(0);
        cursors.push_back(c);
    }
    std::sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
    const std::size_t n = cursors.size();
    std::vector<float> prefix(n);
    for (std::size_t i = 0; i < n; ++i) prefix[i] = cursors[i].bound + (i ? prefix[i - 1] : 0.0f);
    const double* norm = index.norm.data();
    const uint8_t* deleted = index.deleted.data();

    // A heap ordered by ranks_before keeps the weakest candidate on top.
    std::vector<Scored> heap;
    heap.reserve(depth + 1);
    float threshold = -1.0f;
    std::size_t first_essential = 0;

    // Offers document d with its score; raises the threshold and moves the first essential list
    // on once the heap is full.
    auto offer = [&](uint32_t d, float score) {
        if (deleted[d] || (allowed && !(*allowed)[d]) || (heap.size() == depth && score <= threshold)) return;
        heap.emplace_back(score, d);
        std::push_heap(heap.begin(), heap.end(), ranks_before);
        if (heap.size() > depth) {
            std::pop_heap(heap.begin(), heap.end(), ranks_before);
            heap.pop_back();
        }
        if (heap.size() == depth) {
            threshold = heap.front().first;
            while (first_essential < n && prefix[first_essential] <= threshold) ++first_essential;
        }
    };

    // While every list is essential, document-at-a-time scoring is a merge of all the lists, and
    // each document's score is its terms' sum in list order. Windows of documents scored term at a
    // time give the very same sums at a fraction of the merge's cost (no branch on which lists hold
    // a document), and are offered in document order, as the merge would. Once a list stops being
    // essential, the merge takes over from the next document.
    uint32_t resume = 0;
    if (n > 1) resume = score_windows(cursors, norm, offer, first_essential);
    if (resume == UINT32_MAX) return ranked_hits(heap);
    for (Cursor& c : cursors)
        if (c.doc < resume) c.move_to(gallop(c.docs, c.size, c.pos, resume));

    while (first_essential < n) {
        uint32_t d = UINT32_MAX;
        for (std::size_t i = first_essential; i < n; ++i) d = std::min(d, cursors[i].doc);
        if (d == UINT32_MAX) break;
        float score = 0.0f;
        for (std::size_t i = first_essential; i < n; ++i) {
            Cursor& c = cursors[i];
            if (c.doc == d) {
                score += c.term_score(norm);
                c.move_to(c.pos + 1);
                // The norms of documents a few postings ahead: the lists skip through the
                // documents, so each norm is a cache miss unless asked for early.
                if (c.pos + kNormAhead < c.size) __builtin_prefetch(norm + c.docs[c.pos + kNormAhead]);
            }
        }
        for (std::size_t i = first_essential; i-- > 0;) {
            if (score + prefix[i] <= threshold) break;
            Cursor& c = cursors[i];
            if (c.doc < d) c.move_to(gallop(c.docs, c.size, c.pos, d));
            if (c.doc == d) score += c.term_score(norm);
        }
        offer(d, score);
    }
    return ranked_hits(heap);
}

std::vector<Hit> top_candidates(const Index& index, Scratch& s, std::size_t depth,
                                const std::vector<uint8_t>* allowed = nullptr) {
    // Select on compact (score, doc) pairs; only the survivors become full hits.
    auto& ranked = s.ranked;
    ranked.clear();
    for (uint32_t d : s.touched)
        if (!index.deleted[d] && (!allowed || (*allowed)[d])) ranked.emplace_back(s.score[d], d);
    if (ranked.size() > depth) {
        std::nth_element(ranked.begin(), ranked.begin() + depth, ranked.end(), ranks_before);
        ranked.resize(depth);
    }
    return ranked_hits(ranked);
}

std::string_view strip_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 6) return name.substr(0, dot);
    return name;
}

struct SignalValues {
    double v[8] = {};
};

class SignalScorer {
public:
    SignalScorer(const Index& index, const ParsedQuery& q, Scratch& s)
        : index_(index), q_(q), s_(s), n_terms_(std::min(q.terms.size(), kMaxSignalTerms)) {
        for (std::size_t i = 0; i < n_terms_; ++i) set_mark(q.terms[i].term, static_cast<int16_t>(i + 1));
        for (std::size_t c = 0; c < q.compounds.size(); ++c)
            if (s_.mark[q.compounds[c]] == 0) set_mark(q.compounds[c], static_cast<int16_t>(-(int)c - 1));
        for (auto [a, b] : q.pairs) pair_bits_[a] |= 1ull << b;
        all_terms_ = n_terms_ == 64 ? ~0ull : ((1ull << n_terms_) - 1);
        std::string joined;
        for (const auto& w : q.words) joined += (joined.empty() ? "" : " ") + w;
        query_text_ = text::lower(text::strip(joined));
    }
    ~SignalScorer() {
        for (std::size_t i = 0; i < n_terms_; ++i) set_mark(q_.terms[i].term, 0);
        for (uint32_t c : q_.compounds) set_mark(c, 0);
    }

    SignalValues evaluate(uint32_t d) {
        SignalValues out;
        const PackedTokens& tokens = index_.tokens;
        const uint32_t n_tokens = static_cast<uint32_t>(tokens.count(d));
        const uint8_t* token = tokens.begin(d);
        const std::size_t width = tokens.width();
        const uint32_t title_len = index_.title_lengths[d];
        uint64_t present = 0, in_title = 0, pairs_seen = 0, compounds_seen = 0;
        int prev = -1;
        occurrences_.clear();
        const uint64_t* bits = s_.marked_bits.data();
        for (uint32_t p = 0; p < n_tokens; ++p, token += width) {
            const uint32_t t = tokens.read(token);
            if (!(bits[t >> 6] >> (t & 63) & 1)) {
                prev = -1;
                continue;
            }
            int m = s_.mark[t];
            if (m <= 0) {
                if (m < 0) compounds_seen |= 1ull << (-m - 1);
                prev = -1;
                continue;
            }
            int qi = m - 1;
            present |= 1ull << qi;
            if (p < title_len) in_title |= 1ull << qi;
            if (prev >= 0 && (pair_bits_[prev] >> qi & 1)) pairs_seen |= 1ull << pair_index(prev, qi);
            prev = qi;
            occurrences_.emplace_back(p, qi);
        }
        double covered = 0.0, title_covered = 0.0;
        for (std::size_t i = 0; i < n_terms_; ++i) {
            if (present >> i & 1) covered += q_.terms[i].idf;
            if (in_title >> i & 1) title_covered += q_.terms[i].idf;
        }
        const double total = q_.idf_sum > 0 ? q_.idf_sum : 1.0;
        const int matched = std::popcount(present);
        const bool multi = n_terms_ >= 2;
        out.v[0] = matched >= 2 ? static_cast<double>(matched) / min_window(matched) : 0.0;
        out.v[1] = q_.compounds.empty() ? 0.0 : static_cast<double>(std::popcount(compounds_seen)) / q_.compounds.size();
        out.v[2] = q_.pairs.empty() ? 0.0 : static_cast<double>(std::popcount(pairs_seen)) / q_.pairs.size();
        out.v[3] = title_covered / total;
        filename_signals(index_.titles[d], out.v[4], out.v[5]);
        out.v[6] = multi && present == all_terms_ ? 1.0 : 0.0;
        out.v[7] = multi ? 0.0 - (1.0 - covered / total) : 0.0;
        return out;
    }

private:
    const Index& index_;
    const ParsedQuery& q_;
    Scratch& s_;
    std::size_t n_terms_;
    uint64_t pair_bits_[kMaxSignalTerms] = {};
    uint64_t all_terms_ = 0;
    std::string query_text_;
    std::vector<std::pair<uint32_t, int>> occurrences_;
    int counts_[kMaxSignalTerms] = {};

    void set_mark(uint32_t term, int16_t value) {
        s_.mark[term] = value;
        if (value) s_.marked_bits[term >> 6] |= 1ull << (term & 63);
        else s_.marked_bits[term >> 6] &= ~(1ull << (term & 63));
    }

    int pair_index(int a, int b) const {
        for (std::size_t k = 0; k < q_.pairs.size() && k < 64; ++k)
            if (q_.pairs[k].first == a && q_.pairs[k].second == b) return static_cast<int>(k);
        return 63;
    }

    // Shortest token span holding every matched query term once.
    double min_window(int matched) {
        std::fill(counts_, counts_ + n_terms_, 0);
        int have = 0;
        std::size_t left = 0;
        uint32_t best = UINT32_MAX;
        for (std::size_t right = 0; right < occurrences_.size(); ++right) {
            if (counts_[occurrences_[right].second]++ == 0) ++have;
            while (have == matched) {
                best = std::min(best, occurrences_[right].first - occurrences_[left].first + 1);
                if (--counts_[occurrences_[left].second] == 0) --have;
                ++left;
            }
        }
        return static_cast<double>(best);
    }

    void filename_signals(const std::string& title, double& exact, double& sub) const {
        exact = sub = 0.0;
        if (title.empty() || q_.words.empty()) return;
        std::string name = text::lower(title);
        std::string_view base = strip_extension(name);
        if (base == query_text_ || name == query_text_) exact = 1.0;
        else
            for (const auto& w : q_.words)
                if (base == w) exact = 1.0;
        std::size_t considered = 0, found = 0;
        for (const auto& w : q_.words) {
            if (w.size() < 3) continue;
            ++considered;
            if (base.find(w) != std::string_view::npos) ++found;
        }
        sub = considered ? static_cast<double>(found) / considered : 0.0;
    }
};

}  // namespace

// Chosen on the CISI collection (bench/bench_quality.py): title and raw-word title matches and
// joined compounds help most; density and missing terms only nudge, since long natural-language
// queries rarely keep all their terms close together.
Weights Weights::defaults() {
    Weights w;
    w.density = 0.02;
    w.compound = 0.2;
    w.phrase = 0.05;
    w.title = 0.2;
    w.filename_exact = 0.2;
    w.filename_sub = 0.2;
    w.all_present = 0.1;
    w.absence_penalty = 0.02;
    return w;
}

double* Weights::find(std::string_view name) {
    double* slots[] = {&density, &compound, &phrase, &title, &filename_exact, &filename_sub, &all_present, &absence_penalty};
    const auto& names = signal_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return slots[i];
    return nullptr;
}

std::vector<std::pair<std::string, double>> Weights::items() const {
    const double values[] = {density, compound, phrase, title, filename_exact, filename_sub, all_present, absence_penalty};
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t i = 0; i < signal_names().size(); ++i) out.emplace_back(signal_names()[i], values[i]);
    return out;
}

// BM25 score of one document for the query (for candidates that BM25 did not rank).
double bm25_of(const Index& index, const ParsedQuery& q, uint32_t d) {
    double score = 0.0;
    for (const QueryTerm& qt : q.terms) {
        const Postings& p = index.postings[qt.term];
        auto it = std::lower_bound(p.docs.begin(), p.docs.end(), d);
        if (it != p.docs.end() && *it == d) score += static_cast<float>(qt.weight) * index.weight(p, it - p.docs.begin());
    }
    return score;
}

StageQuery ask_stages_for(const Index& index, const ParsedQuery& q, const QueryOptions& options) {
    std::vector<int32_t> tokens;
    tokens.reserve(q.sequence.size());
    for (int slot : q.sequence) tokens.push_back(slot >= 0 ? static_cast<int32_t>(q.terms[slot].term) : -1);
    std::vector<std::pair<uint32_t, double>> distinct;
    for (const QueryTerm& qt : q.terms) distinct.emplace_back(qt.term, qt.idf);
    return ask_stages(index, tokens, distinct, StageSwitches{options.use_wave, options.use_spatial, options.use_routing});
}

// Spatial neighbours join the pool with their own BM25 score (zero when they hold no query stem).
void add_spatial_candidates(const Index& index, const ParsedQuery& q, const StageQuery& stages,
                            std::vector<Hit>& hits, std::size_t limit) {
    std::size_t added = 0;
    for (int32_t n : stages.neighbours) {
        if (added == limit) break;
        if (n < 0 || static_cast<std::size_t>(n) >= index.size() || index.deleted[n]) continue;
        uint32_t d = static_cast<uint32_t>(n);
        if (std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.doc == d; })) continue;
        double base = bm25_of(index, q, d);
        Hit h{d, base, base};
        hits.push_back(h);
        ++added;
    }
}

// Asks the memory for every candidate's tokens (and fingerprint) at once, before the signals read
// them one candidate after another: the candidates lie anywhere in the index, and waiting for
// each one's cache misses in turn was most of the signals' time.
void prefetch_candidates(const Index& index, const std::vector<Hit>& hits, bool tokens, bool fingerprints) {
    const float* power = nullptr;
    if (fingerprints && index.stages.wave && index.stages.wave->power && index.stages.wave->rows == index.size())
        power = index.stages.wave->power->data();
    for (const Hit& h : hits) {
        if (tokens) {
            auto t = index.tokens.bytes(h.doc);
            for (std::size_t off = 0; off < t.size(); off += 64) __builtin_prefetch(t.data() + off);
        }
        if (power)
            for (int off = 0; off < 64; off += 16) __builtin_prefetch(power + std::size_t{h.doc} * 64 + off);
    }
}

std::vector<Hit> retrieve(const Index& index, std::string_view query, const QueryOptions& options) {
    if (options.top_k == 0 || index.size() == 0) return {};
    ParsedQuery q = parse_query(index, query);
    if (q.terms.empty()) return {};
    Scratch& s = thread_scratch();
    s.prepare(index);
    const StageQuery stages = ask_stages_for(index, q, options);
    const std::vector<uint8_t>* allowed = nullptr;
    if (!stages.routed.empty()) {
        s.allowed.assign(index.size(), 0);
        for (int32_t d : stages.routed)
            if (d >= 0 && static_cast<std::size_t>(d) < index.size()) s.allowed[d] = 1;
        allowed = &s.allowed;
    }
    const std::size_t depth = std::min(index.size(),
        options.use_signals ? std::max(options.top_k, kRerankDepth) : options.top_k);
    std::vector<Hit> hits;
    if (q.terms.size() <= kMaxScoreTerms) {
        hits = bm25_maxscore(index, q, depth, allowed);
    } else {
        score_bm25(index, q, s);
        hits = top_candidates(index, s, depth, allowed);
    }
    if (options.use_spatial) add_spatial_candidates(index, q, stages, hits, kSpatialCandidates);
    if (hits.empty()) return hits;
    prefetch_candidates(index, hits, options.use_signals, options.use_wave && stages.has_fingerprint);
    double scale = 0.0;
    for (const Hit& h : hits) scale = std::max(scale, h.base);
    if (options.use_signals) {
        const Weights weights = options.weights ? *options.weights : Weights::defaults();
        const double w[8] = {weights.density, weights.compound, weights.phrase, weights.title,
                             weights.filename_exact, weights.filename_sub, weights.all_present, weights.absence_penalty};
        SignalScorer scorer(index, q, s);
        for (Hit& h : hits) {
            SignalValues v = scorer.evaluate(h.doc);
            for (int k = 0; k < 8; ++k) {
                h.contributions[k] = w[k] * v.v[k] * scale;
                h.score += h.contributions[k];
            }
        }
    }
    if (options.use_wave && stages.has_fingerprint) {
        std::vector<uint32_t> docs;
        for (const Hit& h : hits) docs.push_back(h.doc);
        std::vector<double> similarity;
        spectral_similarity(index, stages, docs, similarity);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            hits[i].wave = kWaveShare * similarity[i] * scale;
            hits[i].score += hits[i].wave;
        }
    }
    std::sort(hits.begin(), hits.end(),
              hit_ranks_before);
    if (hits.size() > options.top_k) hits.resize(options.top_k);
    return hits;
}

std::vector<Hit> keyword_search(const Index& index, std::string_view query, std::size_t limit) {
    if (limit == 0 || index.size() == 0) return {};
    ParsedQuery q = parse_query(index, query);
    if (q.terms.empty()) return {};
    double total = 0.0;
    for (const auto& t : q.terms) total += t.idf;
    if (total <= 0) total = 1.0;
    Scratch& s = thread_scratch();
    s.prepare(index);
    for (const QueryTerm& qt : q.terms) {
        const float share = static_cast<float>(qt.idf / total);
        for (uint32_t d : index.postings[qt.term].docs) {
            if (s.stamp[d] != s.epoch) {
                s.stamp[d] = s.epoch;
                s.score[d] = 0.0f;
                s.touched.push_back(d);
            }
            s.score[d] += share;
        }
    }
    std::vector<Hit> hits = top_candidates(index, s, limit);
    return hits;
}

}  // namespace vexo::engine
