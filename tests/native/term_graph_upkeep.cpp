// The term graph's upkeep: after any change of the chunks, the store's connection holds the
// tables that a build counting every row after each change leaves, by the cheapest road.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "common/interruption.hpp"
#include "journal_fixture.hpp"
#include "query/term_graph.hpp"
#include "query/term_graph_upkeep.hpp"
#include "store/sql_values.hpp"

namespace {

using vexo::query::UpkeepHooks;
using vexo::query::UpkeepResult;
using vexo::query::UpkeepRoad;
using vexo::store::positional;
using journal_fixture::put;
using Db = std::shared_ptr<vexo::sql::Connection>;

// A journaled chunks table and the graph's tables, as the store and the graph's constructor make them.
Db fresh_db() {
    Db db = journal_fixture::fresh_db();
    vexo::query::create_graph_tables(*db);
    return db;
}

std::vector<std::vector<std::string>> split(const std::vector<std::string>& texts) {
    std::vector<std::vector<std::string>> out;
    for (const auto& text : texts) {
        std::istringstream in(text);
        std::vector<std::string> terms;
        for (std::string t; in >> t;) terms.push_back(t);
        out.push_back(std::move(terms));
    }
    return out;
}

struct Hooks {
    int countings = 0;
    UpkeepHooks hooks;
    vexo::query::UpkeepSettings settings;
    Hooks() {
        hooks.tokenize = split;
        hooks.counting = [this] { ++countings; };
    }
};

const std::string kMark = "split";

// Texts of words drawn from clusters, so that the graph has edges and hubs.
struct Texts {
    std::uint64_t state;
    explicit Texts(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; }
    std::string text() {
        std::string out;
        std::size_t cluster = next() % 5, length = 20 + next() % 30;
        for (std::size_t i = 0; i < length; ++i) {
            std::size_t word = next() % 8;
            out += (word == 7 && cluster % 2 == 0 ? std::string("hub") : "c" + std::to_string(cluster) + "w" + std::to_string(word)) + " ";
        }
        return out;
    }
};

using Edges = std::vector<std::tuple<std::string, std::string, double>>;
using Hubs = std::vector<std::tuple<std::string, std::int64_t, double>>;

std::pair<Edges, Hubs> tables(vexo::sql::Connection& db) {
    Edges edges;
    for (auto& r : db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2")->fetchall())
        edges.emplace_back(std::get<std::string>(r[0]), std::get<std::string>(r[1]), std::get<double>(r[2]));
    Hubs hubs;
    for (auto& r : db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid")->fetchall())
        hubs.emplace_back(std::get<std::string>(r[0]), std::get<std::int64_t>(r[1]), std::get<double>(r[2]));
    return {edges, hubs};
}

// What a build counting every row after each change leaves: its own database, merged into at
// every step.
struct FullBuilds {
    Db db = vexo::sql::Connection::open(":memory:");
    FullBuilds() { vexo::query::create_graph_tables(*db); }
    UpkeepResult after_change(vexo::sql::Connection& rows_db) {
        auto cursor = rows_db.execute("SELECT rowid, text FROM chunks ORDER BY rowid");
        vexo::query::ChunkBatches rows = [&] {
            std::vector<vexo::query::ChunkText> out;
            for (auto& r : cursor->fetchmany(7)) out.push_back({std::get<std::int64_t>(r[0]), std::get<std::string>(r[1])});
            return out;
        };
        Hooks h;
        return vexo::query::build_graph_from(*db, rows, h.hooks);
    }
};

void remove(vexo::sql::Connection& db, const std::string& id) {
    db.execute("DELETE FROM chunks WHERE doc_id = ?", positional({id}));
    db.commit();
}

bool same_summary(const UpkeepResult& x, const UpkeepResult& y) {
    return x.counted == y.counted && x.summary.terms == y.summary.terms && x.summary.edges == y.summary.edges &&
           x.summary.hubs == y.summary.hubs;
}

// unknown_first_limit 0: placing removed first counts again reads every kept pair, as it does
// when they are too many to hold.
void every_change_leaves_the_tables_of_full_builds(std::size_t unknown_first_limit) {
    auto db = fresh_db();
    FullBuilds oracle;
    Texts texts(7);
    auto step = [&](UpkeepRoad road, const char* what) {
        Hooks h;
        h.settings.unknown_first_limit = unknown_first_limit;
        UpkeepResult got = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
        UpkeepResult full = oracle.after_change(*db);
        check(got.road == road, std::string(what) + ": the road taken");
        check(h.countings == 1, std::string(what) + ": the count is announced once");
        check(same_summary(got, full), std::string(what) + ": the same terms, edges and hubs as the full build");
        check(tables(*db) == tables(*oracle.db), std::string(what) + ": the tables of the full builds");
    };
    for (int i = 0; i < 40; ++i) put(*db, "a" + std::to_string(i), texts.text());
    step(UpkeepRoad::Build, "first build");
    check(!tables(*db).second.empty() && tables(*db).first.size() > 40, "the corpus has edges and hubs");
    for (int i = 0; i < 5; ++i) put(*db, "b" + std::to_string(i), texts.text());
    step(UpkeepRoad::Update, "rows added");
    for (int i = 0; i < 20; ++i) remove(*db, "a" + std::to_string(i));
    step(UpkeepRoad::Update, "rows removed");
    put(*db, "b1", texts.text());
    put(*db, "only", "zz1 zz2 zz3 zz1 zz2 zz3 zz1 zz2 zz3 zz4 zz5 zz6 zz7 zz8 zz9 zz10 zz11");
    step(UpkeepRoad::Update, "a row replaced, one added");
    remove(*db, "only");
    step(UpkeepRoad::Update, "a row's terms gone from the corpus");
    bool kept = false;
    for (auto& [a, b, pmi] : tables(*db).first) kept |= a.rfind("zz", 0) == 0;
    check(kept, "the edges of terms no longer in the corpus stay");

    Hooks again;
    UpkeepResult current = vexo::query::bring_graph_up_to_date(*db, again.hooks, kMark);
    check(current.road == UpkeepRoad::Current && current.counted && again.countings == 1,
          "nothing changed: current, announced and summed up all the same");
    check(same_summary(current, oracle.after_change(*db)), "the current graph's summary is the full build's");
}

// Many terms of equal degree around the 200th hub candidate, ordered by where each first met a
// neighbour: removing the oldest chunks, which held those first meetings, makes the update find
// them again in the chunks that remain (from what the selection saw, or, past the limit, from
// every kept pair read once more), and the tables stay the full builds'.
void removed_first_counts_are_found_again(std::size_t unknown_first_limit) {
    auto db = fresh_db();
    FullBuilds oracle;
    Texts rng(8);
    auto text = [&] {
        std::string out;
        std::size_t length = 1 + rng.next() % 40;
        for (std::size_t i = 0; i < length; ++i) {
            double u = static_cast<double>(rng.next() % 1000000) / 1000000.0;
            auto word = static_cast<std::size_t>(std::exp(u * std::log(501.0))) - 1;  // about 1 / (rank + 1)
            out += "w" + std::to_string(word) + " ";
        }
        return out;
    };
    int next_id = 0;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) put(*db, "d" + std::to_string(next_id++), text());
    };
    add(400);
    Hooks first;
    vexo::query::bring_graph_up_to_date(*db, first.hooks, kMark);
    oracle.after_change(*db);
    for (int round = 0; round < 4; ++round) {
        for (auto& r : db->execute("SELECT doc_id FROM chunks ORDER BY rowid LIMIT 15")->fetchall())
            remove(*db, std::get<std::string>(r[0]));
        add(5);
        Hooks h;
        h.settings.unknown_first_limit = unknown_first_limit;
        UpkeepResult got = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
        UpkeepResult full = oracle.after_change(*db);
        check(got.road == UpkeepRoad::Update, "the oldest chunks removed: an update");
        check(same_summary(got, full) && tables(*db) == tables(*oracle.db), "the oldest chunks removed: the full builds' tables");
    }
}

// Two hubs alike in all that the hub order weighs (six neighbours each, none of which meet):
// their first neighbour is their shared pair, so the pair's own order puts ha before hb. With
// the chunk of that first meeting removed, the update finds it again (from what the selection
// saw, or, past the limit, from every kept pair read once more) and keeps the full build's order.
void tied_hubs_keep_the_full_builds_order(std::size_t unknown_first_limit) {
    auto db = fresh_db();
    FullBuilds oracle;
    put(*db, "d0", "ha hb ha hb ha hb ha hb");
    put(*db, "d1", "ha hb ha hb ha hb ha hb");
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        put(*db, "a" + n, "ha a" + n + " ha a" + n + " ha a" + n);
        put(*db, "b" + n, "hb b" + n + " hb b" + n + " hb b" + n);
    }
    for (int k = 0; k < 20; ++k) {  // words of their own: the hubs' pairs weigh above chance
        std::string words;
        for (int j = 0; j < 8; ++j) words += "f" + std::to_string(k) + "x" + std::to_string(j) + " ";
        put(*db, "f" + std::to_string(k), words);
    }
    Hooks first;
    vexo::query::bring_graph_up_to_date(*db, first.hooks, kMark);
    oracle.after_change(*db);
    const Hubs tied = {{"ha", 6, 1.0}, {"hb", 6, 1.0}};
    check(tables(*db).second == tied, "tied hubs: the pair's first term first");
    remove(*db, "d0");
    Hooks h;
    h.settings.unknown_first_limit = unknown_first_limit;
    UpkeepResult got = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
    oracle.after_change(*db);
    check(got.road == UpkeepRoad::Update && tables(*oracle.db).second == tied && tables(*db) == tables(*oracle.db),
          "tied hubs, their first meeting removed: the full build's order after an update");
}

// Words drawn about 1 / (rank + 1) from a vocabulary of 500: many terms of equal degree, pairs on
// both sides of the line and near it.
std::string zipf_text(Texts& rng) {
    std::string out;
    std::size_t length = 1 + rng.next() % 40;
    for (std::size_t i = 0; i < length; ++i) {
        double u = static_cast<double>(rng.next() % 1000000) / 1000000.0;
        auto word = static_cast<std::size_t>(std::exp(u * std::log(501.0))) - 1;
        out += "w" + std::to_string(word) + " ";
    }
    return out;
}

// A store of mixed texts (Zipf words, two in three, and clustered words) with its graph built,
// keeping its choice at `reach`, and the full builds beside it.
struct ChoiceStore {
    Db db = fresh_db();
    FullBuilds oracle;
    Texts rng;
    double reach;
    int next_id = 0;

    ChoiceStore(std::uint64_t seed, int rows, double reach) : rng(seed), reach(reach) {
        add(rows);
        update();
        oracle.after_change(*db);
    }
    void add(int n) {
        for (int i = 0; i < n; ++i, ++next_id) put(*db, "d" + std::to_string(next_id), next_id % 3 ? zipf_text(rng) : rng.text());
    }
    UpkeepResult update() {
        Hooks h;
        h.settings.choice_reach = reach;
        return vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
    }
    // An update after a change, which must leave the full builds' tables.
    UpkeepResult checked_update(const std::string& what) {
        UpkeepResult got = update();
        UpkeepResult full = oracle.after_change(*db);
        check(got.road == UpkeepRoad::Update, what + ": an update");
        check(same_summary(got, full) && tables(*db) == tables(*oracle.db), what + ": the full builds' tables");
        return got;
    }
    // n chunks' ids: the oldest, or drawn at random.
    std::vector<std::string> ids(bool oldest, std::size_t n) {
        std::vector<std::string> all, out;
        for (auto& r : db->execute("SELECT doc_id FROM chunks ORDER BY rowid")->fetchall())
            all.push_back(std::get<std::string>(r[0]));
        for (std::size_t i = 0; i < std::min(n, all.size()); ++i)
            out.push_back(oldest ? all[i] : all[rng.next() % all.size()]);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

// Updates that weigh only the pairs their change touches, through many small changes of every
// kind (the oldest chunks removed too, whose first counts the hub order may need): after each,
// the tables of full builds. reach: how far the kept choice holds; a wide one keeps it through
// every step, the store's own through most of these small corpora's.
void updates_from_the_kept_choice_leave_the_tables_of_full_builds(double reach, std::uint64_t seed) {
    ChoiceStore store(seed, 300, reach);
    int from_kept = 0;
    const int steps = 40;
    for (int step = 0; step < steps; ++step) {
        switch (store.rng.next() % 4) {
            case 0: store.add(1 + static_cast<int>(store.rng.next() % 3)); break;
            case 1: for (const auto& id : store.ids(false, 1 + store.rng.next() % 2)) remove(*store.db, id); break;
            case 2: for (const auto& id : store.ids(false, 1)) put(*store.db, id, zipf_text(store.rng)); break;
            default: for (const auto& id : store.ids(true, 2)) remove(*store.db, id); store.add(1); break;
        }
        from_kept += store.checked_update("reach " + std::to_string(reach) + ", step " + std::to_string(step)).chose_from_kept;
    }
    // Within reach even the first counts that removed chunks took, when the hub order needs
    // them, are found again without weighing every pair.
    if (reach > 2) check(from_kept == steps, "a wide reach: every update chose from the kept choice");
}

// Added chunks leave every first count known: within reach, every update chooses from the kept
// choice, and the first one to stray out of reach weighs every pair and keeps a new choice.
void added_chunks_are_chosen_from_the_kept_choice_until_out_of_reach() {
    ChoiceStore store(21, 300, 1.44);  // the total may move 20%
    const auto total = [&] {
        return std::get<std::int64_t>(
            store.db->execute("SELECT value FROM term_graph_state WHERE key = 'total_windows'")->fetchone()->at(0));
    };
    const std::int64_t reference = total();
    bool strayed = false;
    for (int step = 0; !strayed; ++step) {
        store.add(1);
        const std::string what = "added chunk " + std::to_string(step);
        UpkeepResult got = store.checked_update(what);
        strayed = static_cast<double>(total()) / static_cast<double>(reference) >= 1.2;
        check(got.chose_from_kept == !strayed, what + ": chosen from the kept choice while within reach");
    }
    store.add(1);
    check(store.update().chose_from_kept, "the choice counted anew at the new total serves the next update");
}

// A damaged kept choice (a row cut short or not a choice, rows gone) costs one update a pass over
// every pair, never the result; that update counts the choice anew.
void a_damaged_kept_choice_is_counted_anew() {
    ChoiceStore store(31, 200, 4.0);
    const char* damages[] = {
        "UPDATE term_graph_choices SET choice = substr(choice, 1, length(choice) - 1)",
        "UPDATE term_graph_choices SET choice = x'05'",
        "DELETE FROM term_graph_choices WHERE a % 2 = 0",
    };
    for (const char* damage : damages) {
        store.db->execute(damage);
        store.db->commit();
        for (int round = 0; round < 2; ++round) {
            store.add(1);
            UpkeepResult got = store.checked_update(std::string(damage) + (round ? ", the next update" : ""));
            if (round == 1) check(got.chose_from_kept, std::string(damage) + ": the next update chose from the choice counted anew");
        }
    }
}

// Counts kept before the strong pairs were stored from both sides are not counted again from the
// rows: the second side is written from the first, the same rows a build writes, and the graph
// goes on by updates.
void counts_kept_one_sided_gain_their_second_side() {
    ChoiceStore store(41, 200, 4.0);
    auto& db = store.db;
    auto second_side = [&] {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        for (auto& r : db->execute("SELECT a, pairs FROM term_graph_before ORDER BY a")->fetchall())
            rows.emplace_back(std::get<std::int64_t>(r[0]), std::get<vexo::sql::Blob>(r[1]).bytes);
        return rows;
    };
    const auto built = second_side();
    check(!built.empty(), "a build keeps the second side");
    db->execute("DELETE FROM term_graph_before");
    db->execute("DELETE FROM term_graph_choices");
    db->execute("DELETE FROM term_graph_state WHERE key LIKE 'choice_%'");
    db->execute("UPDATE term_graph_state SET value = 2 WHERE key = 'pair_format'");
    db->commit();

    check(store.update().road == UpkeepRoad::Current, "one-sided counts: the graph stays current");
    check(second_side() == built, "the second side written from the first is the build's");
    for (int step = 0; step < 2; ++step) {
        store.add(1);
        UpkeepResult got = store.checked_update("after the upgrade");
        check(got.chose_from_kept == (step == 1), step ? "the next update chooses from the choice it counted"
                                                       : "the first weighs every pair, with no choice kept");
    }
}

void another_tokenizer_counts_every_row() {
    auto db = fresh_db();
    Texts texts(3);
    for (int i = 0; i < 10; ++i) put(*db, std::to_string(i), texts.text());
    Hooks h;
    vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
    put(*db, "x", texts.text());
    check(vexo::query::bring_graph_up_to_date(*db, h.hooks, "another").road == UpkeepRoad::Build,
          "counts kept under another tokenizer are not used");
}

void no_rows_and_no_terms_touch_no_graph_table() {
    auto db = fresh_db();
    Hooks h;
    UpkeepResult empty = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
    check(!empty.counted && h.countings == 0, "no rows: nothing announced, nothing counted");
    put(*db, "blank", "   ");
    Hooks blank;
    UpkeepResult none = vexo::query::bring_graph_up_to_date(*db, blank.hooks, kMark);
    check(!none.counted && blank.countings == 1, "rows without terms: announced, not counted");
    check(tables(*db).first.empty() && tables(*db).second.empty(), "the tables stay empty");
    Texts texts(5);
    for (int i = 0; i < 30; ++i) put(*db, std::to_string(i), texts.text());
    FullBuilds oracle;
    Hooks later;
    UpkeepResult built = vexo::query::bring_graph_up_to_date(*db, later.hooks, kMark);
    check(built.counted && same_summary(built, oracle.after_change(*db)) && tables(*db) == tables(*oracle.db),
          "the rows that come later are taken as a full build takes them");
}

void a_failing_tokenizer_reaches_the_caller_and_changes_nothing() {
    auto db = fresh_db();
    Texts texts(9);
    for (int i = 0; i < 30; ++i) put(*db, std::to_string(i), texts.text());
    Hooks h;
    vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
    auto before = tables(*db);
    put(*db, "late", texts.text() + " broken");
    for (bool whole : {false, true}) {
        if (whole) db->execute("UPDATE chunks SET text = text || ' x' WHERE doc_id = '0'"), db->commit();  // cannot replay
        Hooks failing;
        failing.hooks.tokenize = [](const std::vector<std::string>& texts) {
            for (const auto& t : texts)
                if (t.find("broken") != std::string::npos) throw std::runtime_error("tokenizer broke");
            return split(texts);
        };
        bool raised = false;
        try {
            vexo::query::bring_graph_up_to_date(*db, failing.hooks, kMark);
        } catch (const std::runtime_error& e) {
            raised = std::string(e.what()) == "tokenizer broke";
        }
        check(raised, whole ? "a full build's failure propagates" : "an update's failure propagates");
        check(tables(*db) == before && !db->in_transaction(), "a failed build leaves the tables as they were");
    }
    Hooks fine;
    FullBuilds oracle;
    UpkeepResult after = vexo::query::bring_graph_up_to_date(*db, fine.hooks, kMark);
    check(after.counted && same_summary(after, oracle.after_change(*db)), "the next build succeeds");
}

// A change bringing more window pairs than an update takes in (28 a token) and more tokens
// than an eighth of the corpus's windows is counted from the rows, whose count goes to disk past
// its budget; one just within the limit, or small beside the corpus, is still an update. Either
// way the tables are the full builds'.
void a_change_past_the_update_limit_is_counted_from_the_rows() {
    auto db = fresh_db();
    FullBuilds oracle;
    Texts texts(5);
    for (int i = 0; i < 30; ++i) put(*db, "a" + std::to_string(i), texts.text());  // 600 to 1,500 windows
    Hooks first;
    vexo::query::bring_graph_up_to_date(*db, first.hooks, kMark, first.settings);
    oracle.after_change(*db);
    auto text_of = [](const std::string& word, int tokens) {
        std::string text;
        for (int i = 0; i < tokens / 2; ++i) text += word + std::to_string(i % 10) + " c1w" + std::to_string(i % 7) + " ";
        return text;
    };
    struct Case {
        int tokens;
        std::size_t limit;
        UpkeepRoad road;
        const char* what;
    };
    for (const Case& c : {Case{400, 400 * 28, UpkeepRoad::Update, "400 tokens, limit 400 tokens"},
                          Case{400, 400 * 28 - 1, UpkeepRoad::Build, "400 tokens, limit just under"},
                          Case{20, 0, UpkeepRoad::Update, "20 tokens, limit 0, an eighth of the corpus more"}}) {
        put(*db, c.what, text_of(std::string("x") + std::to_string(c.tokens + c.limit % 2), c.tokens));
        Hooks h;
        h.settings.update_pair_limit = c.limit;
        UpkeepResult got = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
        UpkeepResult full = oracle.after_change(*db);
        check(got.road == c.road, std::string(c.what) + ": the road taken");
        check(same_summary(got, full) && tables(*db) == tables(*oracle.db), std::string(c.what) + ": the full builds' tables");
    }
}


// Everything the upkeep keeps: the graph, its counts and choice, and its place in the journal.
std::vector<std::vector<vexo::sql::Row>> kept_state(vexo::sql::Connection& db) {
    std::vector<std::vector<vexo::sql::Row>> out;
    for (const char* table : {"cooccurrence", "hub_terms", "term_graph_terms", "term_graph_strong", "term_graph_weak",
                              "term_graph_before", "term_graph_choices", "term_graph_state", "chunk_log_consumers"})
        out.push_back(db.execute(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2")->fetchall());
    return out;
}

// Ctrl-C at each point an upkeep asks, on each road: it ends with Interrupted and writes nothing,
// so the graph stays behind the rows; the upkeep after it (here: asked one point later) takes
// the same road and leaves the full builds' tables.
void an_interrupt_at_any_point_writes_nothing() {
    struct Road {
        const char* what;
        UpkeepRoad road;
        bool spills;  // words used once, past a pair table of the smallest budget
    };
    for (const Road& road : {Road{"a build", UpkeepRoad::Build, false}, Road{"an update", UpkeepRoad::Update, false},
                             Road{"a build whose count goes to disk", UpkeepRoad::Build, true}}) {
        auto db = fresh_db();
        vexo::query::graph_state::create_tables(*db);
        FullBuilds oracle;
        Texts texts(13);
        auto text = [&](int i) {
            std::string out = texts.text();
            for (int k = 0; road.spills && k < 12; ++k) out += " once" + std::to_string(i) + "x" + std::to_string(k);
            return out;
        };
        for (int i = 0; i < (road.spills ? 12 : 30); ++i) put(*db, std::to_string(i), text(i));
        if (road.road == UpkeepRoad::Update) {
            Hooks first;
            vexo::query::bring_graph_up_to_date(*db, first.hooks, kMark, first.settings);
            oracle.after_change(*db);
            for (int i = 0; i < 3; ++i) put(*db, "new" + std::to_string(i), text(100 + i));
            remove(*db, "4");
        }
        const auto before = kept_state(*db);
        const UpkeepResult full = oracle.after_change(*db);
        int points = 0;
        // Every point of the small roads; every seventh of the spilled count's many, which still
        // stops each of its steps somewhere.
        for (int stop_at = 1;; stop_at += road.spills ? 7 : 1) {
            int asked = 0;
            Hooks h;
            if (road.spills) h.settings.pair_memory_bytes = 0;
            std::optional<UpkeepResult> done;
            try {
                vexo::Interruptible interruptible([&] { return ++asked == stop_at; }, std::chrono::milliseconds(0));
                done = vexo::query::bring_graph_up_to_date(*db, h.hooks, kMark, h.settings);
            } catch (const vexo::Interrupted&) {
                ++points;
                check(kept_state(*db) == before && !db->in_transaction(),
                      std::string(road.what) + ", stopped at point " + std::to_string(stop_at) + ": nothing written");
                continue;
            }
            check(done->road == road.road && (done->pair_runs > 0) == road.spills, std::string(road.what) + ": the road");
            check(same_summary(*done, full) && tables(*db) == tables(*oracle.db), std::string(road.what) + ": the full builds' tables");
            break;
        }
        check(points >= 10, std::string(road.what) + ": asked all along (" + std::to_string(points) + " points)");
    }
}

}  // namespace

int main() {
    every_change_leaves_the_tables_of_full_builds(std::size_t{1} << 18);
    every_change_leaves_the_tables_of_full_builds(0);
    removed_first_counts_are_found_again(std::size_t{1} << 18);
    removed_first_counts_are_found_again(0);
    tied_hubs_keep_the_full_builds_order(std::size_t{1} << 18);
    tied_hubs_keep_the_full_builds_order(0);
    for (double reach : {vexo::query::graph_state::kChoiceReach, 1.3, 4.0, 64.0})
        for (std::uint64_t seed : {11u, 12u}) updates_from_the_kept_choice_leave_the_tables_of_full_builds(reach, seed);
    added_chunks_are_chosen_from_the_kept_choice_until_out_of_reach();
    a_damaged_kept_choice_is_counted_anew();
    counts_kept_one_sided_gain_their_second_side();
    another_tokenizer_counts_every_row();
    no_rows_and_no_terms_touch_no_graph_table();
    a_failing_tokenizer_reaches_the_caller_and_changes_nothing();
    a_change_past_the_update_limit_is_counted_from_the_rows();
    an_interrupt_at_any_point_writes_nothing();
    return native_test::finish("term_graph_upkeep");
}
