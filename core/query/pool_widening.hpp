// Retrieving a candidate pool, judging what it gave and retrieving a larger one while that is
// needed: the search road's filtered pools and the guarded retriever's stages share this loop.
#pragma once

#include <cstddef>
#include <functional>

namespace vexo::query {

// Calls try_pool(first), then try_pool(next) for each size next it returns while next is strictly
// larger than the pool just tried (0, or any size no larger, stops). Returns the last pool tried.
std::size_t widen_pool(std::size_t first, const std::function<std::size_t(std::size_t pool)>& try_pool);

}  // namespace vexo::query
