// Keeping the term graph equal to a build over every chunk after each change of the chunks.
//
// On the store's own connection the graph takes the journaled change into the counts it keeps
// (term_graph_state.hpp), which costs about the change rather than the corpus, and counts every
// row again only when those counts cannot take it. Either road leaves the tables a build from
// every row leaves: edges found again take their new weight, other stored edges stay, the hubs
// are replaced. Everything runs on the caller's thread; the caller runs one upkeep at a time on
// a database. An Interruptible on that thread (common/interruption.hpp) is asked between steps
// (a batch of texts, a text's windows, a batch of pairs, a stored row); when it says stop, the
// upkeep throws Interrupted with nothing written: the graph stays where it stood, behind the
// rows, and the next upkeep brings it up to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/term_graph_state.hpp"
#include "store/sqlite.hpp"

namespace vexo::query {

// What the caller lends the upkeep.
struct UpkeepHooks {
    graph_state::Tokenize tokenize;  // the pipeline's terms of each text
    std::function<void()> counting;  // the rows hold texts and the count begins (once per call)
};

// Budgets and reaches. The defaults serve every caller; tests narrow them to send small corpora
// down the roads that large ones take (a spilled count, a choice out of reach, first counts
// placed again from every kept pair).
struct UpkeepSettings {
    // Cap of the pair count's table; its budget follows the input up to it (term_graph.hpp).
    std::size_t pair_memory_bytes = std::size_t{1} << 30;
    // An update's hold on kept pairs whose first count was removed (24 bytes each); past it,
    // placing those counts again reads every kept pair once more.
    std::size_t unknown_first_limit = std::size_t{1} << 18;
    double choice_reach = graph_state::kChoiceReach;
    // The most window pairs (up to 28 a token of the removed and added rows) an update takes in:
    // it holds each changed pair and every row it touches (about 100 bytes a pair at 100,000
    // distinct words), while a build's count goes to disk past its budget. A larger change (about
    // 75,000 tokens, half a megabyte of text) is counted from the rows, unless it is small beside
    // the corpus (an eighth of its windows), where that count would cost far more than the change.
    std::size_t update_pair_limit = std::size_t{1} << 21;
};

enum class UpkeepRoad {
    Build,    // counted from every row
    Update,   // took the journaled change into the kept counts
    Current,  // the graph already stood at the newest journal entry
};

struct UpkeepResult {
    UpkeepRoad road = UpkeepRoad::Build;
    // The rows have windows: the tables hold the graph of this summary and the graph is ready.
    bool counted = false;
    graph_state::Summary summary;
    std::size_t pair_runs = 0;  // sorted runs a build's pair count wrote to disk
    bool chose_from_kept = false;  // an update that weighed only the pairs its change touched
};

// Brings the graph on the store's connection up to its chunk rows: journal, kept counts and the
// graph's tables in one transaction. tokenizer_mark: how the tokenizer splits a probe text; counts
// kept under another mark are counted again.
UpkeepResult bring_graph_up_to_date(sql::Connection& db, const UpkeepHooks& hooks, const std::string& tokenizer_mark,
                                    const UpkeepSettings& settings = {});

// Every chunk's text in rowid order, a plain table scan's order, spelled out because the kept
// first-count positions rest on it.
inline constexpr const char* kChunkTextsSql = "SELECT rowid, text FROM chunks ORDER BY rowid";

struct ChunkText {
    std::int64_t rowid;
    std::string text;
};
// The next batch of chunk texts in rowid order; empty at the end.
using ChunkBatches = std::function<std::vector<ChunkText>()>;
// The batches of a cursor over kChunkTextsSql (rowid, text); the cursor outlives them.
ChunkBatches chunk_batches(sql::Cursor& cursor);

// A build from rows read elsewhere (another connection to the corpus): writes only the graph's
// tables through db and keeps no counts.
UpkeepResult build_graph_from(sql::Connection& db, const ChunkBatches& rows, const UpkeepHooks& hooks,
                              const UpkeepSettings& settings = {});

}  // namespace vexo::query
