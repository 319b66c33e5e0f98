// What the tools' workflows take from outside the gateway: the retrieval pipeline, the corpus
// store, the chunker and the answer composer, passed in as a struct of functions. The binding
// fills it per call (a replaced service calls the replacement, an untouched one the core);
// native tests fill it with fakes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "query/search_road.hpp"

namespace vexo::gateway {

// A value the gateway hands from a service to its caller without looking inside it (a store's
// answer that a tool returns unchanged).
using Carried = std::shared_ptr<const void>;

// A tool's refusal, its message written for the agent to read.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An argument of the wrong type (the host reports it as its type error).
struct ArgumentTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An ordinary failure of a service, never an interrupt: the workflows that go on without the
// service report its kind and message; the others let it through, and the binding then raises
// the service's own error unchanged from `original`.
struct ServiceFailure : std::runtime_error {
    ServiceFailure(std::string kind, std::string message, std::exception_ptr original = nullptr);
    std::string kind, message;
    std::exception_ptr original;
    // what(): "Kind: message", or the kind alone when there is no message.
};

// A text argument as the caller gave it: checks come after the start-up, so the binding records
// what it found instead of refusing it.
struct TextArg {
    enum class Kind { Null, Text, NotText, NoUtf8 };
    Kind kind = Kind::Null;
    std::string text;  // only for Kind::Text

    static TextArg of(std::string text) { return {Kind::Text, std::move(text)}; }
    bool is_text() const { return kind == Kind::Text; }
};

// An argument the tool hands to the store as the caller gave it (a memory's tags, its session id):
// the store decides what it takes. Only text without a UTF-8 form is refused, by name, as for
// every other argument.
struct PassedArg {
    Carried value;              // null: the caller gave none
    bool invalid_text = false;  // it is, or holds, text without a UTF-8 form
};

// A count the caller asked for (top_k, limit), already cut to the range of a long long.
struct CountArg {
    bool integer = true;
    long long value = 0;
};

// ---- records exchanged with the services --------------------------------------------------------

struct Hit {
    std::string doc_id;
    double score = 0.0;
    Carried signals;  // the explain form's per-signal map, passed on unchanged
};

using ChunkMap = std::unordered_map<std::string, query::ChunkFields>;

// A source the store lists: its name and path for naming new sources, and its listing (name,
// type, path, chunks, files, ingested_at as the store gives them) for list_sources.
struct SourceRecord {
    std::string name, path;
    Carried listing;
    long long chunks = 0, files = 0;
};

// What the chunker gave for one path. A folder or file read again gives only its changed files'
// records, with the files it kept and their stamps. A path with neither records nor kept files
// gives nothing, and is written only when rows are held under it: then what it gave is a change
// (a file emptied, a folder left with nothing readable), and the write removes what is gone.
struct Chunked {
    Carried records;
    std::size_t count = 0;
    bool changes_only = false;
    Carried kept, stamps, unlisted;  // unlisted: folders that could not be listed, their files kept
    std::size_t kept_count = 0, unlisted_count = 0;
    bool held = false;  // rows were stored under the path before this read (set by the gateway)
};

struct AddedSource {
    long long chunks = 0, files = 0;
    double index_ms = 0.0;
    // The rows the add changed, when the store tells (a row written again as it was is neither).
    std::optional<long long> rows_added, rows_removed;
    // A store that left the term graph for the call's end: the data directory's write turn, held
    // until finish_adds has built it.
    Carried turn;
};

struct RemovedSource {
    bool removed = false;
    Carried result;  // the store's map, returned unchanged
};

struct ModelWindow {
    long long prompt_budget = 0;                          // tokens the prompt may hold
    std::function<long long(const std::string&)> count;   // tokens of a prompt
    std::optional<long long> context_window;
};

struct Services {
    // Start-up, and then what other processes sharing the data directory committed.
    std::function<void()> start;
    std::function<void()> catch_up;

    struct Pipeline {
        std::function<bool()> indexed;
        std::function<long long()> documents;
        std::function<std::vector<Hit>(const std::string& query, long long top_k)> retrieve;
        std::function<std::vector<Hit>(const std::string& query, long long top_k,
                                       const std::optional<json::Value>& weights)>
            retrieve_explained;
        // One title per id, in order (none: the pipeline gave no text).
        std::function<std::vector<std::optional<std::string>>(const std::vector<std::string>& doc_ids)> titles;
        // The stems the index made of the chunks it holds as they stand, for the exclusions of
        // a structured query (query/search_road); none: every chunk's text is read again.
        query::KnownWords known_words;
        std::function<std::vector<std::pair<std::string, double>>()> default_weights;
        // The stages' statistics, by key; a stage whose call fails is left out.
        std::vector<std::pair<std::string, std::function<Carried()>>> stage_stats;
    } pipeline;

    struct Store {
        std::function<ChunkMap(const std::vector<std::string>& doc_ids)> chunks;
        std::function<std::optional<std::string>(const std::string& key)> config;  // null: no entry
        std::function<void(const std::string& key, const std::string& value)> set_config;
        std::function<std::vector<SourceRecord>()> sources;
        std::function<long long()> source_count;
        // True when the source holds the place `path` names (decided by the store, as ingested).
        std::function<bool(const std::string& name, const std::string& path)> holds_path;
        // Whether rows of files at or below the place of a local path are stored, whoever read them
        // (what a reading road's write of that path may remove); none: the store does not tell.
        std::function<bool(const std::string& path)> holds_rows_under;
        // The stamps that vouch for the files at or below the path's place, whichever source read
        // them (a stamp belongs to its file), as the chunker takes them back.
        std::function<Carried(const std::string& name, const std::string& path)> file_stamps;
        // (chunks, files) the named sources hold together, a file two of them claim counted once;
        // none: the store does not tell (its sources' counts are summed).
        std::function<std::optional<std::pair<long long, long long>>(const std::vector<std::string>& names)> held_by;
        // (chunks, files) stored under the paths together, a file two of them hold counted once;
        // none: the store does not tell (the adds' counts are summed).
        std::function<std::optional<std::pair<long long, long long>>(const std::vector<std::string>& paths)> held_under;
        std::function<AddedSource(const std::string& name, const std::string& type, const std::string& path,
                                  const Chunked& chunked)>
            add;
        // The term graph over every add that left it for the call's end (those that returned a
        // turn), once; its time in ms.
        std::function<double()> finish_adds;
        std::function<RemovedSource(const std::string& name)> remove;
        std::function<std::string(const std::string& text, const Carried& tags, const Carried& session_id)>
            store_memory;
        std::function<std::optional<std::string>(const std::string& memory_id)> supersedes;
        std::function<Carried(const std::string& query, long long limit, const Carried& tags)> recall;
        std::function<long long()> memory_count;
        std::function<void(const std::string& file, double weight, const std::string& category)> set_authority;
        std::function<Carried()> authority_summary;
        std::function<std::string()> data_dir;
    } store;

    struct Chunker {
        std::function<Chunked(const std::string& type, const std::string& path, const std::string& source,
                              const std::string& clone_dir)>
            chunk;
        // False while a folder or file of this type cannot be read for changes only (a replaced
        // chunk_directory or chunk_file is obeyed through the full road).
        std::function<bool(const std::string& type)> reads_changes;
        // A folder's or file's changes since the stamps given (none: every file is read). `held`:
        // rows are stored under the path, so a folder read again with no entries at all keeps them
        // on a guess.
        std::function<Chunked(const std::string& type, const std::string& path, const std::string& source, bool held,
                              const Carried& stamps)>
            chunk_changes;
        std::function<std::string(const std::string& url)> clone_folder_name;
        std::string code_host;
    } chunker;

    struct Composer {
        std::function<bool()> present;
        std::function<bool()> configured;
        std::function<std::optional<std::string>()> problem;  // why start-up left it without a model
        std::function<std::optional<ModelWindow>()> window;   // none: the model takes any prompt
        std::function<std::optional<std::string>(const std::string& prompt, const std::string& system)> generate;
    } composer;
};

}  // namespace vexo::gateway
