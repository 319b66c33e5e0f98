// vexo_retrieval.term_graph: the term co-occurrence graph kept in corpus.db (counting and SQL in
// core/query). The pipeline's tokenizer is reached as the module attribute _orb at every build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <unordered_set>

#include "common/text.hpp"
#include "engine/engine.hpp"
#include "py_console.hpp"
#include "query/term_expansion.hpp"
#include "query/term_graph.hpp"
#include "sqlite_bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::sql::Connection;

namespace {

nb::handle g_module;

struct Graph {
    std::shared_ptr<Connection> conn;
};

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

// Streams the text of every chunk, through our connection or any DB-API connection.
class ChunkTexts {
public:
    explicit ChunkTexts(nb::handle db) {
        std::shared_ptr<Connection> conn;
        if (nb::try_cast(db, conn) && conn) {
            nb::gil_scoped_release unlocked;
            native_ = conn->execute("SELECT text FROM chunks");
        } else {
            rows_ = db.attr("execute")("SELECT text FROM chunks").attr("fetchall")();
        }
    }

    // The next batch of texts; empty at the end.
    nb::list next() {
        nb::list out;
        if (native_) {
            std::vector<vexo::sql::Row> batch;
            {
                nb::gil_scoped_release unlocked;
                batch = native_->fetchmany(1024);
            }
            for (const auto& row : batch) out.append(vexo::bridge::to_python(row[0]));
        } else if (rows_.is_valid()) {
            for (nb::handle row : rows_) out.append(row[0]);
            rows_ = nb::object();
        }
        return out;
    }

    ~ChunkTexts() {
        nb::gil_scoped_release unlocked;
        native_.reset();
    }

private:
    std::unique_ptr<vexo::sql::Cursor> native_;
    nb::object rows_;
};

void add_tokens(vexo::query::TermGraphBuilder& builder, nb::handle tokens) {
    std::vector<std::string_view> terms;
    terms.reserve(nb::len(tokens));
    for (nb::handle t : tokens) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
        if (!data) throw nb::python_error();
        terms.emplace_back(data, static_cast<std::size_t>(size));
    }
    builder.add_text(terms);
}

void build_from_corpus(Graph& g, nb::handle db, nb::handle /*merge: edges are always merged*/) {
    auto start = std::chrono::steady_clock::now();
    ChunkTexts texts(db);
    nb::list batch = texts.next();
    if (nb::len(batch) == 0) return;
    vexo::bridge::write_stdout("    Building co-occurrence graph...", true);

    vexo::query::TermGraphBuilder builder(nb::cast<std::size_t>(g_module.attr("_PAIR_MEMORY_BYTES")));
    nb::object tokenize = g_module.attr("_orb").attr("_tokenize");
    for (; nb::len(batch) > 0; batch = texts.next())
        for (nb::handle text : batch) add_tokens(builder, tokenize(text));

    vexo::query::GraphResult graph;
    {
        nb::gil_scoped_release unlocked;
        graph = builder.build();
        if (graph.total_windows > 0) vexo::query::write_graph(*g.conn, graph);
    }
    if (graph.total_windows == 0) return;
    nb::object self = self_of(g);
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::setattr(self, "_pair_shards", nb::int_(graph.shards));  // how many passes the pair count took

    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    using vexo::text::format_thousands;
    vexo::bridge::print_line(" done (" + vexo::text::format_fixed(elapsed, 1) + "s, " +
                             format_thousands(static_cast<long long>(graph.terms_with_neighbours)) + " terms, " +
                             format_thousands(static_cast<long long>(graph.edges.size())) + " edges, " +
                             std::to_string(graph.hubs.size()) + " hubs)");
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
        rows = vexo::query::fetch_neighbours(*g.conn, low);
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
        found = vexo::query::hub_bridge(*g.conn, term, excluded);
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
    // Byte budget of one pair-count shard; a larger corpus is counted in more passes.
    m.attr("_PAIR_MEMORY_BYTES") = std::size_t{1} << 30;

    nb::class_<Graph>(m, "TermGraph", nb::dynamic_attr(),
                      "PMI co-occurrence graph of corpus terms with hub terms, stored beside the chunks.")
        .def("__init__", &init_graph, "db"_a)
        .def("_has_data",
             [](Graph& g) {
                 nb::gil_scoped_release unlocked;
                 return vexo::query::graph_has_data(*g.conn);
             })
        .def("build_from_corpus", &build_from_corpus, "db"_a, "merge"_a = true)
        .def("expand", &expand, "query"_a, "postings"_a = nb::none(),
             "Append the strongest co-occurring terms of the query's rare terms (held by at most two documents).")
        .def("_hub_bridge", &hub_bridge, "token"_a, "exclude"_a = nb::none())
        .def("get_hub_terms", &get_hub_terms, "limit"_a = vexo::query::kDefaultHubListing,
             "The strongest hub terms with their degree and diversity.")
        .def_prop_ro("ready", [](Graph& g) { return self_of(g).attr("_ready"); });
}
