// The engine's C++ change API: an index changed by removals, additions and replacements answers
// bit for bit as an index built over the same documents (with its wave rows out of date and after
// the upkeep), carries its position, and its saved file loads back whole or not at all.
#include "check.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "engine/engine.hpp"

using namespace vexo::engine;

namespace {

struct Doc {
    std::string id, title, text;
};

std::string random_text(std::mt19937& rng, int words) {
    std::string out;
    std::geometric_distribution<int> pick(0.08);
    for (int i = 0; i < words; ++i) out += "word" + std::to_string(pick(rng) % 90) + " ";
    return out;
}

// n documents "d0", "d1", ... of random texts of `words` words.
std::vector<Doc> random_docs(unsigned seed, int n, int words) {
    std::mt19937 rng(seed);
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) docs.push_back({"d" + std::to_string(i), "", random_text(rng, words)});
    return docs;
}

std::vector<DocumentInput> inputs(const std::vector<Doc>& docs) {
    std::vector<DocumentInput> out;
    for (const Doc& d : docs) out.push_back({d.id, d.title, d.text});
    return out;
}

// Every hit of every query as text: ids and the exact bits of each score part. all_stages: with
// spatial candidates and routing (off on the default road).
std::string answers(const Engine& engine, const std::vector<std::string>& queries, bool all_stages = false) {
    std::string out;
    ReadView view = engine.read();
    QueryOptions options;
    options.top_k = 10;
    options.use_spatial = options.use_routing = all_stages;
    for (const std::string& q : queries) {
        for (const Hit& h : retrieve(*view.index, q, options)) {
            out += view.index->ids[h.doc];
            for (double v : {h.score, h.base, h.wave, h.contributions[0], h.contributions[2], h.contributions[3]}) {
                uint64_t bits;
                std::memcpy(&bits, &v, 8);
                out += " " + std::to_string(bits);
            }
            out += ";";
        }
        for (const Hit& h : keyword_search(*view.index, q, 20)) out += view.index->ids[h.doc] + std::to_string(h.score);
        out += "\n";
    }
    return out;
}

void changes_answer_as_a_fresh_build() {
    std::mt19937 rng(5);
    std::vector<Doc> live;
    for (int i = 0; i < 200; ++i) live.push_back({"d" + std::to_string(i), "word" + std::to_string(i % 7), random_text(rng, 5 + i % 40)});
    std::vector<std::string> queries;
    for (int i = 0; i < 60; ++i) queries.push_back(random_text(rng, 1 + i % 4));

    Engine changed;
    changed.rebuild(inputs(live));
    int next = 0;
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::string> removed_ids;
        std::vector<Doc> added;
        for (int k = 0; k < 4 && !live.empty(); ++k) {
            const std::size_t at = rng() % live.size();
            if (k % 2) added.push_back({live[at].id, "", random_text(rng, 12)});  // a replacement
            else removed_ids.push_back(live[at].id);
            live.erase(live.begin() + static_cast<long>(at));
        }
        for (int k = 0; k < 3; ++k) added.push_back({"n" + std::to_string(next++), "new", random_text(rng, 20)});
        live.insert(live.end(), added.begin(), added.end());
        std::vector<std::string_view> removed(removed_ids.begin(), removed_ids.end());
        changed.apply(removed, inputs(added), Position{"epoch", batch});
    }
    check(changed.position() == Position{"epoch", 9}, "the last change's position is kept");
    Engine fresh;
    fresh.rebuild(inputs(live));
    const std::string expected = answers(fresh, queries);
    const std::string got = answers(changed, queries);
    check(got == expected, "with out-of-date wave rows, answers equal a fresh build's");
    check(changed.needs_maintenance(), "a change leaves upkeep to do");
    {
        Engine ending;  // a process on its way out: its upkeep stops, its answers stay right
        ending.rebuild(inputs(live));
        ending.apply({}, {DocumentInput{"x", "", "word1 word2"}});
        ending.stop_maintenance();
        check(ending.needs_maintenance() && !ending.claim_maintenance(), "a stopped engine claims no upkeep");
        ending.run_maintenance();
        check(ending.needs_maintenance(), "a stopped upkeep leaves its work undone");
    }
    check(changed.claim_maintenance() && !changed.claim_maintenance(), "one caller at a time claims the upkeep");
    changed.run_maintenance();
    check(!changed.needs_maintenance(), "the upkeep leaves nothing to do");
    check(answers(changed, queries) == expected, "after the upkeep, answers equal a fresh build's");

    const std::string path = "/tmp/vexo_native_index_" + std::to_string(::getpid());
    changed.save(path, Position{"epoch", 9});
    Engine loaded;
    check(loaded.load(path) == Position{"epoch", 9}, "the saved file loads with its position");
    check(answers(loaded, queries) == expected, "a loaded index answers as the saved one");

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t cut : {std::size_t{0}, std::size_t{30}, bytes.size() / 2, bytes.size() - 1}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(cut));
        check(!loaded.load(path), "a file cut at " + std::to_string(cut) + " bytes is refused");
    }
    check(answers(loaded, queries) == expected, "a refused file leaves the index in use whole");
    std::remove(path.c_str());
    changed.make_stages_current();
    check(answers(changed, queries, true) == answers(fresh, queries, true),
          "with spatial candidates and routing, answers equal a fresh build's once the stages are made current");

    loaded.rebuild(inputs(live));
    check(!loaded.position(), "a rebuild from elsewhere forgets the position");
}

// A loaded index leaves its texts in the file and reads them when asked. Saving moves them to the
// file just written: the replaced file is no longer read (nor kept on disk by the open index),
// and texts added since the load leave memory.
void texts_are_read_from_the_index_file() {
    std::vector<Doc> docs;
    std::string all;
    for (int i = 0; i < 3; ++i) {
        docs.push_back({"d" + std::to_string(i), "T", std::string(50000, static_cast<char>('a' + i)) + " word" + std::to_string(i)});
        all += docs.back().text;
    }
    Engine built;
    built.rebuild(inputs(docs));
    const std::string base = "/tmp/vexo_native_texts_" + std::to_string(::getpid());
    const std::string first = base + ".first", second = base + ".second";
    built.save(first, Position{"epoch", 1});

    Engine loaded;
    check(loaded.load(first) == Position{"epoch", 1}, "the file loads");
    auto texts = [&] {
        std::string out;
        auto view = loaded.read();
        for (std::size_t d = 0; d < view.index->size(); ++d) out += view.index->texts.at(d);
        return out;
    };
    auto held = [&] { return loaded.read().index->texts.memory(); };
    check(texts() == all, "a loaded index gives its texts");
    check(held() < 50000, "a loaded index holds none of its texts in memory");

    const Doc added{"d3", "T", std::string(60000, 'z')};
    loaded.apply({}, {DocumentInput{added.id, added.title, added.text}}, Position{"epoch", 2});
    check(held() >= 60000, "a text added since the load is held");
    loaded.save(second, Position{"epoch", 2});
    check(::truncate(first.c_str(), 0) == 0, "the first file is cut");
    check(texts() == all + added.text, "after a save the texts come from the file just written");
    check(held() < 50000, "after a save no text is held in memory");

    check(::truncate(second.c_str(), 0) == 0, "the second file is cut");
    bool refused = false;
    try {
        loaded.read().index->texts.at(0);
    } catch (const std::system_error&) {
        refused = true;
    }
    check(refused, "a text its file lost is an error, not other bytes");
    check(!loaded.read().index->texts.equals(0, docs[0].text), "a text its file lost equals nothing");
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// A loaded index leaves its postings, token sequences and fingerprint rows in the file, copies
// only the arrays a change touches, and after a save reads them all from the new file, so the
// file it loaded can go (here: be cut) without a query noticing.
void arrays_are_read_from_the_index_file() {
    const std::vector<Doc> docs = random_docs(7, 60, 40);
    Engine built;
    built.rebuild(inputs(docs));
    const std::string base = "/tmp/vexo_native_arrays_" + std::to_string(::getpid());
    const std::string first = base + ".first", second = base + ".second";
    {
        Engine saver;  // an index that saves reads from its file too, and `first` is cut below
        saver.rebuild(inputs(docs));
        saver.save(first, Position{"epoch", 1});
    }

    Engine loaded;
    check(loaded.load(first) == Position{"epoch", 1}, "the file loads");
    auto mapped_terms = [&] {
        std::size_t n = 0;
        for (const Postings& p : loaded.read().index->postings) n += p.docs.mapped() && p.tfs.mapped();
        return n;
    };
    auto in_file = [&] {
        ReadView view = loaded.read();
        std::size_t terms = 0;
        for (const Postings& p : view.index->postings) terms += !p.docs.empty();
        return mapped_terms() == terms && view.index->tokens.held_bytes().size() <= 1 && view.index->stages.wave->power->mapped() &&
               view.index->stages.wave->phases->mapped();
    };
    const std::vector<std::string> queries = {"word1 word2", "word3", "word5 word8 word13", "word40 word0"};
    check(in_file(), "a loaded index reads its postings, tokens and fingerprint rows in the file");
    check(answers(loaded, queries, true) == answers(built, queries, true), "a loaded index answers as the saved one");

    const std::size_t before = mapped_terms();
    const Doc added{"d60", "", "word1 unseenword"};
    for (Engine* e : {&built, &loaded}) e->apply({}, {DocumentInput{added.id, added.title, added.text}}, Position{"epoch", 2});
    check(mapped_terms() == before - 1, "an added document copies the postings of its known terms only");
    check(answers(loaded, queries, true) == answers(built, queries, true), "the changed index answers as a changed build");

    loaded.save(second, Position{"epoch", 2});
    check(::truncate(first.c_str(), 0) == 0, "the first file is cut");
    check(in_file(), "after a save everything is read from the file just written");
    check(answers(loaded, queries, true) == answers(built, queries, true), "after a save it answers as before");
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// The file carries its removed rows to every process that loads it, and a command never runs the
// upkeep: past the upkeep's share of removed rows a save writes the index compacted.
void saves_past_the_share_are_compacted() {
    const std::vector<Doc> docs = random_docs(5, 100, 30);
    const std::string path = "/tmp/vexo_native_compact_" + std::to_string(::getpid());
    for (int removed : {10, 26}) {
        Engine engine;
        engine.rebuild(inputs(docs));
        std::vector<std::string_view> gone;
        for (int i = 0; i < removed; ++i) gone.push_back(docs[i].id);
        engine.apply(gone, {}, Position{"epoch", 1});
        const std::string before = answers(engine, {"word1 word2", "word3", "word5 word8 word13"});
        engine.save(path, Position{"epoch", 1});
        Engine loaded;
        check(loaded.load(path) == Position{"epoch", 1}, "the file loads");
        const std::size_t rows = loaded.read().index->size();
        check(rows == (removed > 25 ? 74u : 100u),
              std::to_string(removed) + " removed of 100: the file holds " + std::to_string(rows) + " rows");
        check(answers(loaded, {"word1 word2", "word3", "word5 word8 word13"}) == before,
              "the loaded index answers as the saved one");
    }
    std::remove(path.c_str());
}

}  // namespace

int main() {
    changes_answer_as_a_fresh_build();
    texts_are_read_from_the_index_file();
    arrays_are_read_from_the_index_file();
    saves_past_the_share_are_compacted();
    return native_test::finish("engine_changes");
}
