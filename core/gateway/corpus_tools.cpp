// ingest, list_sources, delete_source and get_stats.

#include <algorithm>
#include <memory>
#include <tuple>

#include "common/files.hpp"
#include "common/name_text.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/tool_steps.hpp"
#include "gateway/tools.hpp"
#include "common/address_place.hpp"
#include "store/file_rows.hpp"

namespace vexo::gateway {

namespace {

struct IngestPlan {
    std::optional<std::string> given_name;
    // paths: what a source and its rows keep; fetched: what is read (an address with the user
    // information it was given, which only the request carries).
    std::vector<std::string> paths, types, fetched;
};

// The two kinds of path: a folder or file of this machine, or an address that is fetched or cloned.
bool is_local_type(std::string_view type) { return type == "directory" || type == "file"; }
bool is_address_type(std::string_view type) { return type == "web" || type == "git"; }

std::optional<std::string> given_name(const TextArg& name) {
    require_utf8(name, "Source name");
    if (!name.is_text() || name.text.empty()) return std::nullopt;  // an empty name counts as none
    if (auto problem = source_name_problem(name.text)) throw ToolError(*problem);
    return name.text;
}

// Every path is classified before anything is stored: a call that names a missing path stores
// nothing, whichever place that path has in the list.
IngestPlan plan_ingest(const Services& services, const std::vector<TextArg>& paths, const TextArg& name) {
    IngestPlan plan;
    plan.given_name = given_name(name);
    for (const TextArg& path : paths) require_utf8(path, "Path");
    std::vector<std::string> missing, refused;
    for (const TextArg& path : paths) {
        if (!path.is_text()) throw ArgumentTypeError("expected text");
        std::optional<std::string> type = path_type(path.text, services.chunker.code_host);
        if (!type) missing.push_back(names::name_text(path.text));
        bool local = type && is_local_type(*type);
        // The place, decided here once: what is read and kept, whichever folder a later process
        // starts in. An address is kept without user information, which only the fetch sees.
        bool address = type && is_address_type(*type);
        plan.paths.push_back(local ? store::place_of(path.text) : address ? url::address_place(path.text) : path.text);
        plan.fetched.push_back(address ? path.text : plan.paths.back());
        plan.types.push_back(type.value_or(""));
        if (local)
            if (auto refusal = data_directory_refusal(plan.paths.back(), *type)) refused.push_back(*refusal);
    }
    if (!missing.empty()) throw ToolError(path_not_found_message(text::join(missing, ", ")));
    if (!refused.empty()) throw ToolError(text::join(refused, "; "));
    return plan;
}

long long chunks_held(const Services& services, const std::string& source) {
    for (const SourceRecord& record : services.store.sources())
        if (record.name == source) return record.chunks;
    return 0;
}

// A name is free for a path when no source holds it, or when the source that holds it holds
// this path's place. Nothing is written until every path is chunked, so the names this call gave
// earlier paths count too: taken, unless given to this same path.
std::string free_source_name(const Services& services, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& given) {
    std::vector<std::string> taken;
    for (const auto& [name, _] : given) taken.push_back(name);
    for (const SourceRecord& record : services.store.sources()) taken.push_back(record.name);
    return distinct_source_name(source_name(path, std::nullopt), taken, [&](const std::string& name) {
        bool given_here = false, given_elsewhere = false;
        for (const auto& [earlier, earlier_path] : given)
            if (earlier == name) (earlier_path == path ? given_here : given_elsewhere) = true;
        return given_here || (!given_elsewhere && services.store.holds_path(name, path));
    });
}

// What the sources the call added to hold now: each file once, also when two of them claim it.
void count_held(const Services& services, IngestSummary& out) {
    std::vector<std::string> names;
    for (const auto& name : out.source_names)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (services.store.held_by)
        if (auto held = services.store.held_by(names)) {
            std::tie(out.held_chunks, out.held_files) = *held;
            return;
        }
    for (const SourceRecord& record : services.store.sources()) {
        if (std::find(names.begin(), names.end(), record.name) == names.end()) continue;
        out.held_chunks += record.chunks;
        out.held_files += record.files;
    }
}

// Clones made by ingest live in the data directory, one folder per repository address.
std::string clone_dir_for(const Services& services, const std::string& url) {
    std::string repos = services.store.data_dir() + "/_repos";
    files::make_private_dir(repos);
    return repos + "/" + services.chunker.clone_folder_name(url);
}

// A folder or file reads only what changed since its files' stamps; the store keeps the other
// files' rows. A local path under which rows are stored is held: what it gives, even nothing, is a
// change to write. Where no rows are held, the stamps (of files that gave no text) vouch only for
// a path the name holds (`again`): a pictures-only folder is not read again each time, and a file
// a folder source read is read for a new root and says why it gives nothing.
Chunked chunk_one(const Services& services, const std::string& type, const std::string& path,
                  const std::string& fetched, const std::string& source, bool again) {
    if (is_local_type(type)) {
        bool held = services.store.holds_rows_under && services.store.holds_rows_under(path);
        if (!services.chunker.reads_changes(type)) {
            Chunked out = services.chunker.chunk(type, fetched, source, {});
            out.held = held;
            return out;
        }
        const bool vouched = held || again;
        Chunked out = services.chunker.chunk_changes(type, path, source, held,
                                                     vouched ? services.store.file_stamps(source, path) : Carried{});
        out.held = held;
        return out;
    }
    std::string clone_dir = type == "git" ? clone_dir_for(services, path) : std::string();
    return services.chunker.chunk(type, fetched, source, clone_dir);
}

// One path of the call, chunked, with how many files its chunking looked at.
struct ChunkedPath {
    std::string path, type, source;
    // The path as messages show it: a local path's name as text, an address as it is.
    std::string shown() const { return is_address_type(type) ? path : names::name_text(path); }
    Chunked chunked;
    std::size_t files_seen = 0;
    bool repeated = false;  // the same path under the same name earlier in the call: read once
    // A local path the name already holds: ingesting it again is never a failure, whatever it
    // gives now (its files moved out or emptied and gone: nothing changed for the name).
    bool again = false;
    // Rows to hold: files read that gave text, or files left unread because they did not change
    // (or because a folder above them could not be listed).
    bool gives_rows() const { return chunked.count > 0 || chunked.kept_count > 0 || chunked.unlisted_count > 0; }
    // What the store holds under the path changes: rows to hold, or rows held that this read may
    // remove (a file that has no text now is a change, not a failure).
    bool changes() const { return gives_rows() || chunked.held || again; }
};

// Every path is chunked before anything is written, so a call that will report failure (a
// chunker's error, or no path giving anything) writes nothing.
std::vector<ChunkedPath> chunk_paths(const Services& services, const IngestPlan& plan, const ingest::IngestReport& report,
                                     IngestSummary& summary) {
    std::vector<ChunkedPath> out;
    std::vector<std::pair<std::string, std::string>> given;  // (name, path) of the paths before
    for (std::size_t i = 0; i < plan.paths.size(); ++i) {
        ChunkedPath one{plan.paths[i], plan.types[i], {}, {}, 0, false};
        // Without a given name, a second place whose last component is taken gets a name of its own.
        one.source = plan.given_name ? *plan.given_name : free_source_name(services, one.path, given);
        one.repeated = std::find(given.begin(), given.end(), std::make_pair(one.source, one.path)) != given.end();
        given.emplace_back(one.source, one.path);
        if (one.repeated) {
            out.push_back(std::move(one));
            continue;
        }
        std::size_t done_before = report.snapshot().done;
        one.again = is_local_type(one.type) && services.store.holds_path &&
                    services.store.holds_path(one.source, one.path);
        try {
            one.chunked = chunk_one(services, one.type, one.path, plan.fetched[i], one.source, one.again);
        } catch (const ServiceFailure& failure) {
            // One address that cannot be fetched or cloned does not keep the others from being tried.
            if (!is_address_type(one.type)) throw ToolError(ingest_failure_message(one.shown(), failure.message));
            summary.failed.emplace_back(one.path, failure.message);
            continue;
        }
        one.files_seen = report.snapshot().done - done_before;
        out.push_back(std::move(one));
    }
    return out;
}

// Every reason the addresses that could not be fetched give, one after another.
std::string fetch_failures(const IngestSummary& summary) {
    std::vector<std::string> reasons;
    for (const auto& [path, message] : summary.failed) reasons.push_back(ingest_failure_message(path, message));
    return text::join(reasons, "; ");
}

// An ingest where no path gives anything is a failure, said before anything is written, with the
// reasons of the addresses that failed.
void refuse_when_nothing(const std::vector<ChunkedPath>& chunked, const ingest::IngestReport& report,
                         const IngestSummary& summary) {
    std::vector<std::string> without_files, all_failed;
    for (const ChunkedPath& one : chunked) {
        if (one.changes()) return;
        if (!one.repeated) (one.files_seen ? all_failed : without_files).push_back(one.shown());
    }
    if (without_files.empty() && all_failed.empty()) {
        if (!summary.failed.empty()) throw ToolError(fetch_failures(summary));
        return;
    }
    std::string message =
        nothing_ingested_message(without_files, all_failed, ingest::passed_over_summary(report.files_passed_over()));
    if (!summary.failed.empty()) message += "; " + fetch_failures(summary);
    throw ToolError(message);
}

// What the call's paths hold together, each chunk and file once, where the store tells; else the
// adds' own counts stay summed.
void count_written(const Services& services, const std::vector<std::string>& paths, IngestSummary& out) {
    if (!services.store.held_under || paths.empty()) return;
    if (auto held = services.store.held_under(paths)) std::tie(out.chunks, out.files) = *held;
}

void write_paths(const Services& services, std::vector<ChunkedPath>& chunked, IngestSummary& out,
                 std::vector<Carried>& turns, std::vector<std::string>& written) {
    for (ChunkedPath& one : chunked) {
        // A path that gave nothing and held nothing beside others that did is left as it stands.
        if (!one.changes()) continue;
        long long before = chunks_held(services, one.source);
        AddedSource added = services.store.add(one.source, one.type, one.path, one.chunked);
        if (added.turn) turns.push_back(added.turn);
        long long count = static_cast<long long>(one.chunked.count);
        // A store that does not tell what changed: what the source's count says.
        out.chunks_added += added.rows_added.value_or(count);
        out.chunks_removed += added.rows_removed.value_or(std::max(0LL, before + count - added.chunks));
        out.chunks += added.chunks;
        out.files += added.files;
        out.index_time_ms += added.index_ms;
        if (std::find(out.source_names.begin(), out.source_names.end(), one.source) == out.source_names.end())
            out.source_names.push_back(one.source);
        written.push_back(one.path);
    }
}

void ingest_paths(const Services& services, const IngestPlan& plan, const ingest::IngestReport& report,
                  IngestSummary& out) {
    std::vector<ChunkedPath> chunked = chunk_paths(services, plan, report, out);
    refuse_when_nothing(chunked, report, out);
    // The write turn of every add that left the term graph for now: let go when this call ends,
    // after the graph took the rows of all of them.
    std::vector<Carried> turns;
    std::vector<std::string> written;
    try {
        write_paths(services, chunked, out, turns, written);
    } catch (const ServiceFailure&) {
        // What the earlier paths wrote stays, with its term graph; the failure is the call's.
        if (!turns.empty()) try {
                services.store.finish_adds();
            } catch (const ServiceFailure&) {
            }
        throw;
    }
    if (!turns.empty()) out.index_time_ms += services.store.finish_adds();
    count_written(services, written, out);
    count_held(services, out);
    // Every path given counts, also one that gave no chunks, but not an address that failed;
    // source_names lists those that added.
    out.sources_added = static_cast<long long>(plan.paths.size() - out.failed.size());
    out.index_time_ms = text::py_round(out.index_time_ms, 1);
}

// The paths as ingest takes them: a leading "~" expanded, as a shell would have done.
std::vector<TextArg> home_expanded(const std::vector<TextArg>& paths) {
    std::vector<TextArg> out = paths;
    for (TextArg& path : out)
        if (path.is_text()) path.text = expand_home(path.text);
    return out;
}

}  // namespace

IngestSummary ingest(Services& services, const std::vector<TextArg>& paths, const TextArg& name) {
    std::vector<TextArg> expanded = home_expanded(paths);
    // The files this call reads report here (what gave no text, what no reader takes), so the
    // agent learns what the corpus leaves out.
    auto report = std::make_shared<ingest::IngestReport>();
    IngestSummary out;
    {
        ingest::EnteredReport entered(report, true);
        start_up_current(services);
        ingest_paths(services, plan_ingest(services, expanded, name), *report, out);
    }
    out.files_without_text = report->files_without_text();
    out.files_read_in_part = report->files_read_in_part();
    out.passed_over = report->files_passed_over();
    return out;
}

std::vector<SourceRecord> list_sources(Services& services) {
    start_up_current(services);
    return services.store.sources();
}

Carried delete_source(Services& services, const TextArg& name) {
    start_up_current(services);
    require_utf8(name, "Source name");
    if (!name.is_text()) throw ArgumentTypeError("Source name must be text");
    RemovedSource removed = services.store.remove(name.text);
    if (!removed.removed) throw ToolError(source_not_found_message(name.text));
    return removed.result;
}

Stats get_stats(Services& services) {
    start_up_current(services);
    Stats out;
    for (const auto& [key, stats] : services.pipeline.stage_stats) {
        try {
            out.pipeline.emplace_back(key, stats());
        } catch (const ServiceFailure&) {
            // a stage that cannot report is left out
        }
    }
    try {
        out.total_memories = services.store.memory_count();
    } catch (const ServiceFailure&) {
        out.total_memories = 0;
    }
    out.indexed = services.pipeline.indexed();
    out.total_chunks = out.indexed ? services.pipeline.documents() : 0;
    out.total_sources = services.store.source_count();
    return out;
}

}  // namespace vexo::gateway
