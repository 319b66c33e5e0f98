#include "engine/engine.hpp"

#include "engine/stages.hpp"
#include "engine/word_runs.hpp"

#include <algorithm>
#include <span>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexo::engine {

Engine::Engine() : current_(std::make_shared<Index>()) {
#if defined(__GLIBC__)
    // glibc raises its mmap and trim thresholds each time a large block is freed, up to 32 MB
    // and 64 MB. After a build, the freed scratch of the tokenising threads then stays in their
    // arenas for good (70 MB at 100,000 documents); fixed thresholds let it go back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

std::shared_ptr<Index> Engine::snapshot() const {
    std::lock_guard guard(pointer_mutex_);
    return current_;
}

void Engine::publish(std::shared_ptr<Index> index) {
    std::lock_guard guard(pointer_mutex_);
    current_ = std::move(index);
}

ReadView Engine::read() const {
    std::shared_ptr<Index> index = snapshot();
    std::shared_lock lock(index->mutex);
    return ReadView{std::move(index), std::move(lock)};
}

void Engine::rebuild(const std::vector<DocumentInput>& docs) {
    std::lock_guard writer(writer_mutex_);
    std::shared_ptr<Index> fresh = build_index(docs);
    build_stages(*fresh);
    {
        std::lock_guard guard(pointer_mutex_);
        position_.reset();
    }
    publish(std::move(fresh));
    release_free_memory();
}

void Engine::add(std::string_view id, std::string_view title, std::string_view text) {
    apply({}, {DocumentInput{id, title, text}});
}

void Engine::apply(const std::vector<std::string_view>& removed, const std::vector<DocumentInput>& docs,
                   std::optional<Position> position) {
    // Tokenizing reads no index: done before any lock, so queries and upkeep go on meanwhile.
    const TokenizedDocs tokenized = tokenize_documents(docs);
    ++changes_waiting_;
    std::unique_lock writer(writer_mutex_);
    --changes_waiting_;
    std::shared_ptr<Index> index = snapshot();
    {
        std::unique_lock lock(index->mutex);
        if (index->apply(removed, docs, tokenized)) update_wave_map(*index);
    }
    std::lock_guard guard(pointer_mutex_);
    position_ = std::move(position);
}

void Engine::clear() {
    std::lock_guard writer(writer_mutex_);
    {
        std::lock_guard guard(pointer_mutex_);
        position_.reset();
    }
    publish(std::make_shared<Index>());
    release_free_memory();
}

std::optional<Position> Engine::position() const {
    std::lock_guard guard(pointer_mutex_);
    return position_;
}

void Engine::save(const std::string& path, const Position& position) {
    // Every process that loads the file reads its removed rows too, and a command never runs the
    // upkeep that would compact them: past the upkeep's share, the file is written compacted.
    compact_if_due();
    std::shared_ptr<Index> index = snapshot();
    uint64_t generation = 0;
    WrittenFile written;
    {
        std::shared_lock lock(index->mutex);
        generation = index->change_generation;
        written = write_index_file(path, *index, position);
    }
    // The texts and arrays are read from the new file from now on: the file they were read from
    // has been replaced, and would otherwise stay on disk, nameless, for as long as the index
    // lives; and what was added or changed since the last load leaves memory.
    std::lock_guard writer(writer_mutex_);
    std::unique_lock lock(index->mutex);
    if (index->change_generation != generation) return;
    const bool published = snapshot() == index && wave::current() == index->stages.wave;
    read_from_written(*index, written, published);
}

std::optional<Position> Engine::load(const std::string& path, std::string* why) {
    std::lock_guard writer(writer_mutex_);
    Position position;
    std::unique_ptr<Index> loaded = read_index_file(path, position, why);
    if (!loaded) return std::nullopt;
    {
        std::lock_guard guard(pointer_mutex_);
        position_ = position;
        current_ = std::shared_ptr<Index>(std::move(loaded));
    }
    release_free_memory();
    return position;
}

namespace {

bool compaction_due(const Index& index) {
    return static_cast<double>(index.deleted_rows) > kCompactShare * static_cast<double>(index.size());
}

}  // namespace

bool Engine::needs_maintenance() const {
    ReadView view = read();
    const Index& index = *view.index;
    if (index.size() == 0) return false;
    return !index.wave_rows_current || compaction_due(index);
}

bool Engine::claim_maintenance() {
    return !maintenance_stopped_.load() && needs_maintenance() && !maintenance_claimed_.exchange(true);
}

void Engine::stop_maintenance() { maintenance_stopped_.store(true); }

void Engine::run_maintenance() {
    for (;;) {
        while (!maintenance_stopped_.load() && needs_maintenance()) maintain_once();
        maintenance_claimed_.store(false);
        // A change that came in after the last check saw the claim still taken: look again.
        if (maintenance_stopped_.load() || !needs_maintenance() || maintenance_claimed_.exchange(true)) return;
    }
}

void Engine::maintain_once() {
    std::shared_ptr<Index> index = snapshot();
    bool compact_now = false;
    {
        std::shared_lock lock(index->mutex);
        compact_now = compaction_due(*index);
    }
    if (compact_now) {
        std::lock_guard writer(writer_mutex_);
        if (snapshot() == index) compact();
        return;
    }
    refresh_wave_rows(index);
}

void Engine::compact_if_due() {
    std::lock_guard writer(writer_mutex_);
    bool due = false;
    {
        ReadView view = read();
        due = compaction_due(*view.index);
    }
    if (due) compact();
}

// Refreshes every stored wave row under the index's current map, a slice of rows at a time under
// the shared lock: a change that comes meanwhile waits for one slice at most, and makes this
// refresh give up (its map made the new rows out of date already); the next one starts over.
void Engine::refresh_wave_rows(const std::shared_ptr<Index>& index) {
    constexpr std::size_t kRowsPerSlice = 4096;
    std::shared_ptr<const wave::State> base;
    uint64_t generation = 0;
    std::size_t n = 0;
    {
        std::shared_lock lock(index->mutex);
        if (index->wave_rows_current || !index->stages.wave || !index->stages.wave->freq_map) return;
        base = index->stages.wave;
        generation = index->change_generation;
        n = index->size();
    }
    // A change waiting for the writer lock: let it through first (the refresh then starts over).
    auto yield_to_changes = [&] {
        if (maintenance_stopped_.load()) return true;
        if (changes_waiting_.load() == 0) return false;
        std::lock_guard writer(writer_mutex_);
        return true;
    };
    if (yield_to_changes()) return;
    wave::RowFingerprints rows(*base->freq_map, *base->vocab_rows);
    std::vector<float> power(n * wave::kPowerBins);
    std::vector<wave::Complex64> phases(n * wave::kPhaseBands);
    for (std::size_t begin = 0; begin < n; begin += kRowsPerSlice) {
        if (yield_to_changes()) return;
        std::shared_lock lock(index->mutex);
        if (index->change_generation != generation) return;
        rows.run(begin, std::min(n, begin + kRowsPerSlice),
                 [&](std::size_t d, std::vector<int32_t>& out) { index->tokens.decode(static_cast<uint32_t>(d), out); },
                 power.data(), phases.data());
    }
    std::lock_guard writer(writer_mutex_);
    std::unique_lock lock(index->mutex);
    if (snapshot() != index || index->change_generation != generation) return;
    wave::State next = *base;
    next.power = wave::shared_rows(std::move(power));
    next.phases = wave::shared_rows(std::move(phases));
    next.rows = n;
    index->stages.wave = wave::publish_state(std::move(next));
    index->wave_rows_current = true;
}

void Engine::make_stages_current() {
    if (snapshot()->stages_current) return;
    std::lock_guard writer(writer_mutex_);
    if (snapshot()->stages_current) return;
    compact();
}

std::vector<IdHit> Engine::search(std::string_view query, const QueryOptions& options) {
    if (options.top_k == 0) return {};
    if (options.use_spatial || options.use_routing) make_stages_current();
    ReadView view = read();
    std::vector<IdHit> out;
    for (const Hit& hit : retrieve(*view.index, query, options)) out.push_back({view.index->ids[hit.doc], hit});
    return out;
}

std::vector<std::string> Engine::titles_of(const std::vector<std::string>& ids) const {
    ReadView view = read();
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        const auto found = view.index->index_of_id.find(view.index->ids, id);
        out.push_back(found ? view.index->titles[*found] : std::string());
    }
    return out;
}

std::vector<std::optional<std::size_t>> Engine::runs_held(const std::vector<std::vector<std::string>>& runs,
                                                          const std::vector<DocumentInput>& docs) const {
    ReadView view = read();
    const Index& index = *view.index;
    std::vector<std::vector<uint32_t>> run_ids;  // an empty one is held nowhere
    for (const auto& stems : runs) {
        std::vector<uint32_t>& ids = run_ids.emplace_back();
        for (const auto& stem : stems) {
            const uint32_t* term = index.find_term(stem);
            if (!term) {
                ids.clear();
                break;
            }
            ids.push_back(*term);
        }
    }
    std::vector<std::optional<std::size_t>> out;
    out.reserve(docs.size());
    std::vector<uint32_t> words;
    for (const DocumentInput& doc : docs) {
        const uint32_t* row = index.index_of_id.find(index.ids, doc.id);
        if (!row || index.deleted[*row] || index.titles[*row] != doc.title || !index.texts.equals(*row, doc.text)) {
            out.emplace_back();
            continue;
        }
        index.tokens.decode(*row, words);
        const std::size_t title = std::min<std::size_t>(index.title_lengths[*row], words.size());
        const std::span<const uint32_t> all(words);
        out.push_back(runs_held_in(all.first(title), all.subspan(title), run_ids));
    }
    return out;
}

// Called with writer_mutex_ held: a fresh index from the current one's own live rows and tokens,
// with every stage built for it, swapped in whole.
void Engine::compact() {
    std::shared_ptr<Index> old = snapshot();
    std::shared_ptr<Index> fresh = compact_index(*old);
    build_stages(*fresh);
    publish(std::move(fresh));
    old.reset();
    release_free_memory();
}

// A build frees its scratch (per-thread token lists, merge tables) in many small blocks that the
// allocator would otherwise keep: hundreds of MB at 100,000 documents.
void Engine::release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::size_t Engine::live_documents() const { return read().index->live_docs; }

Engine& global_engine() {
    static Engine engine;
    return engine;
}

}  // namespace vexo::engine
