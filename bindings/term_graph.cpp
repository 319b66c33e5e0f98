// vexo_retrieval.term_graph: the term co-occurrence graph kept in corpus.db (counting and SQL in
// core/query). The pipeline's tokenizer is reached as the module attribute _orb at every build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <chrono>

#include "common/text.hpp"
#include "py_console.hpp"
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
        .def_prop_ro("ready", [](Graph& g) { return self_of(g).attr("_ready"); });
}
