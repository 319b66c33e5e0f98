/*
 * Builds, compacts and changes the BM25 index in place. tokenize_parts splits the documents over
 * threads, each with its own small vocabulary. assemble renumbers those terms into global ids in
 * first-seen order, fills the per-document arrays, and builds postings in two passes over the
 * tokens. compact_index sends the live rows' stored tokens back through assemble. apply removes
 * rows and then appends documents, with one Change as shared scratch, keeping live_df, frontiers,
 * first_seen and term_order consistent before refresh_statistics recomputes norms and bounds.
 */
#include "engine/index.hpp"
#include "engine/memory_bytes.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <numeric>
#include <thread>

#include "engine/tokenizer.hpp"

namespace vexo::engine {

namespace {

// Tokens of a range of documents, as ids of a vocabulary local to the worker.
struct LocalTokens : TokenizedDocs {
    // Keys are the worker's own copies of each stem, and the transparent hash lets find take a
    // string_view without building a string.
    std::unordered_map<std::string, uint32_t, TransparentHash, std::equal_to<>> ids;

    // Ids are dense and handed out in first-seen order, so an id is the stem's index in terms.
    uint32_t intern(std::string_view stem) {
        auto it = ids.find(stem);
        if (it != ids.end()) return it->second;
        uint32_t id = static_cast<uint32_t>(terms.size());
        terms.emplace_back(stem);
        ids.emplace(terms.back(), id);
        return id;
    }
    void add_text(Tokenizer& tok, std::string_view text) {
        tok.for_each_word(text, [&](std::string_view w) { tokens.push_back(intern(tok.stem(w))); });
    }
    // Title and text form one run of tokens. title_lengths keeps how many of them lead as the
    // title, and offsets (starting at {0}) gets the run's end, so document d spans offsets[d] to
    // offsets[d+1].
    void add_document(Tokenizer& tok, const DocumentInput& doc) {
        std::size_t start = tokens.size();
        add_text(tok, doc.title);
        title_lengths.push_back(static_cast<uint32_t>(tokens.size() - start));
        add_text(tok, doc.text);
        offsets.push_back(tokens.size());
    }
};

void tokenize_range(const std::vector<DocumentInput>& docs, std::size_t begin, std::size_t end,
                    LocalTokens& out) {
    Tokenizer& tok = thread_tokenizer();
    for (std::size_t d = begin; d < end; ++d) out.add_document(tok, docs[d]);
}

std::size_t worker_count(std::size_t n_docs) {
    // The unsigned result of hardware_concurrency is raised to at least 1.
    std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    // One worker per 2000 documents, capped at the hardware threads and at 8. For example, 10000
    // documents on 16 threads gives 5 workers, and 1500 documents give 0, clamped to 1.
    return std::clamp<std::size_t>(n_docs / 2000, 1, std::min<std::size_t>(hw, 8));
}

std::vector<LocalTokens> tokenize_parts(const std::vector<DocumentInput>& docs) {
    const std::size_t n = docs.size();
    const std::size_t workers = worker_count(n);
    std::vector<LocalTokens> parts(workers);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        // Bounds n*w/workers tile [0, n) without gaps or overlap. For example, n=5 and 2 workers
        // give [0,2) and [2,5).
        std::size_t begin = n * w / workers, end = n * (w + 1) / workers;
        // The calling thread takes the last range itself instead of idling while the others run.
        if (w + 1 == workers) {
            tokenize_range(docs, begin, end, parts[w]);
        } else {
            // std::thread copies its arguments, so cref and ref are needed for the workers to read
            // docs and fill parts[w] in place.
            threads.emplace_back(tokenize_range, std::cref(docs), begin, end, std::ref(parts[w]));
        }
    }
    // Every part must be complete before it is returned.
    for (auto& t : threads) t.join();
    return parts;
}

// Each distinct term of a token list with its count, in term-id order, into out.
void count_terms(std::vector<uint32_t>& tokens, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    // Sorts the caller's vector in place. For example, [5,2,5] becomes [2,5,5] and gives
    // (2,1),(5,2). An empty list gives an empty out.
    std::sort(tokens.begin(), tokens.end());
    out.clear();
    for (std::size_t k = 0; k < tokens.size();) {
        std::size_t j = k;
        while (j < tokens.size() && tokens[j] == tokens[k]) ++j;
        out.emplace_back(tokens[k], static_cast<uint32_t>(j - k));
        k = j;
    }
}

// The index over docs whose tokens the parts hold (in document order, part after part). Global
// term ids in first-seen document order, whatever the split between parts.
std::unique_ptr<Index> assemble(const std::vector<DocumentInput>& docs, std::vector<LocalTokens>& parts) {
    auto index = std::make_unique<Index>();
    const std::size_t n = docs.size();
    std::size_t total_tokens = 0;
    for (auto& p : parts) total_tokens += p.tokens.size();
    // Room for later additions: large arrays are mapped pages, untouched (and so not resident)
    // until used, and the first addition after a build then copies no array of the index.
    const std::size_t room = n / 4 + 1024;
    // The token reserve adds a quarter plus 65536 tokens of slack to the total.
    index->tokens.reserve(total_tokens + total_tokens / 4 + 65536, n + room);
    index->doc_length.reserve(n + room);
    index->norm.reserve(n + room);
    index->title_lengths.reserve(n + room);
    index->doc_length.resize(n);
    std::size_t d_global = 0;
    for (auto& part : parts) {
        // Each part's local id maps to a global id, or -1 if not yet mapped. int64_t holds every
        // uint32_t id and also -1.
        std::vector<int64_t> to_global(part.terms.size(), -1);
        for (std::size_t d = 0; d + 1 < part.offsets.size(); ++d, ++d_global) {
            for (uint64_t k = part.offsets[d]; k < part.offsets[d + 1]; ++k) {
                uint32_t local = part.tokens[k];
                if (to_global[local] < 0) {
                    bool fresh = false;
                    to_global[local] = index->term_id.intern(index->terms, part.terms[local], fresh);
                    // Entries are pushed once per fresh term, in the order terms are first met.
                    // The packing sorts by document, then position: document 3, position 7 gives
                    // (3<<32)|7.
                    if (fresh) index->first_seen.push_back(uint64_t{d_global} << 32 | (k - part.offsets[d]));
                }
                index->tokens.push(static_cast<uint32_t>(to_global[local]));
            }
            index->tokens.end_document();
            index->doc_length[d_global] = static_cast<uint32_t>(part.offsets[d + 1] - part.offsets[d]);
        }
        index->title_lengths.insert(index->title_lengths.end(), part.title_lengths.begin(), part.title_lengths.end());
        // The part's memory is dropped as soon as its tokens are copied.
        part = LocalTokens();
    }

    // Documents.
    index->ids.reserve(n + room);
    index->titles.reserve(n + room);
    index->texts.reserve(n + room);
    index->deleted.reserve(n + room);
    index->deleted.assign(n, 0);
    std::vector<uint32_t> repeated;
    for (std::size_t d = 0; d < n; ++d) {
        index->total_length += index->doc_length[d];
        index->ids.emplace_back(docs[d].id);
        index->titles.emplace_back(docs[d].title);
        index->texts.push_back(docs[d].text);
        // A repeated id: the later document wins.
        if (auto earlier = index->index_of_id.assign(index->ids, static_cast<uint32_t>(d))) repeated.push_back(*earlier);
    }
    index->live_docs = n;

    // Postings: document frequencies first, then one pass in document order.
    const std::size_t vocab = index->terms.size();
    // last[t] is the last document that counted term t. This counts each term once per document
    // without a per-document set.
    std::vector<uint32_t> df(vocab, 0), last(vocab, UINT32_MAX), count(vocab, 0);
    for (std::size_t d = 0; d < n; ++d) {
        index->tokens.for_each(static_cast<uint32_t>(d), [&](uint32_t t) {
            if (last[t] != d) {
                last[t] = static_cast<uint32_t>(d);
                ++df[t];
            }
        });
    }
    index->postings.resize(vocab);
    for (std::size_t t = 0; t < vocab; ++t) {
        index->postings[t].docs.reserve(df[t]);
        index->postings[t].tfs.reserve(df[t]);
    }
    // The second pass reuses last, so it must start unmarked again.
    std::fill(last.begin(), last.end(), UINT32_MAX);
    std::vector<uint32_t> distinct;
    for (std::size_t d = 0; d < n; ++d) {
        distinct.clear();
        index->tokens.for_each(static_cast<uint32_t>(d), [&](uint32_t t) {
            if (last[t] != d) {
                last[t] = static_cast<uint32_t>(d);
                count[t] = 0;
                distinct.push_back(t);
            }
            ++count[t];
        });
        // Rows are added in ascending d, so every docs list is ascending. next_first_seen's
        // upper_bound relies on this.
        for (uint32_t t : distinct) index->postings[t].add(static_cast<uint32_t>(d), count[t], index->doc_length[d]);
    }
    index->live_df = std::move(df);
    index->term_order.resize(vocab);
    // Global ids were handed out in first-seen order, so the identity order already sorts terms by
    // first_seen.
    std::iota(index->term_order.begin(), index->term_order.end(), 0u);
    // Runs before the statistics, so repeated ids drop out of counts, bounds and term_order.
    if (!repeated.empty()) index->apply_removals(repeated);
    index->sort_terms_by_stem();
    index->refresh_statistics();
    return index;
}

}  // namespace

TokenizedDocs tokenize_documents(const std::vector<DocumentInput>& docs) {
    // An empty input returns the default TokenizedDocs, whose offsets is {0}.
    if (docs.empty()) return {};
    std::vector<LocalTokens> parts = tokenize_parts(docs);
    LocalTokens all = std::move(parts.front());
    for (std::size_t w = 1; w < parts.size(); ++w) {
        LocalTokens& part = parts[w];
        std::vector<uint32_t> to_all(part.terms.size());
        // Each later part's vocabulary is interned into the first one's, so tokens are remapped
        // with a single lookup each.
        for (std::size_t t = 0; t < part.terms.size(); ++t) to_all[t] = all.intern(part.terms[t]);
        for (uint32_t t : part.tokens) all.tokens.push_back(to_all[t]);
        // Part offsets start at 0, so d=0 is skipped and each end is shifted by the tokens already
        // held.
        const uint64_t base = all.offsets.back();
        for (std::size_t d = 1; d < part.offsets.size(); ++d) all.offsets.push_back(base + part.offsets[d]);
        all.title_lengths.insert(all.title_lengths.end(), part.title_lengths.begin(), part.title_lengths.end());
    }
    // The LocalTokens is moved into its TokenizedDocs base, leaving the map behind.
    return static_cast<TokenizedDocs&&>(all);
}

std::unique_ptr<Index> build_index(const std::vector<DocumentInput>& docs) {
    std::vector<LocalTokens> parts = tokenize_parts(docs);
    return assemble(docs, parts);
}

std::unique_ptr<Index> compact_index(const Index& index) {
    std::vector<LocalTokens> parts(1);
    LocalTokens& part = parts.front();
    // Local id equals the old global id. assemble renumbers by first occurrence in the live rows,
    // so terms no live row holds are never interned.
    part.terms = index.terms;
    std::vector<DocumentInput> docs;
    std::vector<uint32_t> live;
    docs.reserve(index.live_docs);
    live.reserve(index.live_docs);
    for (uint32_t d = 0; d < index.size(); ++d) {
        if (index.deleted[d]) continue;
        index.tokens.for_each(d, [&](uint32_t t) { part.tokens.push_back(t); });
        part.offsets.push_back(part.tokens.size());
        part.title_lengths.push_back(index.title_lengths[d]);
        // The text stays empty here, because the texts column is replaced below.
        docs.push_back({index.ids[d], index.titles[d], {}});
        live.push_back(d);
    }
    auto compacted = assemble(docs, parts);
    // The texts go over as they are: those still in the index file stay there, unread.
    compacted->texts = index.texts.select(live);
    return compacted;
}

// ---- Changes ----

struct Index::Change {
    std::vector<uint32_t> moved;  // terms whose first live occurrence moved, appeared or vanished
    std::vector<uint32_t> fresh;  // terms new to the vocabulary
    std::vector<uint32_t> tokens;
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    std::vector<int64_t> to_global;  // term of the tokenized batch -> term id
};

void Index::apply_removals(const std::vector<uint32_t>& rows) {
    // Rows already flagged are skipped, so a row listed twice is removed only once.
    Change change;
    for (uint32_t d : rows)
        if (!deleted[d]) remove_document(d, change);
    // Removals create no new terms, so terms_by_stem needs no update here.
    reorder_terms(change.moved);
}

bool Index::apply(const std::vector<std::string_view>& removed, const std::vector<DocumentInput>& docs,
                  const TokenizedDocs& tokenized) {
    Change change;
    change.to_global.assign(tokenized.terms.size(), -1);
    // Any appended document is a change, even when no id is removed.
    bool changed = !docs.empty();
    for (std::string_view id : removed) {
        const auto row = index_of_id.find(ids, id);
        if (!row) continue;
        const uint32_t d = *row;
        // The id mapping is dropped before the row is flagged. A replaced row in append_document
        // is instead overwritten by assign.
        index_of_id.erase(ids, d);
        remove_document(d, change);
        changed = true;
    }
    // Appends come after all removals, so an appended id is never removed by the same call.
    for (std::size_t k = 0; k < docs.size(); ++k) append_document(docs[k], tokenized, k, change);
    if (!changed) return false;
    reorder_terms(change.moved);
    add_terms_by_stem(change.fresh);
    refresh_statistics();
    wave_rows_current = false;
    stages_current = false;
    ++change_generation;
    return true;
}

void Index::remove_document(uint32_t d, Change& change) {
    // Set first, so that rebuild_frontier and next_first_seen below already skip this row.
    deleted[d] = 1;
    ++deleted_rows;
    --live_docs;
    total_length -= doc_length[d];
    tokens.decode(d, change.tokens);
    // change.tokens is sorted in place here and reused as scratch.
    count_terms(change.tokens, change.counts);
    for (auto [t, tf] : change.counts) {
        // A term with no live document left loses its frontier and first_seen, and is listed so
        // reorder_terms drops it from term_order.
        if (--live_df[t] == 0) {
            postings[t].frontier.clear();
            postings[t].frontier.shrink_to_fit();
            first_seen[t] = UINT64_MAX;
            change.moved.push_back(t);
            continue;
        }
        // A matching pair may belong to another posting too, so the frontier is rebuilt from the
        // remaining live postings whenever the pair is found.
        if (postings[t].on_frontier(tf, doc_length[d])) rebuild_frontier(t);
        // The first occurrence lay in this row, so it moves to the next live document holding the
        // term.
        if ((first_seen[t] >> 32) == d) {
            first_seen[t] = next_first_seen(t, d);
            change.moved.push_back(t);
        }
    }
}

void Index::append_document(const DocumentInput& doc, const TokenizedDocs& tokenized, std::size_t k, Change& change) {
    // The new row goes after every existing one, at index size() before ids grows.
    const uint32_t d = static_cast<uint32_t>(size());
    // The id leads to the new row once ids holds it, below.
    if (const auto replaced = index_of_id.find(ids, doc.id)) remove_document(*replaced, change);
    const uint64_t begin = tokenized.offsets[k], end = tokenized.offsets[k + 1];
    change.tokens.clear();
    for (uint64_t i = begin; i < end; ++i) {
        const uint32_t local = tokenized.tokens[i];
        if (change.to_global[local] < 0) {
            bool fresh = false;
            change.to_global[local] = term_id.intern(terms, tokenized.terms[local], fresh);
            if (fresh) {
                postings.emplace_back();
                live_df.push_back(0);
                first_seen.push_back(UINT64_MAX);
                change.fresh.push_back(static_cast<uint32_t>(change.to_global[local]));
            }
        }
        const uint32_t t = static_cast<uint32_t>(change.to_global[local]);
        tokens.push(t);
        change.tokens.push_back(t);
        // The new row is the last, so it holds the first live occurrence only when no live row
        // holds the term. This includes a term whose last row was removed earlier in this same
        // call.
        if (live_df[t] == 0 && first_seen[t] == UINT64_MAX) {
            first_seen[t] = uint64_t{d} << 32 | (i - begin);
            change.moved.push_back(t);
        }
    }
    tokens.end_document();
    const uint32_t length = static_cast<uint32_t>(end - begin);
    ids.emplace_back(doc.id);
    // Must follow ids.emplace_back, because the table reads ids[d].
    index_of_id.assign(ids, d);
    titles.emplace_back(doc.title);
    texts.push_back(doc.text);
    doc_length.push_back(length);
    title_lengths.push_back(tokenized.title_lengths[k]);
    deleted.push_back(0);
    norm.push_back(0.0);  // set with every other norm once the average is known
    ++live_docs;
    total_length += length;
    // The term counts of the new document come from its own tokens, so live_df rises once per
    // distinct term.
    count_terms(change.tokens, change.counts);
    for (auto [t, tf] : change.counts) {
        postings[t].add(d, tf, length);
        ++live_df[t];
    }
}

void Index::rebuild_frontier(uint32_t term) {
    Postings& p = postings[term];
    p.frontier.clear();
    // All postings are scanned, deleted ones included, and only live ones are added.
    for (std::size_t k = 0; k < p.size(); ++k)
        if (!deleted[p.docs[k]]) p.add_to_frontier(p.tf(k), doc_length[p.docs[k]]);
}

uint64_t Index::next_first_seen(uint32_t term, uint32_t after_doc) const {
    const Postings& p = postings[term];
    // Rows at or before after_doc cannot hold a later first occurrence. The search needs docs
    // ascending.
    auto k = std::upper_bound(p.docs.begin(), p.docs.end(), after_doc);
    while (k != p.docs.end() && deleted[*k]) ++k;
    if (k == p.docs.end()) return UINT64_MAX;
    const uint32_t d = *k;
    // Finds the term's first position in that document, to pack it like first_seen.
    for (std::size_t pos = 0; pos < tokens.count(d); ++pos)
        if (tokens.at(d, pos) == term) return uint64_t{d} << 32 | pos;
    return UINT64_MAX;
}

void Index::reorder_terms(std::vector<uint32_t>& moved) {
    if (moved.empty()) return;
    // Sorting and dropping duplicates allows binary_search below. A term can be listed more than
    // once.
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    std::vector<uint32_t> kept;
    kept.reserve(term_order.size());
    // Unmoved terms keep their order, which is already by first_seen.
    for (uint32_t t : term_order)
        if (!std::binary_search(moved.begin(), moved.end(), t)) kept.push_back(t);
    // Dead terms were removed from kept above and are left out of moved too, so they vanish from
    // term_order.
    std::erase_if(moved, [&](uint32_t t) { return live_df[t] == 0; });
    auto by_first_seen = [&](uint32_t a, uint32_t b) { return first_seen[a] < first_seen[b]; };
    std::sort(moved.begin(), moved.end(), by_first_seen);
    term_order.clear();
    // Both inputs are ordered by first_seen, so one merge restores the full order.
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), std::back_inserter(term_order), by_first_seen);
}

void Index::sort_terms_by_stem() {
    terms_by_stem.resize(terms.size());
    std::iota(terms_by_stem.begin(), terms_by_stem.end(), 0u);
    std::sort(terms_by_stem.begin(), terms_by_stem.end(), [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });
}

// Merging the sorted fresh ids into the existing order avoids sorting every term again.
void Index::add_terms_by_stem(std::vector<uint32_t>& fresh) {
    if (fresh.empty()) return;
    auto by_stem = [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; };
    std::sort(fresh.begin(), fresh.end(), by_stem);
    std::vector<uint32_t> merged;
    merged.reserve(terms_by_stem.size() + fresh.size());
    std::merge(terms_by_stem.begin(), terms_by_stem.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), by_stem);
    terms_by_stem = std::move(merged);
}

void Index::refresh_statistics() {
    // With no live documents the average is 0, and length_norm then uses a length ratio of 1.
    avg_length = live_docs ? static_cast<double>(total_length) / static_cast<double>(live_docs) : 0.0;
    norm.resize(size());
    // Norms are computed for every row, deleted ones included.
    for (std::size_t d = 0; d < size(); ++d) norm[d] = length_norm(doc_length[d], avg_length);
    for (Postings& p : postings) p.update_bound(avg_length);
    live_rows.clear();
    // live_rows stays empty when no row is deleted, which live_rank and live_row read as "all rows
    // live".
    if (deleted_rows > 0) {
        live_rows.reserve(live_docs);
        for (uint32_t d = 0; d < size(); ++d)
            if (!deleted[d]) live_rows.push_back(d);
    }
    // Frees the old buffer once every deleted row is gone.
    live_rows.shrink_to_fit();
}

}  // namespace vexo::engine

namespace vexo::engine {

using memory_bytes::bytes_of;

std::vector<std::pair<std::string, std::size_t>> memory_use(const Index& index) {
    // The Postings structs themselves, then each term's arrays, large list and frontier.
    std::size_t postings = bytes_of(index.postings);
    for (const Postings& p : index.postings)
        postings += p.docs.memory() + p.tfs.memory() + bytes_of(p.large) + bytes_of(p.frontier);
    std::vector<std::pair<std::string, std::size_t>> out = {
        {"postings", postings},
        {"token sequences", index.tokens.memory()},
        {"vocabulary", bytes_of(index.terms) + index.term_id.memory() + bytes_of(index.live_df) +
                           bytes_of(index.first_seen) + bytes_of(index.term_order) + bytes_of(index.terms_by_stem)},
        {"per-document numbers", bytes_of(index.doc_length) + bytes_of(index.norm) + bytes_of(index.title_lengths) +
                                     bytes_of(index.deleted) + bytes_of(index.live_rows)},
        {"document ids", bytes_of(index.ids) + index.index_of_id.memory()},
        {"titles", bytes_of(index.titles)},
        {"texts", index.texts.memory()},
    };
    std::size_t wave = 0;
    // Wave parts are counted only when they exist.
    if (const auto& w = index.stages.wave) {
        if (w->power) wave += w->power->memory();
        if (w->phases) wave += w->phases->memory();
        if (w->vocab_rows) wave += bytes_of(*w->vocab_rows);
        if (const auto& m = w->freq_map) {
            wave += bytes_of(m->stems) + bytes_of(m->frequency) + bytes_of(m->amplitude) + bytes_of(m->rows_by_stem) +
                    bytes_of(m->row_of_input) + 2 * m->size() * sizeof(void*);
        }
    }
    out.emplace_back("wave fingerprints and frequency map", wave);
    return out;
}

}  // namespace vexo::engine
