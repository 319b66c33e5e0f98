// vexo_retrieval.term_graph: the term co-occurrence graph kept in corpus.db (counting, upkeep and
// SQL in core/query). The pipeline's tokenizer is reached as the module attribute _orb at every
// build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include "py_string.hpp"

#include <chrono>
#include <unordered_set>

#include "common/interruption.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "py_console.hpp"
#include "py_interrupt.hpp"
#include "query/term_expansion.hpp"
#include "query/term_graph.hpp"
#include "query/term_graph_state.hpp"
#include "query/term_graph_upkeep.hpp"
#include "sqlite_bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::sql::Connection;

namespace {

nb::handle g_module;

struct Graph {
    std::shared_ptr<Connection> conn;
};

namespace graph_state = vexo::query::graph_state;

std::shared_ptr<Connection> connection_of(nb::handle db) {
    std::shared_ptr<Connection> conn;
    if (!nb::try_cast(db, conn) || !conn)
        throw nb::type_error("expected the store's connection (vexo_retrieval._sqlite.Connection)");
    return conn;
}

nb::object self_of(Graph& g) { return nb::borrow(nb::find(&g)); }

void init_graph(Graph* g, nb::object db) {
    new (g) Graph{connection_of(db)};
    nb::inst_mark_ready(nb::find(g));
    nb::object self = self_of(*g);
    nb::setattr(self, "_db", db);
    {
        nb::gil_scoped_release unlocked;
        vexo::query::create_graph_tables(*g->conn);
    }
    nb::setattr(self, "_ready", self.attr("_has_data")());
}

std::vector<std::string_view> term_views(nb::handle tokens) {
    std::vector<std::string_view> terms;
    terms.reserve(nb::len(tokens));
    for (nb::handle t : tokens) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
        if (!data) throw nb::python_error();
        terms.emplace_back(data, static_cast<std::size_t>(size));
    }
    return terms;
}

// How the pipeline's tokenizer splits a probe text: counts kept from another tokenizer would
// not match what it gives for the removed rows, so a different answer means a full build.
std::string tokenizer_mark(nb::handle tokenize) {
    nb::object tokens = tokenize(nb::str("The Running runners' \u00c9T\u00c9 na\u00efve Stra\u00dfe x-ray don't 42 "
                                         "3.14 e-mail CamelCase snake_case \u65e5\u672c\u8a9e the and of"));
    std::string mark;
    for (auto term : term_views(tokens)) mark.append(term).push_back('\x1f');
    return mark;
}

// The pipeline's tokenizer for the core, which calls it without the GIL.
graph_state::Tokenize tokenizer_of(nb::object tokenize) {
    return [tokenize](const std::vector<std::string>& texts) {
        nb::gil_scoped_acquire locked;
        std::vector<std::vector<std::string>> out;
        out.reserve(texts.size());
        for (const auto& text : texts) {
            nb::object tokens = tokenize(vexo::bridge::py_str(text));
            auto views = term_views(tokens);
            out.emplace_back(views.begin(), views.end());
        }
        return out;
    };
}

// Rows read through a connection other than the graph's: another of ours, or any DB-API one.
vexo::query::ChunkBatches foreign_rows(nb::handle db, std::shared_ptr<vexo::sql::Cursor>& native, nb::object& rows) {
    std::shared_ptr<Connection> conn;
    if (nb::try_cast(db, conn) && conn) {
        nb::gil_scoped_release unlocked;
        native = conn->execute(vexo::query::kChunkTextsSql);
    } else {
        rows = db.attr("execute")(vexo::query::kChunkTextsSql).attr("fetchall")();
    }
    if (native) return vexo::query::chunk_batches(*native);
    return [&rows]() {
        std::vector<vexo::query::ChunkText> out;
        nb::gil_scoped_acquire locked;
        if (!rows.is_valid()) return out;
        for (nb::handle row : rows) {
            nb::object id = row[0], text = row[1];
            out.push_back({nb::isinstance<nb::int_>(id) ? nb::cast<std::int64_t>(id) : -1,
                           nb::isinstance<nb::str>(text) ? nb::cast<std::string>(text) : std::string()});
        }
        rows = nb::object();
        return out;
    };
}

const char* road_name(vexo::query::UpkeepRoad road) {
    switch (road) {
        case vexo::query::UpkeepRoad::Update: return "update";
        case vexo::query::UpkeepRoad::Current: return "current";
        default: return "build";
    }
}

// Through the graph's own connection the build takes the chunks' journaled changes into the
// counts it keeps (a build from every row when there are none it can use); the tables end as a
// build from every row leaves them. Through another connection it counts every row read there.
// Ctrl-C ends it within a moment, with nothing of it written: the graph stays where it stood,
// behind the rows, for the next writer to bring up to them (the store's mark of unfinished work
// says so), and the KeyboardInterrupt goes to the caller.
void build_from_corpus(Graph& g, nb::handle db, nb::handle /*merge: edges are always merged*/) {
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> conn;
    const bool own = nb::try_cast(db, conn) && conn == g.conn;
    nb::object tokenize = g_module.attr("_orb").attr("_tokenize");
    vexo::query::UpkeepHooks hooks;
    hooks.tokenize = tokenizer_of(tokenize);
    bool begun = false;
    hooks.counting = [&begun] {
        nb::gil_scoped_acquire locked;
        vexo::bridge::write_stdout("    Building co-occurrence graph...", true);
        begun = true;
    };
    vexo::query::UpkeepSettings settings;
    settings.pair_memory_bytes = nb::cast<std::size_t>(g_module.attr("_PAIR_MEMORY_BYTES"));
    vexo::query::UpkeepResult result;
    vexo::Interruptible interruptible(vexo::bridge::ctrl_c_question());
    try {
        if (own) {
            const std::string mark = tokenizer_mark(tokenize);
            nb::gil_scoped_release unlocked;
            result = vexo::query::bring_graph_up_to_date(*conn, hooks, mark, settings);
        } else {
            std::shared_ptr<vexo::sql::Cursor> native;
            nb::object rows;
            auto batches = foreign_rows(db, native, rows);
            nb::gil_scoped_release unlocked;
            result = vexo::query::build_graph_from(*g.conn, batches, hooks, settings);
            native.reset();
        }
    } catch (...) {
        // The caller reports the failure on a line of its own.
        if (!interruptible.interrupted()) {
            if (begun) vexo::bridge::write_stdout("\n", true);
            throw;
        }
        nb::python_error raised;  // what the signal handler raised, taken before the console is written
        if (begun) vexo::bridge::write_stdout("\n", true);
        throw raised;
    }
    nb::object self = self_of(g);
    // How the last build went ("build", "update" or "current"), for tests and benchmarks.
    nb::setattr(self, "_catch_up_mode", nb::str(road_name(result.road)));
    if (!result.counted) return;
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::setattr(self, "_pair_runs", nb::int_(result.pair_runs));  // sorted runs the pair count wrote to disk
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    using vexo::text::format_thousands;
    vexo::bridge::print_line(" done (" + vexo::text::format_fixed(elapsed, 1) + "s, " +
                             format_thousands(static_cast<long long>(result.summary.terms)) + " terms, " +
                             format_thousands(static_cast<long long>(result.summary.edges)) + " edges, " +
                             std::to_string(result.summary.hubs) + " hubs)");
}

// ---- expansion and hub terms --------------------------------------------------------------------

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

using vexo::bridge::py_str;

std::string term_text(nb::handle term) {
    if (!nb::isinstance<nb::str>(term)) throw nb::type_error("the tokenizer gave a term that is not str");
    return nb::cast<std::string>(term);
}

// The low-coverage terms: absent from the postings or held by at most two documents. The
// pipeline's own postings are counted in its index instead of copied out term by term.
std::vector<std::string> low_coverage_terms(nb::handle terms, nb::handle postings) {
    constexpr std::size_t most = vexo::query::kLowCoverageMaxDocs;
    std::vector<std::string> out;
    if (postings.is(nb::module_::import_("vexo_retrieval._engine").attr("_postings_idx"))) {
        std::vector<std::string> all;
        for (nb::handle term : terms) all.push_back(term_text(term));
        nb::gil_scoped_release unlocked;
        auto view = vexo::engine::global_engine().read();
        for (auto& term : all) {
            const std::uint32_t* id = view.index->find_term(term);
            if (!id || view.index->live_df[*id] <= most) out.push_back(std::move(term));
        }
        return out;
    }
    for (nb::handle term : terms)
        if (!contains(postings, term) || nb::len(nb::object(postings[term])) <= most) out.push_back(term_text(term));
    return out;
}

nb::object expand(Graph& g, nb::object query, nb::handle postings) {
    nb::object self = self_of(g);
    if (!vexo::bridge::truthy(self.attr("_ready"))) return query;
    nb::object engine = g_module.attr("_orb");
    nb::object index = postings.is_none() ? engine.attr("_postings_idx") : nb::borrow(postings);
    nb::object terms = engine.attr("_tokenize")(query);
    if (nb::len(terms) == 0) return query;
    std::vector<std::string> low = low_coverage_terms(terms, index);
    if (low.empty()) return query;

    std::vector<vexo::query::NeighbourRow> rows;
    {
        nb::gil_scoped_release unlocked;
        // The graph as its writer last committed it, also while a write of this process is under way.
        rows = g.conn->reading([&low](Connection& reads) { return vexo::query::fetch_neighbours(reads, low); });
    }
    nb::object query_terms = nb::steal(PySet_New(terms.ptr()));
    if (!query_terms.is_valid()) throw nb::python_error();
    nb::object stop = engine.attr("_STOP");
    std::vector<std::string> added = vexo::query::direct_expansions(rows, [&](const std::string& term) {
        nb::str t = py_str(term);
        return contains(stop, t) || contains(query_terms, t);
    });

    if (added.empty()) {
        nb::object hub_seen = nb::steal(PySet_New(query_terms.ptr()));
        if (!hub_seen.is_valid()) throw nb::python_error();
        nb::object bridge = self.attr("_hub_bridge");
        for (const std::string& token : low) {
            for (nb::handle term : bridge(py_str(token), hub_seen)) {
                if (contains(stop, term) || contains(hub_seen, term)) continue;
                added.push_back(term_text(term));
                if (PySet_Add(hub_seen.ptr(), term.ptr()) != 0) throw nb::python_error();
            }
        }
    }
    if (added.empty()) return query;
    std::string tail;
    for (const std::string& term : added) tail += " " + term;
    nb::object expanded = nb::steal(PyNumber_Add(query.ptr(), py_str(tail).ptr()));
    if (!expanded.is_valid()) throw nb::python_error();
    return expanded;
}

nb::list hub_bridge(Graph& g, nb::handle token, nb::handle exclude) {
    std::string term = term_text(token);
    std::unordered_set<std::string> excluded;
    if (!exclude.is_none())
        for (nb::handle t : exclude)
            if (nb::isinstance<nb::str>(t)) excluded.insert(nb::cast<std::string>(t));
    std::vector<std::string> found;
    {
        nb::gil_scoped_release unlocked;
        found = g.conn->reading([&](Connection& reads) { return vexo::query::hub_bridge(reads, term, excluded); });
    }
    nb::list out;
    for (const auto& t : found) out.append(py_str(t));
    return out;
}

nb::list get_hub_terms(Graph& g, nb::handle limit) {
    vexo::sql::Value bound = vexo::bridge::from_python(limit, 1);
    std::vector<vexo::query::HubRow> hubs;
    try {
        nb::gil_scoped_release unlocked;
        hubs = vexo::query::hub_terms(*g.conn, bound);
    } catch (const vexo::sql::Error& e) {
        if (e.kind != vexo::sql::ErrorKind::Operational) throw;
        return nb::list();  // no hub table, or the database is locked
    }
    nb::list out;
    for (const auto& hub : hubs) {
        nb::dict record;
        record["term"] = py_str(hub.term);
        record["degree"] = vexo::bridge::to_python(hub.degree);
        record["diversity"] = hub.diversity;
        out.append(record);
    }
    return out;
}

}  // namespace

NB_MODULE(term_graph, m) {
    vexo::bridge::register_error_translation();
    vexo::bridge::require_connection_type();
    g_module = m;
    m.attr("_orb") = nb::module_::import_("vexo_retrieval._engine");
    // Cap of the pair count's table (its budget follows the input up to this); past its budget the
    // count goes to disk in sorted runs.
    m.attr("_PAIR_MEMORY_BYTES") = std::size_t{1} << 30;

    nb::class_<Graph>(m, "TermGraph", nb::dynamic_attr(),
                      "PMI co-occurrence graph of corpus terms with hub terms, stored beside the chunks.")
        .def("__init__", &init_graph, "db"_a)
        .def("_has_data",
             [](Graph& g) {
                 nb::gil_scoped_release unlocked;
                 return g.conn->reading([](Connection& reads) { return vexo::query::graph_has_data(reads); });
             })
        .def("build_from_corpus", &build_from_corpus, "db"_a, "merge"_a = true)
        .def("expand", &expand, "query"_a, "postings"_a = nb::none(),
             "Append the strongest co-occurring terms of the query's rare terms (held by at most two documents).")
        .def("_hub_bridge", &hub_bridge, "token"_a, "exclude"_a = nb::none())
        .def("get_hub_terms", &get_hub_terms, "limit"_a = vexo::query::kDefaultHubListing,
             "The strongest hub terms with their degree and diversity.")
        .def_prop_ro("ready", [](Graph& g) { return self_of(g).attr("_ready"); });
}
