// A read that passes over many pages of corpus.db, made without the file mapped (and, when asked,
// through a smaller page cache), so that the pages it passes over do not stay resident in the
// process: through the connection's mapping, every page read also maps its neighbours. The
// connection's own settings come back when the value goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite.hpp"

namespace vexo::store {

class ReadLimits {
public:
    // cache_kb: the page cache's limit for the read (in KiB), when lower than the connection's.
    // The settings only tune memory: one that cannot be read or changed is left as it is, and
    // the read goes on either way.
    explicit ReadLimits(sql::Connection& db, std::optional<std::int64_t> cache_kb = std::nullopt);
    ~ReadLimits();
    ReadLimits(const ReadLimits&) = delete;
    ReadLimits& operator=(const ReadLimits&) = delete;

private:
    std::optional<std::int64_t> pragma_value(const std::string& sql);

    sql::Connection& db_;
    std::optional<std::int64_t> cache_, mmap_;
};

}  // namespace vexo::store
