#include "engine/index.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "engine/tokenizer.hpp"

namespace vexo::engine {

namespace {

// Tokens of a range of documents, as ids of a vocabulary local to the worker.
struct LocalTokens {
    std::vector<std::string> terms;
    std::unordered_map<std::string, uint32_t, TransparentHash, std::equal_to<>> ids;
    std::vector<uint32_t> tokens;
    std::vector<uint64_t> offsets{0};
    std::vector<uint32_t> title_lengths;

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
    std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(n_docs / 2000, 1, std::min<std::size_t>(hw, 8));
}

}  // namespace

void Index::append(std::string_view id, std::string_view title, std::string_view text) {
    Tokenizer& tok = thread_tokenizer();
    uint32_t d = static_cast<uint32_t>(ids.size());
    auto intern = [&](std::string_view stem) {
        bool fresh = false;
        const uint32_t t = term_id.intern(terms, stem, fresh);
        if (fresh) postings.emplace_back();
        return t;
    };
    std::vector<uint32_t> doc_terms;
    tok.for_each_word(title, [&](std::string_view w) { doc_terms.push_back(intern(tok.stem(w))); });
    title_lengths.push_back(static_cast<uint32_t>(doc_terms.size()));
    tok.for_each_word(text, [&](std::string_view w) { doc_terms.push_back(intern(tok.stem(w))); });
    for (uint32_t t : doc_terms) tokens.push(t);
    tokens.end_document();
    uint32_t length = static_cast<uint32_t>(doc_terms.size());

    auto previous = index_of_id.find(id);
    if (previous != index_of_id.end()) {
        deleted[previous->second] = 1;
        previous->second = d;
    } else {
        index_of_id.emplace(std::string(id), d);
        ++live_docs;
    }
    ids.emplace_back(id);
    titles.emplace_back(title);
    texts.emplace_back(text);
    doc_length.push_back(length);
    deleted.push_back(0);
    if (avg_length == 0.0) avg_length = length;
    norm.push_back(length_norm(length, avg_length));

    std::sort(doc_terms.begin(), doc_terms.end());
    for (std::size_t k = 0; k < doc_terms.size();) {
        std::size_t j = k;
        while (j < doc_terms.size() && doc_terms[j] == doc_terms[k]) ++j;
        uint32_t tf = static_cast<uint32_t>(j - k);
        postings[doc_terms[k]].add(d, tf, tf_weight(tf, norm.back()));
        k = j;
    }
}

std::unique_ptr<Index> build_index(const std::vector<DocumentInput>& docs) {
    auto index = std::make_unique<Index>();
    const std::size_t n = docs.size();
    const std::size_t workers = worker_count(n);
    std::vector<LocalTokens> parts(workers);
    {
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < workers; ++w) {
            std::size_t begin = n * w / workers, end = n * (w + 1) / workers;
            if (w + 1 == workers) {
                tokenize_range(docs, begin, end, parts[w]);
            } else {
                threads.emplace_back(tokenize_range, std::cref(docs), begin, end, std::ref(parts[w]));
            }
        }
        for (auto& t : threads) t.join();
    }

    // Global term ids in first-seen document order, whatever the split between workers.
    std::size_t total_tokens = 0;
    for (auto& p : parts) total_tokens += p.tokens.size();
    index->tokens.reserve(total_tokens, n);
    index->doc_length.resize(n);
    std::size_t d_global = 0;
    for (auto& part : parts) {
        std::vector<int64_t> to_global(part.terms.size(), -1);
        for (std::size_t d = 0; d + 1 < part.offsets.size(); ++d, ++d_global) {
            for (uint64_t k = part.offsets[d]; k < part.offsets[d + 1]; ++k) {
                uint32_t local = part.tokens[k];
                if (to_global[local] < 0) {
                    bool fresh = false;
                    to_global[local] = index->term_id.intern(index->terms, part.terms[local], fresh);
                }
                index->tokens.push(static_cast<uint32_t>(to_global[local]));
            }
            index->tokens.end_document();
            index->doc_length[d_global] = static_cast<uint32_t>(part.offsets[d + 1] - part.offsets[d]);
        }
        index->title_lengths.insert(index->title_lengths.end(), part.title_lengths.begin(), part.title_lengths.end());
        part = LocalTokens();
    }

    // Documents.
    index->ids.reserve(n);
    index->titles.reserve(n);
    index->texts.reserve(n);
    index->deleted.assign(n, 0);
    double total_length = 0;
    for (std::size_t d = 0; d < n; ++d) {
        total_length += index->doc_length[d];
        index->ids.emplace_back(docs[d].id);
        index->titles.emplace_back(docs[d].title);
        index->texts.emplace_back(docs[d].text);
        auto [it, fresh] = index->index_of_id.emplace(index->ids.back(), static_cast<uint32_t>(d));
        if (!fresh) {  // a repeated id: the later document wins
            index->deleted[it->second] = 1;
            it->second = static_cast<uint32_t>(d);
        }
    }
    index->live_docs = index->index_of_id.size();
    index->avg_length = n ? total_length / static_cast<double>(n) : 0.0;
    index->norm.resize(n);
    for (std::size_t d = 0; d < n; ++d) index->norm[d] = length_norm(index->doc_length[d], index->avg_length);

    // Postings: document frequencies first, then one pass in document order.
    const std::size_t vocab = index->terms.size();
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
        for (uint32_t t : distinct) {
            index->postings[t].add(static_cast<uint32_t>(d), count[t], tf_weight(count[t], index->norm[d]));
        }
    }
    return index;
}

}  // namespace vexo::engine

namespace vexo::engine {

namespace {

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

std::size_t bytes_of(const std::string& s) {
    return sizeof(std::string) + (s.capacity() > 15 ? s.capacity() + 1 : 0);
}

std::size_t bytes_of(const std::vector<std::string>& v) {
    std::size_t n = (v.capacity() - v.size()) * sizeof(std::string);
    for (const auto& s : v) n += bytes_of(s);
    return n;
}

template <class Map>
std::size_t hash_bytes(const Map& m) {
    std::size_t n = m.bucket_count() * sizeof(void*);
    for (const auto& [key, value] : m) n += 2 * sizeof(void*) + bytes_of(key) + sizeof(value);
    return n;
}

}  // namespace

std::vector<std::pair<std::string, std::size_t>> memory_use(const Index& index) {
    std::size_t postings = bytes_of(index.postings);
    for (const Postings& p : index.postings) postings += bytes_of(p.docs) + bytes_of(p.tfs) + bytes_of(p.large);
    std::vector<std::pair<std::string, std::size_t>> out = {
        {"postings", postings},
        {"token sequences", index.tokens.memory()},
        {"vocabulary", bytes_of(index.terms) + index.term_id.memory()},
        {"per-document numbers", bytes_of(index.doc_length) + bytes_of(index.norm) + bytes_of(index.title_lengths) +
                                     bytes_of(index.deleted)},
        {"document ids", bytes_of(index.ids) + hash_bytes(index.index_of_id)},
        {"titles", bytes_of(index.titles)},
        {"texts", bytes_of(index.texts)},
    };
    std::size_t wave = 0;
    if (const auto& w = index.stages.wave) {
        if (w->power) wave += bytes_of(*w->power);
        if (w->phases) wave += bytes_of(*w->phases);
        if (w->vocab_rows) wave += bytes_of(*w->vocab_rows);
        if (const auto& m = w->freq_map) {
            wave += bytes_of(m->stems) + bytes_of(m->frequency) + bytes_of(m->amplitude) + bytes_of(m->rows_by_stem) +
                    bytes_of(m->row_of_input) + m->size() * sizeof(void*);
        }
    }
    out.emplace_back("wave fingerprints and frequency map", wave);
    return out;
}

}  // namespace vexo::engine
