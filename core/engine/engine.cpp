#include "engine/engine.hpp"

#include "engine/stages.hpp"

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
    publish(std::move(fresh));
    release_free_memory();
}

void Engine::add(std::string_view id, std::string_view title, std::string_view text) {
    std::lock_guard writer(writer_mutex_);
    std::shared_ptr<Index> index = snapshot();
    std::unique_lock lock(index->mutex);
    index->append(id, title, text);
    add_last_document_to_stages(*index);
}

void Engine::clear() {
    std::lock_guard writer(writer_mutex_);
    publish(std::make_shared<Index>());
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
