// Change check, refresh and watcher of directory sources. The walk, the comparison and the row
// replacement are in core/store/directory_sources; this file reads the manifest entry, calls the
// chunker for the files to read, keeps the manifest in step and runs the watcher thread.
#include "corpus_store/directory_sources.hpp"

#include "py_string.hpp"

#include <optional>
#include <chrono>
#include <unordered_map>
#include <thread>

#include "common/beneath.hpp"
#include "common/timestamp.hpp"
#include "corpus_store/instance_state.hpp"
#include "corpus_store/workflow_services.hpp"
#include "py_names.hpp"
#include "py_text.hpp"
#include "py_walk_selection.hpp"
#include "store/directory_sources.hpp"
#include "store/stored_names.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
using bridge::truthy;

store::FileRows file_rows(nb::handle self) { return store::FileRows(connection_of(self)); }

nb::object entry_of(nb::handle self, nb::handle name) { return self.attr("sources").attr("get")(name); }

// Every listed source takes part: its roots are checked by what each is now (a folder walked, a
// file looked at), whatever type its last ingest gave the entry; addresses are never walked.
bool is_listed_entry(nb::handle entry) { return !entry.is_none() && truthy(entry); }

nb::list path_list(const std::vector<std::string>& paths) {
    nb::list out;
    for (const auto& p : paths) out.append(bridge::py_str(p));  // names as text
    return out;
}

nb::dict change_set(const store::ChangeSet& changes) {
    nb::dict out;
    out["new"] = path_list(changes.added);
    out["changed"] = path_list(changes.changed);
    out["deleted"] = path_list(changes.deleted);
    return out;
}

// The lines about kept roots from this thread's last change check: the refresh and the watcher say
// them, once a check, the watcher before its own line about the source.
std::vector<std::string>& last_kept() {
    thread_local std::vector<std::string> lines;
    return lines;
}
thread_local bool polling = false;
// How many files this thread's last change check found changed only in their reader's generation.
thread_local std::size_t last_reader_changed = 0;

void say_kept() {
    for (const auto& line : last_kept()) bridge::print_line(line);
    last_kept().clear();
}

// A store that serves callers of a server (its `_allowed_folders`, set by the server: a function
// giving the operator's folders) walks and reads beneath those folders only, on the thread doing
// it: a root outside them is kept unwalked. Without it the store reads for its operator.
void guard_for_callers(nb::handle self, std::optional<beneath::Guard>& guard) {
    nb::object folders = nb::getattr(self, "_allowed_folders", nb::none());
    if (folders.is_none()) return;
    std::vector<std::string> places;
    for (nb::handle folder : folders()) places.push_back(py::fs_encode(folder));
    guard.emplace(places);
}

nb::dict check_for_changes(nb::handle self, nb::handle name) {
    last_reader_changed = 0;
    nb::object entry = entry_of(self, name);
    if (!is_listed_entry(entry)) return change_set({});
    std::optional<beneath::Guard> guard;
    guard_for_callers(self, guard);
    store::WalkSelection selection = py::walk_selection();
    std::string source = nb::cast<std::string>(name);
    auto rows = file_rows(self);
    store::ChangeSet changes = without_gil([&] { return store::detect_source_changes(rows, source, selection); });
    last_kept().clear();
    for (const auto& kept : changes.kept) last_kept().push_back(store::identity::kept_line(kept));
    last_reader_changed = changes.reader_changed;
    return change_set(changes);
}

// The ordinary errors that make one file unreadable for a refresh: it is skipped.
bool is_file_error(nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_UnicodeError);
}

// The chunk rows of one file, stamped with the time of the very file read, taken before it was
// chunked, so an edit made while it is read is seen by the next check. `path` is the file's name as
// text (as the check found it); it is read by its place's bytes, pinned for the read. A file that
// cannot be read gets no stamp: it is not among the files read, and what it held stays.
bool collect_file(nb::handle chunk_file, nb::handle path, nb::handle name, std::vector<store::ChunkRow>& rows,
                  std::unordered_map<std::string, store::FileStamp>& stamps) {
    std::string text = nb::cast<std::string>(path), bytes = names::name_bytes(text);
    std::optional<store::StampedRead> reading;
    std::string place;
    without_gil([&] {
        place = store::place_of(bytes);
        reading.emplace(place);
    });
    if (!reading->stamp()) return false;
    const double mtime = reading->stamp()->mtime_seconds();
    nb::object records;
    try {
        records = chunk_file(py::fs_decode(place), name);
    } catch (nb::python_error& e) {
        if (!is_file_error(e)) throw;
        return false;
    }
    store::FileStamp stamp = *reading->stamp();
    stamp.path = text;
    stamps.emplace(text, std::move(stamp));
    using bridge::from_python;
    using py::name_value;
    for (nb::handle r : records) {
        nb::object get = r.attr("get");
        rows.push_back({name_value(r["doc_id"], 1), name_value(get("title", ""), 2), from_python(r["text"], 3),
                        name_value(get("source_file", ""), 5), from_python(get("line", nb::none()), 6), mtime});
    }
    return true;
}

nb::dict refresh_counts(std::size_t added, std::size_t changed, std::size_t deleted, std::size_t chunks_added,
                        long long chunks_removed) {
    nb::dict out;
    out["new_files"] = added;
    out["changed_files"] = changed;
    out["deleted_files"] = deleted;
    out["chunks_added"] = chunks_added;
    out["chunks_removed"] = chunks_removed;
    return out;
}

// The files of the refresh with the path of the source each lies under and the place it names.
std::vector<store::FileRead> files_read(nb::handle self, const std::string& source, const nb::list& added,
                                        const nb::list& changed,
                                        const std::unordered_map<std::string, store::FileStamp>& stamps) {
    store::FileRows rows = file_rows(self);
    auto roots = without_gil([&] { return rows.places(source); });
    std::vector<store::FileRead> out;
    for (const nb::list* list : {&added, &changed})
        for (nb::handle path : *list) {
            std::string text = nb::cast<std::string>(path);
            auto stamp = stamps.find(text);
            if (stamp == stamps.end()) continue;  // not read: what it held stays
            std::string place = store::place_of_name(text);
            auto root = store::root_of(roots, text);
            out.push_back({text, place, root ? root->place : place, stamp->second});
        }
    return out;
}

nb::dict refresh_source(nb::handle self, nb::handle name) {
    std::optional<beneath::Guard> guard;
    guard_for_callers(self, guard);
    last_kept().clear();
    nb::dict changes = nb::cast<nb::dict>(self.attr("check_for_changes")(name));
    if (!polling) say_kept();
    nb::list added = nb::cast<nb::list>(changes["new"]), changed = nb::cast<nb::list>(changes["changed"]),
             deleted = nb::cast<nb::list>(changes["deleted"]);
    if (!nb::len(added) && !nb::len(changed) && !nb::len(deleted)) return refresh_counts(0, 0, 0, 0, 0);
    nb::object chunk_file = nb::module_::import_("vexo_retrieval.chunker").attr("chunk_file");
    store::RefreshRows refresh;
    refresh.name = nb::cast<std::string>(name);
    if (last_reader_changed) bridge::print_line("  " + store::reader_changed_line(last_reader_changed));
    std::unordered_map<std::string, store::FileStamp> stamps;  // taken before each read
    for (nb::handle path : added) collect_file(chunk_file, path, name, refresh.rows, stamps);
    for (nb::handle path : changed)
        if (!collect_file(chunk_file, path, name, refresh.rows, stamps))
            bridge::print_line("  " + nb::cast<std::string>(path) + ": cannot be read; its rows are kept");
    std::size_t chunks_added = refresh.rows.size();
    refresh.read = files_read(self, refresh.name, added, changed, stamps);
    for (nb::handle path : deleted) refresh.gone.push_back(nb::cast<std::string>(path));
    refresh.ingested_at = timestamp::now_iso_utc();
    auto rows = file_rows(self);
    auto services = workflow_services(self);
    store::Refreshed written =
        without_gil([&] { return store::workflow::refresh(rows, services, std::move(refresh)); });
    (void)chunks_added;
    // The rows' change: a file touched but unchanged adds and removes nothing.
    return refresh_counts(nb::len(added), nb::len(changed), nb::len(deleted),
                          static_cast<std::size_t>(written.change.added), written.change.removed);
}

std::string message_of(nb::python_error& e) { return text_of(e.value()); }

void poll_watched_sources(nb::handle self) {
    nb::list snapshot = nb::list(self.attr("sources").attr("items")());
    for (nb::handle pair : snapshot) {
        nb::object name = pair[0], entry = pair[1];
        if (!truthy(entry.attr("get")("watch", false)) || !is_listed_entry(entry)) continue;
        last_kept().clear();
        nb::dict changes = nb::cast<nb::dict>(self.attr("check_for_changes")(name));
        say_kept();
        std::size_t added = nb::len(nb::object(changes["new"])), changed = nb::len(nb::object(changes["changed"])),
                    deleted = nb::len(nb::object(changes["deleted"]));
        if (!added && !changed && !deleted) continue;
        bridge::print_line("  Auto-refresh [" + text_of(name) + "]: " + std::to_string(added) +
                           " new, " + std::to_string(changed) + " changed, " + std::to_string(deleted) + " deleted");
        try {
            polling = true;
            nb::object result;
            try {
                result = self.attr("refresh_source")(name);
            } catch (...) {
                polling = false;
                throw;
            }
            polling = false;
            nb::object added_count = result["chunks_added"], removed_count = result["chunks_removed"];
            bridge::print_line("    Refreshed: +" + text_of(added_count) + " -" + text_of(removed_count) + " chunks");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bridge::print_line("    Refresh failed: " + message_of(e));
        }
    }
}

bool running(nb::handle self) { return truthy(nb::getattr(self, "_watcher_running", nb::bool_(false))); }

// Sleeps the interval in short slices, so that a stop (or the process's exit) is seen quickly.
void sleep_interval(nb::handle self) {
    double seconds = nb::cast<double>(self.attr("_watcher_interval"));
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (running(self)) {
        clock::duration left = until - clock::now();
        if (left <= clock::duration::zero()) return;
        clock::duration slice = std::chrono::milliseconds(100);
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::min(left, slice));
    }
}

void watcher_loop(nb::handle self) {
    while (running(self)) {
        sleep_interval(self);
        if (!running(self)) return;
        try {
            self.attr("_poll_watched_sources")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bridge::print_line("  Watcher error: " + message_of(e));
        }
    }
}

// Watcher threads must not be running C++ while the interpreter shuts down: at exit every store's
// watcher is told to stop and is waited for (a poll in progress is allowed to finish).
void stop_watchers_at_exit() {
    nb::list watchers = store_module().attr("_running_watchers");
    for (nb::handle pair : watchers) nb::setattr(pair[0], "_watcher_running", nb::bool_(false));
    for (nb::handle pair : watchers) pair[1].attr("join")(10.0);
    watchers.attr("clear")();
}

void start_watcher(nb::handle self, nb::object interval) {
    if (running(self)) return;
    nb::setattr(self, "_watcher_running", nb::bool_(true));
    nb::setattr(self, "_watcher_interval", interval);
    nb::object store = nb::borrow(self);
    nb::object body = nb::cpp_function([store]() { watcher_loop(store); }, nb::name("_watcher_loop"));
    nb::object thread = nb::module_::import_("threading").attr("Thread")("target"_a = body, "name"_a = "vexo-watcher",
                                                                          "daemon"_a = true);
    thread.attr("start")();
    nb::list watchers = store_module().attr("_running_watchers");
    // Threads of stopped watchers are dropped from the list as new ones start.
    nb::list alive;
    for (nb::handle pair : watchers)
        if (truthy(pair[1].attr("is_alive")())) alive.append(pair);
    alive.append(nb::make_tuple(store, thread));
    store_module().attr("_running_watchers") = alive;
    bridge::print_line("  Auto-refresh watcher started (interval=" + text_of(interval) + "s)");
}

void stop_watcher(nb::handle self) { nb::setattr(self, "_watcher_running", nb::bool_(false)); }

}  // namespace

// The source's paths, each with the line a look at it says when it keeps its rows (None: as it was).
nb::list roots_of(nb::handle self, const std::string& name) {
    auto rows = file_rows(self);
    auto states = without_gil([&] { return store::root_states(rows, name); });
    nb::list out;
    for (const auto& [root, kept] : states)
        out.append(nb::make_tuple(bridge::py_str(root.path),
                                  kept ? nb::object(bridge::py_str(store::identity::kept_line(*kept))) : nb::none()));
    return out;
}

void register_directory_sources(nb::module_& m) {
    m.attr("_running_watchers") = nb::list();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&stop_watchers_at_exit));
    nb::object cls = m.attr("CorpusStore");
    add_method(cls, "check_for_changes", &check_for_changes, "name"_a);
    add_method(cls, "refresh_source", &refresh_source, "name"_a);
    add_method(cls, "_poll_watched_sources", &poll_watched_sources);
    add_method(cls, "start_watcher", &start_watcher, "interval"_a = 60);
    add_method(cls, "stop_watcher", &stop_watcher);
    add_method(cls, "_roots", &roots_of, "name"_a);
}

}  // namespace vexo::corpus_store_binding
