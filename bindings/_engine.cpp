// vexo_retrieval._engine: the process-wide BM25 retrieval pipeline.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include "py_string.hpp"
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "engine/engine.hpp"
#include "engine/tokenizer.hpp"
#include "engine_options.hpp"
#include "py_console.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::engine::global_engine;
using vexo::engine::Index;

namespace {

nb::handle g_module;

// Stage modules publish their core state as module attributes; after the pipeline changed that
// state from C++, they republish (each module's private _sync) so readers see the new state.
void sync_stage_modules() {
    for (const char* name : {"vexo_retrieval._wave", "vexo_retrieval._spatial", "vexo_retrieval._shuntway"}) {
        nb::object module = nb::module_::import_(name);
        if (nb::hasattr(module, "_sync")) module.attr("_sync")();
    }
}

void publish_state() {
    std::size_t live = global_engine().live_documents();
    nb::setattr(g_module, "_N", nb::int_(live));
    nb::setattr(g_module, "_indexed", nb::bool_(live > 0));
    sync_stage_modules();
}

// The upkeep after a change (wave rows brought up to date, compaction) runs on a Python thread
// whose body is C++ without the GIL; one at a time, claimed in the core.
void run_maintenance() {
    {
        nb::gil_scoped_release release;
        global_engine().run_maintenance();
    }
    publish_state();
}

void schedule_maintenance() {
    // _auto_maintenance false leaves the upkeep to explicit _maintain() calls (tests of the
    // out-of-date road, benchmarks of it).
    if (!vexo::bridge::truthy(nb::getattr(g_module, "_auto_maintenance", nb::bool_(true)))) return;
    bool claimed = false;
    {
        nb::gil_scoped_release release;  // the check takes the index's lock
        claimed = global_engine().claim_maintenance();
    }
    if (!claimed) return;
    nb::object thread = nb::module_::import_("threading").attr("Thread")(
        "target"_a = g_module.attr("_maintain"), "name"_a = "vexo-index-maintenance", "daemon"_a = true);
    nb::setattr(g_module, "_maintenance_thread", thread);
    thread.attr("start")();
}

// Waits for the upkeep thread, if one runs (tests, benchmarks).
void join_maintenance() {
    nb::object thread = nb::getattr(g_module, "_maintenance_thread", nb::none());
    if (!thread.is_none()) thread.attr("join")();
}

// At the interpreter's exit the upkeep gives up at its next slice (the index must not be torn
// down under it, and no later query needs it), then its thread is joined.
void stop_maintenance_at_exit() {
    {
        nb::gil_scoped_release release;
        global_engine().stop_maintenance();
    }
    join_maintenance();
}

template <class T>
nb::object numpy_copy(const std::vector<T>& values) {
    auto* data = new std::vector<T>(values);
    nb::capsule owner(data, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(data->data(), {data->size()}, owner));
}

// Live read-only mappings over the current index: the IDF table and the two postings maps.
enum class MapKind { Idf, PostingsIdx, PostingsTf };

struct IndexMapping {
    MapKind kind;

    nb::object value(const Index& index, uint32_t term) const {
        const auto& p = index.postings[term];
        switch (kind) {
            case MapKind::Idf: return nb::float_(index.idf(term));
            // Live documents only, numbered among the live ones: what a fresh build would list.
            case MapKind::PostingsIdx: {
                std::vector<int32_t> docs;
                docs.reserve(index.live_df[term]);
                for (uint32_t d : p.docs)
                    if (!index.deleted[d]) docs.push_back(static_cast<int32_t>(index.live_rank(d)));
                return numpy_copy(docs);
            }
            case MapKind::PostingsTf: {
                std::vector<int32_t> tfs;
                tfs.reserve(index.live_df[term]);
                for (std::size_t k = 0; k < p.size(); ++k)
                    if (!index.deleted[p.docs[k]]) tfs.push_back(static_cast<int32_t>(p.tf(k)));
                return numpy_copy(tfs);
            }
        }
        return nb::none();
    }
    // Stems of live documents, in the order a fresh build numbers them.
    std::size_t size() const { return global_engine().read().index->term_order.size(); }
    bool contains(nb::handle key) const {
        if (!nb::isinstance<nb::str>(key)) return false;
        auto view = global_engine().read();
        return view.index->find_live_term(nb::cast<std::string_view>(key)) != nullptr;
    }
    nb::object get(nb::handle key, nb::object fallback) const {
        if (!nb::isinstance<nb::str>(key)) return fallback;
        auto view = global_engine().read();
        const uint32_t* term = view.index->find_live_term(nb::cast<std::string_view>(key));
        return term ? value(*view.index, *term) : fallback;
    }
    nb::object getitem(nb::handle key) const {
        nb::object missing;
        nb::object found = get(key, missing);
        if (!found.is_valid()) throw nb::key_error(nb::repr(key).c_str());
        return found;
    }
    nb::list keys() const {
        auto view = global_engine().read();
        nb::list out;
        for (uint32_t t : view.index->term_order) {
            const auto& s = view.index->terms[t];
            out.append(vexo::py::text(s));
        }
        return out;
    }
    nb::list values() const {
        auto view = global_engine().read();
        nb::list out;
        for (uint32_t t : view.index->term_order) out.append(value(*view.index, t));
        return out;
    }
    nb::list items() const {
        auto view = global_engine().read();
        nb::list out;
        for (uint32_t t : view.index->term_order) {
            const auto& s = view.index->terms[t];
            out.append(nb::make_tuple(vexo::py::text(s), value(*view.index, t)));
        }
        return out;
    }
};

// Live read-only sequences over the current index's per-document lists.
enum class ListKind { Ids, Texts, Titles };

struct DocumentList {
    ListKind kind;
    std::string at(const Index& index, std::size_t d) const {
        return kind == ListKind::Ids ? index.ids[d] : kind == ListKind::Texts ? index.texts.at(d) : index.titles[d];
    }
    // The live documents in order (removed rows wait for a compaction but are never shown).
    std::size_t size() const { return global_engine().read().index->live_docs; }
    nb::str getitem(long long position) const {
        auto view = global_engine().read();
        long long n = static_cast<long long>(view.index->live_docs);
        if (position < 0) position += n;
        if (position < 0 || position >= n) throw nb::index_error("document index out of range");
        const std::string s = at(*view.index, view.index->live_row(static_cast<std::size_t>(position)));
        return vexo::py::text(s);
    }
    nb::list as_list() const {
        auto view = global_engine().read();
        nb::list out;
        for (std::size_t d = 0; d < view.index->size(); ++d)
            if (!view.index->deleted[d]) {
                const std::string s = at(*view.index, d);
                out.append(vexo::py::text(s));
            }
        return out;
    }
    bool contains(nb::handle item) const {
        if (!nb::isinstance<nb::str>(item)) return false;
        auto wanted = nb::cast<std::string_view>(item);
        auto view = global_engine().read();
        const Index& index = *view.index;
        if (kind == ListKind::Ids) return index.index_of_id.contains(index.ids, wanted);
        for (std::size_t d = 0; d < index.size(); ++d) {
            if (index.deleted[d]) continue;
            if (kind == ListKind::Texts ? index.texts.equals(d, wanted) : index.titles[d] == wanted) return true;
        }
        return false;
    }
};

// Published as every other change is: a store that opens over no rows reads _N to learn whether
// the pipeline still holds someone's documents.
void clear_index() {
    {
        nb::gil_scoped_release release;
        global_engine().clear();
    }
    publish_state();
}

struct HitOut {
    std::string id;
    vexo::engine::Hit hit;
};

nb::list to_python(const std::vector<HitOut>& hits, bool explain) {
    nb::list out;
    for (const auto& h : hits) {
        nb::dict d;
        d["doc_id"] = vexo::py::text(h.id);
        d["score"] = h.hit.score;
        if (explain) d["signals"] = vexo::bridge::signals_of(h.hit);
        out.append(d);
    }
    return out;
}

nb::list retrieve(std::string query, long long top_k, bool explain, nb::handle weights) {
    if (top_k <= 0) return nb::list();
    vexo::engine::Weights w = vexo::bridge::weights_from(weights);
    vexo::engine::QueryOptions options = vexo::bridge::query_options_from(g_module);
    options.top_k = static_cast<std::size_t>(std::min<long long>(top_k, 1'000'000'000));
    options.weights = &w;
    std::vector<HitOut> hits;
    {
        nb::gil_scoped_release release;
        for (auto& h : global_engine().search(query, options)) hits.push_back({std::move(h.id), h.hit});
    }
    return to_python(hits, explain);
}

nb::list keyword_search(std::string query, long long limit) {
    if (limit <= 0) return nb::list();
    std::vector<HitOut> hits;
    {
        nb::gil_scoped_release release;
        auto view = global_engine().read();
        for (const auto& h : vexo::engine::keyword_search(*view.index, query, static_cast<std::size_t>(limit)))
            hits.push_back({view.index->ids[h.doc], h});
    }
    return to_python(hits, false);
}

void index_corpus(nb::dict corpus_map) {
    // Keep the title and text objects alive while the build reads their UTF-8 without the GIL.
    std::vector<nb::object> keep;
    std::vector<vexo::engine::DocumentInput> docs;
    std::deque<std::string> escaped;  // ids and titles of files whose names are not UTF-8
    keep.reserve(corpus_map.size() * 3);
    docs.reserve(corpus_map.size());
    for (auto [key, value] : corpus_map) {
        nb::str id = nb::str(key);
        nb::object title = value.attr("get")("title", "");
        nb::object text = value.attr("get")("text", "");
        if (!nb::isinstance<nb::str>(title) || !nb::isinstance<nb::str>(text))
            throw nb::type_error("corpus values need text 'title' and 'text'");
        keep.push_back(id);
        keep.push_back(title);
        keep.push_back(text);
        docs.push_back({vexo::py::utf8_view(id, escaped), vexo::py::utf8_view(title, escaped),
                        vexo::py::utf8_view(text, escaped)});
    }
    {
        nb::gil_scoped_release release;
        global_engine().rebuild(docs);
    }
    publish_state();
}

void add_to_index(std::string doc_id, std::string text, std::string title) {
    {
        nb::gil_scoped_release release;
        global_engine().add(doc_id, title, text);
    }
    publish_state();
    schedule_maintenance();
}

// Removes and appends documents as one change, leaving the index at (epoch, seq) of the source's
// change journal.
void apply_changes(const std::vector<std::string>& removed,
                   const std::vector<std::tuple<std::string, std::string, std::string>>& added, std::string epoch,
                   long long seq) {
    std::vector<std::string_view> removed_ids(removed.begin(), removed.end());
    std::vector<vexo::engine::DocumentInput> docs;
    docs.reserve(added.size());
    for (const auto& [id, title, text] : added) docs.push_back({id, title, text});
    {
        nb::gil_scoped_release release;
        global_engine().apply(removed_ids, docs, vexo::engine::Position{std::move(epoch), seq});
    }
    publish_state();
    schedule_maintenance();
}

void save_index(std::string path, std::string epoch, long long seq) {
    try {
        nb::gil_scoped_release release;
        global_engine().save(path, vexo::engine::Position{std::move(epoch), seq});
    } catch (const std::system_error& e) {
        nb::object error = nb::handle(PyExc_OSError)(e.code().value(), e.what(), path);
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw nb::python_error();
    }
    publish_state();  // a save may have compacted the index first
}

nb::object position_tuple(const std::optional<vexo::engine::Position>& position) {
    if (!position) return nb::none();
    return nb::make_tuple(vexo::py::text(position->epoch), nb::int_(position->seq));
}

// The index file's index and its position; none when the file was refused, and then `why`, when
// a list is given, gets the reason.
nb::object load_index(std::string path, nb::object why) {
    std::optional<vexo::engine::Position> position;
    std::string reason;
    {
        nb::gil_scoped_release release;
        position = global_engine().load(path, &reason);
    }
    if (!position) {
        if (!why.is_none()) why.attr("append")(nb::str(reason.c_str()));
        return nb::none();
    }
    publish_state();
    schedule_maintenance();
    return position_tuple(position);
}

nb::object index_position() { return position_tuple(global_engine().position()); }

nb::str get_doc_title(std::string doc_id) {
    std::string title = global_engine().titles_of({doc_id}).front();
    return vexo::py::text(title);
}

nb::dict get_default_weights() {
    nb::dict out;
    for (const auto& [name, value] : vexo::engine::Weights::defaults().items()) out[name.c_str()] = value;
    return out;
}

std::vector<std::string> tokenize(std::string_view text) {
    nb::gil_scoped_release release;
    return vexo::engine::thread_tokenizer().tokenize(text);
}

// Bytes held by the index, part by part (benchmarks and statistics).
nb::dict memory_breakdown() {
    nb::dict out;
    auto view = global_engine().read();
    for (const auto& [part, bytes] : vexo::engine::memory_use(*view.index)) out[part.c_str()] = bytes;
    return out;
}

}  // namespace

NB_MODULE(_engine, m) {
    g_module = m;
    m.doc() = "The process-wide BM25 retrieval pipeline.";

    nb::class_<IndexMapping>(m, "_IndexMapping")
        .def("__len__", &IndexMapping::size)
        .def("__contains__", &IndexMapping::contains)
        .def("__getitem__", &IndexMapping::getitem)
        .def("get", &IndexMapping::get, "key"_a, "default"_a = nb::none())
        .def("__iter__", [](const IndexMapping& self) { return nb::iter(self.keys()); })
        .def("keys", &IndexMapping::keys)
        .def("values", &IndexMapping::values)
        .def("items", &IndexMapping::items)
        .def("clear", [](IndexMapping&) { clear_index(); })
        .def("__bool__", [](const IndexMapping& self) { return self.size() > 0; });

    nb::class_<DocumentList>(m, "_DocumentList")
        .def("__len__", &DocumentList::size)
        .def("__getitem__", &DocumentList::getitem)
        .def("__iter__", [](const DocumentList& self) { return nb::iter(self.as_list()); })
        .def("__contains__", &DocumentList::contains)
        .def("clear", [](DocumentList&) { clear_index(); })
        .def("__bool__", [](const DocumentList& self) { return self.size() > 0; });

    m.attr("_idf") = IndexMapping{MapKind::Idf};
    m.attr("_postings_idx") = IndexMapping{MapKind::PostingsIdx};
    m.attr("_postings_tf") = IndexMapping{MapKind::PostingsTf};
    m.attr("_doc_ids") = DocumentList{ListKind::Ids};
    m.attr("_doc_texts") = DocumentList{ListKind::Texts};
    m.attr("_doc_titles") = DocumentList{ListKind::Titles};
    // The stages a query runs unless _stages is changed: the core's defaults.
    const vexo::engine::QueryOptions defaults;
    nb::dict stages;
    stages["signals"] = defaults.use_signals;
    stages["wave"] = defaults.use_wave;
    stages["spatial"] = defaults.use_spatial;
    stages["routing"] = defaults.use_routing;
    m.attr("_stages") = stages;
    m.attr("_indexed") = false;
    m.attr("_N") = 0;

    nb::list stop;
    for (const auto& w : vexo::engine::stop_words()) stop.append(nb::str(w.c_str()));
    m.attr("_STOP") = nb::frozenset(stop);

    m.def("index_corpus", &index_corpus, "corpus_map"_a);
    m.def("add_to_index", &add_to_index, "doc_id"_a, "text"_a, "title"_a = "");
    m.def("retrieve", &retrieve, "query"_a, "top_k"_a = 10, "explain"_a = false, "weights"_a = nb::none());
    m.def("keyword_search", &keyword_search, "query"_a, "limit"_a = 500);
    m.def("get_doc_title", &get_doc_title, "doc_id"_a);
    m.def("get_default_weights", &get_default_weights);
    m.def("_tokenize", &tokenize, "text"_a);
    m.def("_memory_breakdown", &memory_breakdown);
    m.def("_apply_changes", &apply_changes, "removed"_a, "added"_a, "epoch"_a, "seq"_a);
    m.def("_save_index", &save_index, "path"_a, "epoch"_a, "seq"_a);
    m.def("_load_index", &load_index, "path"_a, "why"_a = nb::none());
    m.def("_index_position", &index_position);
    m.def("_maintain", &run_maintenance);
    m.def("_join_maintenance", &join_maintenance);
    m.attr("_maintenance_thread") = nb::none();
    m.attr("_auto_maintenance") = true;
    m.def("_stop_maintenance_at_exit", &stop_maintenance_at_exit);
    nb::module_::import_("atexit").attr("register")(m.attr("_stop_maintenance_at_exit"));
}
