// The process-wide BM25 pipeline: one index, replaced whole by a rebuild, grown one document at
// a time by additions, queried concurrently from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "engine/index.hpp"
#include "engine/retrieval.hpp"

namespace vexo::engine {

// A query's view of the index: the snapshot plus a shared lock against concurrent additions.
struct ReadView {
    std::shared_ptr<const Index> index;
    std::shared_lock<std::shared_mutex> lock;
};

class Engine {
public:
    Engine();
    ReadView read() const;
    // Replaces the index with one built over docs.
    void rebuild(const std::vector<DocumentInput>& docs);
    // Appends one document (a repeated id replaces the earlier document).
    void add(std::string_view id, std::string_view title, std::string_view text);
    // Drops every document.
    void clear();
    std::size_t live_documents() const;

private:
    std::shared_ptr<Index> snapshot() const;
    void publish(std::shared_ptr<Index> index);
    static void release_free_memory();

    mutable std::mutex pointer_mutex_;
    std::mutex writer_mutex_;  // serialises rebuilds, additions and clears
    std::shared_ptr<Index> current_;
};

Engine& global_engine();

}  // namespace vexo::engine
