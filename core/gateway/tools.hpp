// The tools' workflows: each runs the start-up first, then checks its arguments, then does its
// work through the services and returns a plain record the binding turns into the tool's map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/services.hpp"
#include "ingest/report.hpp"

namespace vexo::gateway {

// ---- search, query and explain ----------------------------------------------------------------

struct SearchHit {
    std::optional<std::string> title;
    std::string text;  // cut to the tool's length
    double score = 0.0;
    std::string source;
    Carried signals;  // search_explain only
};

// The hits of `search`; `text_chars` npos keeps each chunk's whole text (the command line).
std::vector<SearchHit> search(Services& services, const TextArg& query, CountArg top_k,
                              std::size_t text_chars);

struct ContextCut {
    std::size_t hits_given = 0, hits_used = 0, chars_left_out = 0;
    std::optional<long long> context_window;
};

struct QueryAnswer {
    std::vector<SearchHit> results;
    std::optional<std::string> answer;
    std::string confidence;
    std::string no_answer_reason;  // only when there is no answer
    std::optional<ContextCut> context_cut;
};

// The model always reads the first SEARCH_TEXT_CHARS of each hit; `text_chars` is what the results
// carry (npos: each chunk's whole text, for the command line to pick its passage from).
QueryAnswer query(Services& services, const TextArg& query, CountArg top_k,
                  std::size_t text_chars = SEARCH_TEXT_CHARS);

struct Explained {
    std::vector<SearchHit> results;
    json::Value weights;
};

Explained search_explain(Services& services, const TextArg& query, CountArg top_k);

// ---- weights ----------------------------------------------------------------------------------

struct WeightEntry {
    std::string name;          // the name's text form
    bool name_is_text = true;  // only text names can be weight names
    std::optional<double> value;
};

struct WeightsReport {
    json::Value weights;
    bool is_default = false;
};

// `weights` none: the caller gave something other than a map.
WeightsReport set_weights(Services& services, const std::optional<std::vector<WeightEntry>>& weights);
WeightsReport get_weights(Services& services);

// ---- ingestion and sources ----------------------------------------------------------------------

struct IngestSummary {
    long long sources_added = 0, chunks = 0, files = 0;  // chunks and files: the sources' totals
    long long chunks_added = 0, chunks_removed = 0;       // what this call changed
    long long held_chunks = 0, held_files = 0;            // what the sources it added to hold now
    double index_time_ms = 0.0;  // rounded to one decimal
    std::vector<std::string> source_names;
    std::vector<ingest::FileWithoutText> files_without_text;
    std::vector<ingest::FileReadInPart> files_read_in_part;
    ingest::PassedOver passed_over;
    // Addresses whose fetch failed while others of the call were stored: (address, message).
    std::vector<std::pair<std::string, std::string>> failed;
};

// `paths` with a leading "~" already expanded; `name` none or empty: each path names itself.
IngestSummary ingest(Services& services, const std::vector<TextArg>& paths, const TextArg& name);
std::vector<SourceRecord> list_sources(Services& services);
Carried delete_source(Services& services, const TextArg& name);

struct Stats {
    long long total_chunks = 0, total_sources = 0, total_memories = 0;
    bool indexed = false;
    std::vector<std::pair<std::string, Carried>> pipeline;
};

Stats get_stats(Services& services);

// ---- memories and working memory ----------------------------------------------------------------

struct StoredMemory {
    std::string memory_id, stored;
    std::optional<std::string> supersedes;
};

// Tags and session id go to the store as given.
StoredMemory store_memory(Services& services, const TextArg& text, const PassedArg& tags, const PassedArg& session_id);
Carried recall_memory(Services& services, const TextArg& query, CountArg limit, const PassedArg& tags);

struct WorkingMemory {
    std::string key, session_id;
    std::optional<std::string> value;  // set: the preview stored; get: the value read
};

WorkingMemory set_working_memory(Services& services, const TextArg& key, const TextArg& value,
                                 const TextArg& session_id);
WorkingMemory get_working_memory(Services& services, const TextArg& key, const TextArg& session_id);

// ---- source authority -------------------------------------------------------------------------

// `weight` none: not a real number (true, text, an integer too large for a float).
void set_source_authority(Services& services, const TextArg& source_file, std::optional<double> weight,
                          const TextArg& category);
Carried get_authority_summary(Services& services);

}  // namespace vexo::gateway
