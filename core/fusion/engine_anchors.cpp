/*
 * Builds the anchor index from the pipeline's own index. Terms whose IDF qualifies become numbered
 * stems, and a map turns each term id into its stem position. Each document becomes a list of term
 * ids, which are filtered to qualifying stems and handed to AnchorSelector::select; ranges of
 * documents run in parallel. The selections are then assembled into one index.
 */
#include "fusion/engine_anchors.hpp"

#include <limits>

#include "engine/tokenizer.hpp"
#include "wave/parallel.hpp"

namespace vexo::fusion {

namespace {

// A sentinel that marks two things: a word with no term in the index, and a term that did not
// qualify. Its value sits at the top of the uint32_t range.
constexpr uint32_t kUnqualified = std::numeric_limits<uint32_t>::max();

// The pipeline's term ids of one document as _tokenize would give them for title + " " + text.
void document_terms(const engine::Index& index, const DocText& doc, std::vector<uint32_t>& out) {
    out.clear();
    const auto found = index.index_of_id.find(index.ids, doc.id);
    // The stored tokens are reused only when the id is found and both the title and the text
    // match. A document that was edited is tokenized afresh, so the anchors never come from stale
    // stems.
    if (found && index.titles[*found] == doc.title &&
        index.texts.equals(*found, doc.text)) {
        index.tokens.decode(*found, out);
        return;
    }
    engine::Tokenizer& tok = engine::thread_tokenizer();
    // A word whose stem the index lacks still appends kUnqualified, so each word keeps exactly one
    // entry.
    auto add = [&](std::string_view word) {
        const uint32_t* term = index.find_term(tok.stem(word));
        out.push_back(term ? *term : kUnqualified);
    };
    tok.for_each_word(doc.title, add);
    tok.for_each_word(doc.text, add);
}

}  // namespace

BuildResult build_over_engine(const engine::Index& index, std::span<const DocText> docs, double min_idf,
                              std::size_t anchors_per_doc) {
    BuildResult result;
    std::vector<QualifiedStem> stems;
    std::vector<uint32_t> qualified_of(index.terms.size(), kUnqualified);
    // Live terms in the order a fresh build numbers them (removed documents leave dead terms).
    for (uint32_t t : index.term_order) {
        const double idf = index.idf(t);
        if (!qualifies(idf, min_idf)) continue;
        qualified_of[t] = static_cast<uint32_t>(stems.size());
        stems.push_back({index.terms[t], idf});
    }
    // Returning here keeps the default status, NoQualifiedStems.
    if (stems.empty()) return result;
    AnchorSelector selector(std::move(stems), anchors_per_doc);

    std::vector<std::vector<uint32_t>> selected(docs.size());
    // selected is sized before the parallel run so that each range writes only its own slots. The
    // seen buffer and the scratch vectors are made once per range and reused for every document in
    // it.
    wave::parallel_ranges(docs.size(), 2000, [&](std::size_t begin, std::size_t end) {
        std::vector<uint8_t> seen(selector.stems().size(), 0);
        std::vector<uint32_t> terms, qualified;
        for (std::size_t d = begin; d < end; ++d) {
            document_terms(index, docs[d], terms);
            qualified.clear();
            for (uint32_t t : terms)
                if (t != kUnqualified && qualified_of[t] != kUnqualified) qualified.push_back(qualified_of[t]);
            selector.select(qualified, seen, selected[d]);
        }
    });
    result.index = selector.assemble(selected, docs.size());
    // Built only if assemble produced a non-empty index, otherwise NoAnchors.
    result.status = result.index.size() ? BuildStatus::Built : BuildStatus::NoAnchors;
    return result;
}

}  // namespace vexo::fusion
