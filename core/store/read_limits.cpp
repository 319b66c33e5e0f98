/*
 * The constructor lowers the connection's page cache and turns off its mapping, saving each old
 * value only when it changed. The destructor sets back just those saved values.
 */
#include "store/read_limits.hpp"

#include <variant>

namespace vexo::store {

ReadLimits::ReadLimits(sql::Connection& db, std::optional<std::int64_t> cache_kb) : db_(db) {
    try {
        if (cache_kb) {
            auto cache = pragma_value("PRAGMA cache_size");
            auto page = pragma_value("PRAGMA page_size");
            if (cache && page) {
                // A negative cache_size is already in KiB, and a positive one counts pages. For
                // example, 2000 pages of 4096 bytes is 8000 KiB, which is above a cache_kb of
                // 2048, so -2048 is set.
                const std::int64_t kb = *cache < 0 ? -*cache : *cache * *page / 1024;
                if (kb > *cache_kb) {
                    db_.execute("PRAGMA cache_size=" + std::to_string(-*cache_kb));
                    cache_ = cache;
                }
            }
        }
        auto mapped = pragma_value("PRAGMA mmap_size");
        if (mapped && *mapped != 0) {
            db_.execute("PRAGMA mmap_size=0");
            mmap_ = mapped;
        }
    } catch (const sql::Error&) {
    }
}

ReadLimits::~ReadLimits() {
    try {
        if (cache_) db_.execute("PRAGMA cache_size=" + std::to_string(*cache_));
    } catch (...) {
    }
    try {
        if (mmap_) db_.execute("PRAGMA mmap_size=" + std::to_string(*mmap_));
    } catch (...) {
    }
}

std::optional<std::int64_t> ReadLimits::pragma_value(const std::string& sql) {
    auto row = db_.execute(sql)->fetchone();
    if (!row || row->empty() || !std::holds_alternative<std::int64_t>((*row)[0])) return std::nullopt;
    return std::get<std::int64_t>((*row)[0]);
}

}  // namespace vexo::store
