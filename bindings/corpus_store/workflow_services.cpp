/*
 * Builds the callback table the store's source workflows call while they run without the GIL. Each
 * entry captures the instance as a non-owning handle, so the instance must outlive the returned
 * Services. Most entries go through with_gil. take_write_turn takes the GIL only to read _data_dir
 * and inside its two wait callbacks, and now_ms takes none. The entries share the instance's
 * sources dict and its _chunk_count and _left_undone attributes, and they guard writes with
 * _db_lock or _index_lock where noted.
 */
#include "corpus_store/workflow_services.hpp"

#include <algorithm>
#include <chrono>

#include "corpus_store/instance_state.hpp"
#include "py_text.hpp"
#include "query/term_graph_state.hpp"
#include "store/chunk_log.hpp"
#include "store/write_turn.hpp"

namespace vexo::corpus_store_binding {

namespace {

// fn(self), with the GIL.
template <class Fn>
auto with_gil(nb::handle self, Fn fn) {
    // The returned lambda copies the handle and fn, and passes its own arguments through after
    // self. It returns whatever fn returns.
    return [self, fn](auto&&... args) {
        nb::gil_scoped_acquire gil;
        return fn(self, std::forward<decltype(args)>(args)...);
    };
}

// The named entries as corpus.db now holds them, into `sources` in place; `replaced` becomes a new map.
void take_entries(nb::handle self, const std::vector<std::string>& names, const std::string& replaced) {
    // An empty list returns before the manifest is read.
    if (names.empty()) return;
    store::CorpusDb db(connection_of(self));
    auto manifest = without_gil([&] { return db.manifest(); });
    nb::object sources = self.attr("sources"), loads = json_module().attr("loads");
    for (const auto& row : manifest) {
        // Manifest rows not in `names` are skipped, and a name with no manifest row leaves sources
        // untouched.
        if (std::find(names.begin(), names.end(), row.name) == names.end()) continue;
        nb::object fresh = loads(bridge::py_str(row.entry_json));
        nb::object held = sources.attr("get")(bridge::py_str(row.name));
        // A held dict is updated in place, which keeps keys the fresh entry lacks and keeps the
        // same dict object. For example, held {"a":1,"b":2} with fresh {"b":3} becomes
        // {"a":1,"b":3}. The name equal to `replaced`, an absent name or a non-dict value is
        // assigned the fresh dict outright.
        if (PyDict_Check(held.ptr()) && row.name != replaced)
            held.attr("update")(fresh);
        else
            sources[bridge::py_str(row.name)] = fresh;
    }
}

}  // namespace

store::workflow::Services workflow_services(nb::handle self) {
    store::workflow::Services s;
    s.listed = with_gil(self, [](nb::handle me, const std::string& name) {
        return bridge::truthy(me.attr("sources").attr("__contains__")(bridge::py_str(name)));
    });
    s.take_entries = with_gil(self, [](nb::handle me, const std::vector<std::string>& names, const std::string& replaced) {
        take_entries(me, names, replaced);
    });
    // A name not in sources raises KeyError, which leaves through the workflow as
    // nb::python_error.
    s.forget = with_gil(self, [](nb::handle me, const std::string& name) {
        me.attr("sources").attr("__delitem__")(bridge::py_str(name));
    });
    // sources is rebound to a new dict rather than cleared, so a reference to the old dict keeps
    // its entries.
    s.forget_all = with_gil(self, [](nb::handle me) { nb::setattr(me, "sources", nb::dict()); });
    s.publish_chunk_count = with_gil(self, [](nb::handle me) {
        // Read and published under _db_lock, as memory writes do, so an older count never wins.
        bridge::PyLockGuard lock(me.attr("_db_lock"));
        nb::setattr(me, "_chunk_count", me.attr("_count_chunks_db")());
    });
    // The cast throws if total_chunks is not an int.
    s.total_chunks = with_gil(self, [](nb::handle me) { return nb::cast<std::int64_t>(me.attr("total_chunks")); });
    s.rebuild_index = with_gil(self, [](nb::handle me) { me.attr("rebuild_index")(); });
    s.rebuild_without_term_graph = with_gil(self, [](nb::handle me) { me.attr("_rebuild_without_term_graph")(); });
    s.reset_index = with_gil(self, [](nb::handle me) { me.attr("_reset_orb_index")(); });
    s.build_term_graph = with_gil(self, [](nb::handle me) {
        // Under the index lock, as every build of it is.
        nb::object expander = nb::getattr(me, "_expander", nb::none());
        // Without an expander no term graph is built, and the call returns silently.
        if (expander.is_none()) return;
        bridge::PyLockGuard lock(me.attr("_index_lock"));
        expander.attr("build_from_corpus")(me.attr("_db"), nb::arg("merge") = true);
    });
    // This entry is not wrapped in with_gil because the wait for the turn must run without the
    // GIL. The data directory is read once per call.
    s.take_write_turn = [self] {
        std::string dir = with_gil(self, [](nb::handle me) { return text_of(me.attr("_data_dir")); })();
        store::TurnWait wait;
        wait.notice = [dir] {
            nb::gil_scoped_acquire gil;
            bridge::print_error_line("  waiting for another process to finish writing " + dir + "/corpus.db ...");
        };
        // Ctrl-C on the main thread ends the wait; the interrupt stays set for the binding to raise.
        wait.interrupted = [] {
            nb::gil_scoped_acquire gil;
            return PyErr_CheckSignals() != 0;
        };
        return store::take_write_turn(store::write_turn_file(dir), wait);
    };
    s.note_left_undone = with_gil(self, [](nb::handle me) {
        auto conn = connection_of(me);
        std::int64_t behind =
            without_gil([&] { return store::chunk_log::entries_behind(*conn, query::graph_state::kConsumer); });
        // The count accumulates across calls from 0. For example, 3 already recorded plus 5 behind
        // stores 8.
        nb::object before = nb::getattr(me, "_left_undone", nb::int_(0));
        nb::setattr(me, "_left_undone", nb::int_(nb::cast<std::int64_t>(before) + behind));
    });
    s.mark_artifacts_stale = with_gil(self, [](nb::handle me) { me.attr("_mark_artifacts_stale")(); });
    s.clear_artifacts_with_rows = with_gil(self, [](nb::handle me) {
        // The rows, the stored answers and the manifest go in one transaction, under the answers' lock.
        store::CorpusDb db(connection_of(me));
        under_db_lock(me, [&] { db.delete_all_chunks_and_artifacts(); });
    });
    s.save_sources = with_gil(self, [](nb::handle me) { me.attr("_save_sources")(); });
    // Milliseconds on the steady clock, as a double, with no GIL needed. Its epoch is arbitrary,
    // so only differences between two readings mean anything.
    s.now_ms = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return s;
}

}  // namespace vexo::corpus_store_binding
