#include "query/term_graph_upkeep.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/interruption.hpp"
#include "query/term_graph.hpp"
#include "query/term_graph_codec.hpp"
#include "store/chunk_log.hpp"

namespace vexo::query {

namespace {

namespace chunk_log = store::chunk_log;

constexpr std::size_t kTextBatch = 1024;

bool has_chunks_table(sql::Connection& db) {
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'")->fetchone().has_value();
}

bool has_rows(sql::Connection& db) {
    return has_chunks_table(db) && db.execute("SELECT 1 FROM chunks LIMIT 1")->fetchone().has_value();
}

// The journal and the state tables, before the graph reads a position.
void prepare_state(sql::Connection& db) {
    if (has_chunks_table(db)) chunk_log::create(db);
    graph_state::create_tables(db);
    try {
        graph_state::add_missing_side(db);
    } catch (const graph_state::Inconsistent&) {
        // Counts that do not read back are not usable: the graph is counted from the rows.
    }
}

// Tells the caller once per call that the count begins.
class Progress {
public:
    explicit Progress(const UpkeepHooks& hooks) : hooks_(hooks) {}
    void counting() {
        if (told_ || !hooks_.counting) return;
        told_ = true;
        hooks_.counting();
    }

private:
    const UpkeepHooks& hooks_;
    bool told_ = false;
};

std::vector<std::vector<std::string>> terms_of(const UpkeepHooks& hooks, const std::vector<std::string>& texts) {
    auto terms = hooks.tokenize(texts);
    if (terms.size() != texts.size()) throw std::runtime_error("the tokenizer gave no terms for some texts");
    return terms;
}

// Feeds every row to the builder; false when there was none.
bool count_rows(TermGraphBuilder& builder, const ChunkBatches& rows, const UpkeepHooks& hooks, Progress& progress) {
    bool any = false;
    std::vector<std::string_view> views;
    for (auto batch = rows(); !batch.empty(); batch = rows()) {
        interruption_point();
        if (!any) progress.counting();
        any = true;
        std::vector<std::string> texts;
        texts.reserve(batch.size());
        for (auto& row : batch) texts.push_back(std::move(row.text));
        auto terms = terms_of(hooks, texts);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            views.assign(terms[i].begin(), terms[i].end());
            builder.add_text(views, batch[i].rowid);
        }
    }
    return any;
}

graph_state::Summary summary_of(const GraphResult& graph) {
    return {static_cast<std::int64_t>(graph.terms_with_neighbours), static_cast<std::int64_t>(graph.edges.size()),
            static_cast<std::int64_t>(graph.hubs.size())};
}

UpkeepResult counted(UpkeepRoad road, const GraphResult& graph) {
    UpkeepResult out;
    out.road = road;
    out.counted = true;
    out.summary = summary_of(graph);
    out.pair_runs = graph.pair_runs;
    return out;
}

// The build from every row of the store's own connection. Besides the graph it keeps the counts
// and the journal position for the next update, written with the graph in one transaction; the
// position is recorded only when no chunk changed while the rows were read. The caller's
// attempt loop has just prepared the journal and the state tables (prepare_state).
UpkeepResult full_build(sql::Connection& db, const UpkeepHooks& hooks, const std::string& tokenizer_mark,
                        const UpkeepSettings& settings, Progress& progress) {
    const std::int64_t seq_before = chunk_log::last_seq(db);
    auto counted_position = [&]() -> std::optional<std::int64_t> {
        if (chunk_log::last_seq(db) == seq_before) return seq_before;
        return std::nullopt;
    };
    auto keep_empty_counts = [&] {
        graph_state::install(db, {}, {}, 0, nullptr, nullptr, counted_position(), tokenizer_mark, settings.choice_reach);
        return UpkeepResult{};
    };

    TermGraphBuilder builder(settings.pair_memory_bytes);
    bool any = false;
    {
        auto cursor = db.execute(kChunkTextsSql);
        any = count_rows(builder, chunk_batches(*cursor), hooks, progress);
    }
    if (!any) return keep_empty_counts();

    graph_state::Collector pairs;
    PairSink sink;
    sink.add = [&](const std::vector<CountedPair>& found) { pairs.add(found); };
    GraphResult graph = builder.build(&sink);
    if (graph.total_windows == 0) return keep_empty_counts();
    graph_state::install(db, builder.ranked_terms(), builder.term_windows(), graph.total_windows, &pairs, &graph,
                         counted_position(), tokenizer_mark, settings.choice_reach);
    return counted(UpkeepRoad::Build, graph);
}

// The terms of journaled rows, tokenized a batch at a time; each text is dropped once tokenized.
template <class Row>
std::vector<graph_state::TokenizedRow> tokenized(const UpkeepHooks& hooks, std::vector<Row>& rows) {
    std::vector<graph_state::TokenizedRow> out;
    out.reserve(rows.size());
    for (std::size_t begin = 0; begin < rows.size(); begin += kTextBatch) {
        interruption_point();
        std::size_t end = std::min(rows.size(), begin + kTextBatch);
        std::vector<std::string> texts;
        for (std::size_t i = begin; i < end; ++i) texts.push_back(std::move(rows[i].text));
        auto terms = terms_of(hooks, texts);
        for (std::size_t i = begin; i < end; ++i) out.push_back({rows[i].rowid, std::move(terms[i - begin])});
    }
    return out;
}

// The tokens of rows, counted a batch at a time without holding their terms; stops past `most`.
template <class Row>
std::size_t count_tokens(const UpkeepHooks& hooks, const std::vector<Row>& rows, std::size_t most) {
    std::size_t tokens = 0;
    for (std::size_t begin = 0; begin < rows.size() && tokens <= most; begin += kTextBatch) {
        interruption_point();
        std::vector<std::string> texts;
        for (std::size_t i = begin; i < std::min(rows.size(), begin + kTextBatch); ++i) texts.push_back(rows[i].text);
        for (const auto& terms : terms_of(hooks, texts)) tokens += terms.size();
    }
    return tokens;
}

template <class Row>
std::size_t text_bytes(const std::vector<Row>& rows) {
    std::size_t bytes = 0;
    for (const auto& row : rows) bytes += row.text.size();
    return bytes;
}

// Whether a change is too large for an update: it brings more window pairs (28 a token at most)
// than an update takes in (UpkeepSettings) and more tokens than an eighth of the corpus's windows,
// so that the count from the rows costs at most about eight times the change. A text has no more
// tokens than bytes, so small changes are settled without tokenizing twice.
bool too_large_for_update(sql::Connection& db, const UpkeepHooks& hooks, const chunk_log::Delta& delta,
                          std::size_t pair_limit) {
    constexpr std::size_t kPairsPerToken = 28, kCorpusShare = 8;
    const auto windows = static_cast<std::size_t>(std::max<std::int64_t>(graph_state::stored_windows(db).value_or(0), 0));
    const std::size_t most = std::max(pair_limit / kPairsPerToken, windows / kCorpusShare);
    if (text_bytes(delta.removed) + text_bytes(delta.added) <= most) return false;
    const std::size_t removed = count_tokens(hooks, delta.removed, most);
    return removed > most || removed + count_tokens(hooks, delta.added, most - removed) > most;
}

UpkeepResult already_current(sql::Connection& db, Progress& progress) {
    UpkeepResult out;
    out.road = UpkeepRoad::Current;
    if (has_rows(db)) progress.counting();
    if (auto summary = graph_state::stored_summary(db)) {
        out.counted = true;
        out.summary = *summary;
    }
    return out;
}

}  // namespace

ChunkBatches chunk_batches(sql::Cursor& cursor) {
    return [&cursor] {
        std::vector<ChunkText> out;
        for (auto& row : cursor.fetchmany(kTextBatch)) {
            const auto* rowid = std::get_if<std::int64_t>(&row[0]);
            auto* text = std::get_if<std::string>(&row[1]);
            out.push_back({rowid ? *rowid : -1, text ? std::move(*text) : std::string()});
        }
        return out;
    };
}

UpkeepResult bring_graph_up_to_date(sql::Connection& db, const UpkeepHooks& hooks, const std::string& tokenizer_mark,
                                    const UpkeepSettings& settings) {
    Progress progress(hooks);
    // Another writer may move the journal while an update reads it: the newer stretch is taken,
    // a few times at most, before the rows are counted whole.
    for (int attempt = 0; attempt < 3; ++attempt) {
        prepare_state(db);
        auto position = graph_state::usable_position(db, tokenizer_mark);
        if (!position) break;
        chunk_log::Delta delta = chunk_log::changes_after(db, *position, true);
        if (delta.needs_rebuild) break;
        if (delta.to_seq == *position) return already_current(db, progress);
        if (has_rows(db)) progress.counting();
        if (too_large_for_update(db, hooks, delta, settings.update_pair_limit)) break;
        auto removed = tokenized(hooks, delta.removed);
        auto added = tokenized(hooks, delta.added);
        graph_state::Applied applied =
            graph_state::apply_changes(db, *position, delta.to_seq, removed, added, hooks.tokenize,
                                       settings.unknown_first_limit, settings.choice_reach);
        if (applied.moved) continue;
        if (applied.rebuild) break;
        if (!applied.wrote_graph) {
            UpkeepResult out;
            out.road = UpkeepRoad::Update;
            return out;
        }
        UpkeepResult out = counted(UpkeepRoad::Update, applied.graph);
        out.chose_from_kept = applied.chose_from_kept;
        return out;
    }
    return full_build(db, hooks, tokenizer_mark, settings, progress);
}

UpkeepResult build_graph_from(sql::Connection& db, const ChunkBatches& rows, const UpkeepHooks& hooks,
                              const UpkeepSettings& settings) {
    Progress progress(hooks);
    TermGraphBuilder builder(settings.pair_memory_bytes);
    if (!count_rows(builder, rows, hooks, progress)) return {};
    GraphResult graph = builder.build();
    if (graph.total_windows == 0) return {};
    write_graph(db, graph);
    return counted(UpkeepRoad::Build, graph);
}

}  // namespace vexo::query
