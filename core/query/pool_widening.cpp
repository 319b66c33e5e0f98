#include "query/pool_widening.hpp"

namespace vexo::query {

std::size_t widen_pool(std::size_t first, const std::function<std::size_t(std::size_t pool)>& try_pool) {
    std::size_t pool = first;
    // Only a strictly larger pool goes on, so a callback that asks for the same size again cannot
    // keep the loop running.
    for (std::size_t next = try_pool(pool); next > pool; next = try_pool(pool)) pool = next;
    return pool;
}

}  // namespace vexo::query
