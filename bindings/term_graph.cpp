// vexo_retrieval.term_graph: the term co-occurrence graph kept in corpus.db (counting and SQL in
// core/query). The pipeline's tokenizer is reached as the module attribute _orb at every build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/text.hpp"
#include "engine/engine.hpp"
#include "py_console.hpp"
#include "query/term_expansion.hpp"
#include "query/term_graph.hpp"
#include "query/term_graph_state.hpp"
#include "sqlite_bridge.hpp"
#include "store/chunk_log.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::sql::Connection;

namespace {

nb::handle g_module;

struct Graph {
    std::shared_ptr<Connection> conn;
    std::mutex building;  // one build or catch-up at a time: they share the stored counts
};

namespace graph_state = vexo::query::graph_state;
namespace chunk_log = vexo::store::chunk_log;

std::shared_ptr<Connection> connection_of(nb::handle db) {
    std::shared_ptr<Connection> conn;
    if (!nb::try_cast(db, conn) || !conn)
        throw nb::type_error("expected the store's connection (vexo_retrieval._sqlite.Connection)");
    return conn;
}

nb::object self_of(Graph& g) { return nb::borrow(nb::find(&g)); }

void init_graph(Graph* g, nb::object db) {
    new (g) Graph{connection_of(db), {}};
    nb::inst_mark_ready(nb::find(g));
    nb::object self = self_of(*g);
    nb::setattr(self, "_db", db);
    {
        nb::gil_scoped_release unlocked;
        vexo::query::create_graph_tables(*g->conn);
    }
    nb::setattr(self, "_ready", self.attr("_has_data")());
}

// Streams (rowid, text) of every chunk, in rowid order, through our connection or any DB-API
// connection.
class ChunkTexts {
public:
    explicit ChunkTexts(nb::handle db) {
        std::shared_ptr<Connection> conn;
        if (nb::try_cast(db, conn) && conn) {
            nb::gil_scoped_release unlocked;
            native_ = conn->execute(kSelect);
        } else {
            rows_ = db.attr("execute")(kSelect).attr("fetchall")();
        }
    }

    // The next batch of (rowid, text); empty at the end.
    std::vector<std::pair<std::int64_t, nb::object>> next() {
        std::vector<std::pair<std::int64_t, nb::object>> out;
        if (native_) {
            std::vector<vexo::sql::Row> batch;
            {
                nb::gil_scoped_release unlocked;
                batch = native_->fetchmany(1024);
            }
            for (const auto& row : batch) out.emplace_back(rowid_of(row[0]), vexo::bridge::to_python(row[1]));
        } else if (rows_.is_valid()) {
            for (nb::handle row : rows_) {
                nb::object id = row[0];
                out.emplace_back(nb::isinstance<nb::int_>(id) ? nb::cast<std::int64_t>(id) : -1, nb::borrow(row[1]));
            }
            rows_ = nb::object();
        }
        return out;
    }

    ~ChunkTexts() {
        nb::gil_scoped_release unlocked;
        native_.reset();
    }

private:
    // Rowid order is a plain table scan's order; spelled out because the catch-up's first-count
    // positions rest on it.
    static constexpr const char* kSelect = "SELECT rowid, text FROM chunks ORDER BY rowid";
    static std::int64_t rowid_of(const vexo::sql::Value& v) {
        auto* i = std::get_if<std::int64_t>(&v);
        return i ? *i : -1;
    }
    std::unique_ptr<vexo::sql::Cursor> native_;
    nb::object rows_;
};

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

bool has_chunks_table(Connection& conn) {
    return conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'")->fetchone().has_value();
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

// The journal and the state tables, before the graph reads a position.
void prepare_state(Connection& conn) {
    if (has_chunks_table(conn)) chunk_log::create(conn);
    graph_state::create_tables(conn);
}

void finish(Graph& g, const vexo::query::GraphResult& graph, std::chrono::steady_clock::time_point start, bool quiet) {
    nb::object self = self_of(g);
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::setattr(self, "_pair_shards", nb::int_(graph.shards));  // how many passes the pair count took
    if (quiet) return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    using vexo::text::format_thousands;
    vexo::bridge::print_line(" done (" + vexo::text::format_fixed(elapsed, 1) + "s, " +
                             format_thousands(static_cast<long long>(graph.terms_with_neighbours)) + " terms, " +
                             format_thousands(static_cast<long long>(graph.edges.size())) + " edges, " +
                             std::to_string(graph.hubs.size()) + " hubs)");
}

// The build from every chunk. Through the graph's own connection it also leaves the counts and
// the journal position for the next catch-up, written with the graph in one transaction; the
// position is recorded only when no chunk changed while the rows were read. The caller holds
// g.building.
void full_build(Graph& g, nb::handle db, bool quiet) {
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> conn;
    const bool own = nb::try_cast(db, conn) && conn == g.conn;
    std::int64_t seq_before = 0;
    nb::object tokenize = g_module.attr("_orb").attr("_tokenize");
    const std::string mark = own ? tokenizer_mark(tokenize) : std::string();
    if (own) {
        nb::gil_scoped_release unlocked;
        prepare_state(*conn);
        seq_before = chunk_log::last_seq(*conn);
    }
    // The graph's tables stay as they are; the state records an empty count.
    auto settle_empty = [&] {
        if (!own) return;
        nb::gil_scoped_release unlocked;
        std::optional<std::int64_t> seq;
        if (chunk_log::last_seq(*conn) == seq_before) seq = seq_before;
        graph_state::install(*conn, {}, {}, 0, nullptr, nullptr, seq, mark);
    };

    ChunkTexts texts(db);
    auto batch = texts.next();
    if (batch.empty()) return settle_empty();
    if (!quiet) vexo::bridge::write_stdout("    Building co-occurrence graph...", true);

    vexo::query::TermGraphBuilder builder(nb::cast<std::size_t>(g_module.attr("_PAIR_MEMORY_BYTES")));
    for (; !batch.empty(); batch = texts.next())
        for (auto& [rowid, text] : batch) builder.add_text(term_views(tokenize(text)), rowid);

    vexo::query::GraphResult graph;
    {
        nb::gil_scoped_release unlocked;
        std::optional<graph_state::Collector> pairs;
        vexo::query::PairSink sink;
        if (own) {
            pairs.emplace(builder.term_count());
            sink.restart = [&] { pairs->restart(); };
            sink.add = [&](const std::vector<vexo::query::CountedPair>& found) { pairs->add(found); };
        }
        graph = builder.build(own ? &sink : nullptr);
        if (graph.total_windows > 0) {
            if (own) {
                std::optional<std::int64_t> seq;
                if (chunk_log::last_seq(*conn) == seq_before) seq = seq_before;
                graph_state::install(*conn, builder.ranked_terms(), builder.term_windows(), graph.total_windows,
                                     &*pairs, &graph, seq, mark);
            } else {
                vexo::query::write_graph(*g.conn, graph);
            }
        }
    }
    if (graph.total_windows == 0) return settle_empty();
    finish(g, graph, start, quiet);
}

void build_from_corpus(Graph& g, nb::handle db, nb::handle /*merge: edges are always merged*/) {
    std::unique_lock<std::mutex> turn(g.building, std::defer_lock);
    {
        nb::gil_scoped_release unlocked;
        turn.lock();
    }
    full_build(g, db, false);
}

std::vector<graph_state::TokenizedRow> tokenized(nb::handle tokenize, std::vector<std::pair<std::int64_t, std::string>> rows) {
    std::vector<graph_state::TokenizedRow> out;
    for (auto& [rowid, text] : rows) {
        nb::object tokens = tokenize(vexo::bridge::py_str(text));  // keeps the views' strings alive
        auto views = term_views(tokens);
        out.push_back({rowid, std::vector<std::string>(views.begin(), views.end())});
        text = std::string();
    }
    return out;
}

// Brings the graph up to the chunks' newest journal entry: applies the journaled change to the
// stored counts, or builds from every chunk when there is no usable state. True when it wrote
// anything, False when the graph already stood at the newest entry.
bool catch_up(Graph& g, nb::handle db) {
    std::shared_ptr<Connection> conn = connection_of(db);
    nb::object tokenize = g_module.attr("_orb").attr("_tokenize");
    const std::string mark = tokenizer_mark(tokenize);
    std::unique_lock<std::mutex> turn(g.building, std::defer_lock);
    {
        nb::gil_scoped_release unlocked;
        turn.lock();
    }
    nb::object self = self_of(g);
    // How the last catch-up went ("build", "update" or "current"), for tests and benchmarks.
    nb::setattr(self, "_catch_up_mode", nb::str("build"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<std::int64_t> position;
        chunk_log::Delta delta;
        {
            nb::gil_scoped_release unlocked;
            if (conn == g.conn) {
                prepare_state(*conn);
                position = graph_state::usable_position(*conn, mark);
                if (position) delta = chunk_log::changes_after(*conn, *position, true);
            }
        }
        if (!position || delta.needs_rebuild) break;
        if (delta.to_seq == *position) {
            nb::setattr(self, "_catch_up_mode", nb::str("current"));
            return false;
        }

        std::vector<std::pair<std::int64_t, std::string>> removed, added;
        for (auto& r : delta.removed) removed.emplace_back(r.rowid, std::move(r.text));
        for (auto& r : delta.added) added.emplace_back(r.rowid, std::move(r.text));
        auto removed_terms = tokenized(tokenize, std::move(removed));
        auto added_terms = tokenized(tokenize, std::move(added));
        graph_state::Tokenize rescan = [&](const std::vector<std::string>& texts) {
            nb::gil_scoped_acquire locked;
            std::vector<std::vector<std::string>> out;
            for (const auto& text : texts) {
                nb::object tokens = tokenize(vexo::bridge::py_str(text));
                auto views = term_views(tokens);
                out.emplace_back(views.begin(), views.end());
            }
            return out;
        };
        graph_state::Applied applied;
        {
            nb::gil_scoped_release unlocked;
            applied = graph_state::apply_changes(*conn, *position, delta.to_seq, removed_terms, added_terms, rescan);
        }
        if (applied.moved) continue;  // the chunks changed under it: take the newer stretch
        if (applied.rebuild) break;
        nb::setattr(self, "_catch_up_mode", nb::str("update"));
        if (applied.wrote_graph) finish(g, applied.graph, std::chrono::steady_clock::now(), true);
        return true;
    }
    full_build(g, db, true);
    return true;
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
        .def("_catch_up", &catch_up, "db"_a,
             "Apply the chunks' journaled changes to the graph (a full build when there is no usable state).")
        .def("expand", &expand, "query"_a, "postings"_a = nb::none(),
             "Append the strongest co-occurring terms of the query's rare terms (held by at most two documents).")
        .def("_hub_bridge", &hub_bridge, "token"_a, "exclude"_a = nb::none())
        .def("get_hub_terms", &get_hub_terms, "limit"_a = vexo::query::kDefaultHubListing,
             "The strongest hub terms with their degree and diversity.")
        .def_prop_ro("ready", [](Graph& g) { return self_of(g).attr("_ready"); });
}
