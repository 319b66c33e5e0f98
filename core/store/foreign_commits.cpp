#include "store/foreign_commits.hpp"

#include "store/index_catch_up.hpp"

namespace vexo::store {

void ForeignCommits::opened() {
    std::int64_t version = db_.data_version();
    ContentStamp stamp = db_.content_stamp();
    std::lock_guard lock(fields_);
    seen_version_ = version;
    stamp_ = std::move(stamp);
}

bool ForeignCommits::look(Wait wait) {
    std::optional<std::int64_t> version =
        wait == Wait::Yes ? std::optional<std::int64_t>(db_.data_version()) : db_.data_version_unless_busy();
    if (!version) return false;
    // A second look at the same commit waits for the first one's reload, so it never answers
    // from the manifest as it stood before that commit.
    std::lock_guard looking(look_);
    {
        std::lock_guard lock(fields_);
        if (*version == seen_version_) return false;
        seen_version_ = *version;
        noted_ = true;
    }
    services_.reload_manifest();
    return true;
}

void ForeignCommits::wrote() {
    ContentStamp stamp = db_.content_stamp();
    std::lock_guard lock(fields_);
    stamp_ = std::move(stamp);
}

bool ForeignCommits::noted() const {
    std::lock_guard lock(fields_);
    return noted_;
}

bool ForeignCommits::catch_up() {
    look(Wait::IfFree);
    if (!noted()) return false;
    return services_.takes_changes() ? catch_up_replaying() : catch_up_whole();
}

bool ForeignCommits::catch_up_replaying() {
    std::shared_ptr<void> index = services_.index_lock();
    if (!index) return false;
    std::unique_lock turn(index_catch_up::pipeline_mutex(), std::try_to_lock);
    if (!turn) return false;
    {
        std::shared_ptr<void> count = services_.db_lock();
        if (!count) return false;
        // Published once the index is taken, not again by every call that finds it held.
        {
            std::lock_guard lock(fields_);
            noted_ = false;
        }
        services_.publish_count();
    }
    services_.index_changing();
    bool changed = services_.catch_up();
    if (changed) services_.reread_term_graph();
    return changed;
}

bool ForeignCommits::catch_up_whole() {
    ContentStamp now = db_.content_stamp();
    {
        std::shared_ptr<void> count = services_.db_lock();
        if (!count) return false;
        {
            std::lock_guard lock(fields_);
            noted_ = false;
            if (stamp_ && *stamp_ == now) return false;
            stamp_ = now;
        }
        services_.publish_count();
    }
    // The rebuild takes the index lock, which comes before the database lock.
    services_.rebuild(now.chunks > 0);
    services_.reread_term_graph();
    return true;
}

}  // namespace vexo::store
