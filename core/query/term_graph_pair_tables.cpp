#include "query/term_graph_pair_tables.hpp"

#include <algorithm>

namespace vexo::query::graph_state {

std::optional<std::int64_t> state_int(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    if (!row || !std::holds_alternative<std::int64_t>((*row)[0])) return std::nullopt;
    return std::get<std::int64_t>((*row)[0]);
}

std::string state_text(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    return row ? text_of((*row)[0]) : std::string();
}

void put_state(sql::Connection& db, const char* key, sql::Value value) {
    db.execute("INSERT OR REPLACE INTO term_graph_state (key, value) VALUES (?, ?)",
               positional({std::string(key), std::move(value)}));
}

// graph: the edges and hubs of these counts, when they have windows.
void write_state(sql::Connection& db, std::int64_t total_windows, std::optional<std::int64_t> seq,
                 const GraphResult* graph) {
    put_state(db, "total_windows", total_windows);
    if (graph) {
        put_state(db, "graph_terms", static_cast<std::int64_t>(graph->terms_with_neighbours));
        put_state(db, "graph_edges", static_cast<std::int64_t>(graph->edges.size()));
        put_state(db, "graph_hubs", static_cast<std::int64_t>(graph->hubs.size()));
    }
    if (seq) {
        put_state(db, "epoch", store::chunk_log::epoch(db));
        put_state(db, "seq", *seq);
        store::chunk_log::set_consumer_seq(db, kConsumer, *seq);
    } else {
        put_state(db, "epoch", std::string());
    }
}

void write_rows(sql::Connection& db, const std::string& sql, std::vector<sql::Params>& rows) {
    interruption_point();
    if (!rows.empty()) db.executemany(sql, rows);
    rows.clear();
}

// A row is stored packed, since every update reads every strong row: per pair, in partner order,
// LEB128 varints of the partner's distance from the previous partner, the count, and the first
// count's position as (rowid << 1 | not-known) and its ordinal in the chunk. About 7 bytes a
// pair instead of 16.
sql::Blob to_blob(const std::vector<PairRec>& row) {
    sql::Blob blob;
    blob.bytes.reserve(row.size() * 8);
    std::uint32_t previous = 0;
    for (const auto& p : row) {
        const bool known = is_known(p.first);
        const auto at = static_cast<std::uint64_t>(known ? p.first : bound_of(p.first));
        put_varint(blob.bytes, p.b - previous);
        put_varint(blob.bytes, p.n);
        put_varint(blob.bytes, (at >> 32) << 1 | (known ? 0 : 1));
        put_varint(blob.bytes, at & 0xFFFFFFFFull);
        previous = p.b;
    }
    return blob;
}

// Decodes into `row`, reusing its storage: an update decodes every strong row in turn, and a
// fresh vector each time would map and unmap the larger ones again and again.
void from_blob(const sql::Value& v, std::vector<PairRec>& row) {
    const std::string* bytes = nullptr;
    if (auto* b = std::get_if<sql::Blob>(&v)) bytes = &b->bytes;
    else if (auto* s = std::get_if<std::string>(&v)) bytes = s;
    if (!bytes) throw Inconsistent{};
    row.clear();
    row.reserve(bytes->size() / 6);
    std::uint64_t partner = 0;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes->data());
    const auto* end = at + bytes->size();
    while (at < end) {
        std::uint64_t step, n, high, low;
        at = get_varint(at, end, step);
        at = get_varint(at, end, n);
        at = get_varint(at, end, high);
        at = get_varint(at, end, low);
        partner += step;
        if (partner > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max() ||
            (high >> 1) >= (std::uint64_t{1} << 31) || low > 0xFFFFFFFFull || (!row.empty() && partner <= row.back().b))
            throw Inconsistent{};
        auto position = static_cast<Position>((high >> 1) << 32 | low);
        row.push_back({static_cast<std::uint32_t>(partner), static_cast<std::uint32_t>(n),
                       (high & 1) ? unknown_after(position) : position});
    }
}

std::vector<PairRec> from_blob(const sql::Value& v) {
    std::vector<PairRec> row;
    from_blob(v, row);
    return row;
}

std::optional<double> state_real(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    if (!row || !std::holds_alternative<double>((*row)[0])) return std::nullopt;
    return std::get<double>((*row)[0]);
}

// A pair as the collector keeps it on disk.
struct CollectedPair {
    std::uint32_t a, b, n;
    Position first;
};

void Collector::add(const std::vector<CountedPair>& pairs) {
    if (!usable_) return;
    for (const auto& p : pairs) {
        if (p.first < 0) {  // a rowid or chunk too large to place: no state this time
            usable_ = false;
            strong_.reset();
            weak_.reset();
            return;
        }
        auto& file = p.n >= kStrong ? strong_ : weak_;
        if (!file) file = std::make_unique<SpillFile>(sizeof(CollectedPair));
        const CollectedPair rec{p.a, p.b, p.n, p.first};
        file->append(&rec, 1);
    }
}

void Collector::for_each_row(std::unique_ptr<SpillFile>& file, const RowVisit& visit) {
    if (!file) return;
    file->flush();
    SpillFile::Reader reader(*file, 0, file->records(), (std::size_t{1} << 16) / sizeof(CollectedPair));
    std::vector<PairRec> row;
    std::uint32_t a = 0;
    for (const void* p = reader.next();; p = reader.next()) {
        const auto* rec = static_cast<const CollectedPair*>(p);
        if (!row.empty() && (!rec || rec->a != a)) {
            interruption_point();
            visit(a, row);
            row.clear();
        }
        if (!rec) break;
        a = rec->a;
        row.push_back({rec->b, rec->n, rec->first});
    }
}

// Writes every term's row, as the collector hands them out (each sorted by partner).
void write_all_rows(sql::Connection& db, const char* table, const std::function<void(const Collector::RowVisit&)>& each_row) {
    const std::string insert = std::string("INSERT INTO ") + table + " (a, pairs) VALUES (?, ?)";
    std::vector<sql::Params> batch;
    each_row([&](std::uint32_t a, const std::vector<PairRec>& row) {
        batch.push_back(positional({std::int64_t{a}, to_blob(row)}));
        if (batch.size() == kRowBatch) write_rows(db, insert, batch);
    });
    write_rows(db, insert, batch);
}

std::vector<PairRec> read_pair_row(sql::Connection& db, const char* table, std::uint32_t a) {
    auto r = db.execute(std::string("SELECT pairs FROM ") + table + " WHERE a = ?", positional({std::int64_t{a}}))->fetchone();
    return r ? from_blob((*r)[0]) : std::vector<PairRec>();
}

// The pair's count and first count after the change.
PairRec changed_pair(std::uint32_t b, std::int64_t old_n, Position first, const PairChange& c,
                     const std::unordered_set<std::int64_t>& removed_rowids) {
    std::int64_t n = old_n + c.dn;
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max() || (old_n == 0 && n > 0 && c.first_added == kNoPosition))
        throw Inconsistent{};
    if (old_n == 0) return {b, static_cast<std::uint32_t>(n), c.first_added};
    // A removed chunk that held the first count leaves a lower bound: the pair's remaining
    // counts all come after it.
    if (is_known(first) && removed_rowids.count(first >> 32)) first = unknown_after(first);
    if (c.first_added != kNoPosition) {
        if (is_known(first)) first = std::min(first, c.first_added);
        else if (c.first_added <= bound_of(first)) first = c.first_added;
    }
    return {b, static_cast<std::uint32_t>(n), first};
}

void put_in(std::vector<PairRec>& row, const PairRec& rec) {
    auto it = find_in(row, rec.b);
    if (it != row.end() && it->b == rec.b) *it = rec;
    else row.insert(it, rec);
}

void take_out(std::vector<PairRec>& row, std::uint32_t b) {
    auto it = find_in(row, b);
    if (it != row.end() && it->b == b) row.erase(it);
}

std::vector<SidedPair> pairs_of(std::uint32_t x, const StrongRows& strong, const HeldRows& before) {
    std::vector<SidedPair> out;
    for (const auto& rec : strong.read(x)) out.push_back({rec, true});
    for (const auto& rec : before.read(x)) out.push_back({rec, false});
    return out;
}

}  // namespace vexo::query::graph_state
