// Bytes a container holds, as the standard library lays them out (capacities, plus the heap
// buffer of a string past its short-string room), for the memory reports of the index.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexo::engine::memory_bytes {

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

inline std::size_t bytes_of(const std::string& s) {
    return sizeof(std::string) + (s.capacity() > 15 ? s.capacity() + 1 : 0);
}

inline std::size_t bytes_of(const std::vector<std::string>& v) {
    std::size_t n = (v.capacity() - v.size()) * sizeof(std::string);
    for (const auto& s : v) n += bytes_of(s);
    return n;
}

}  // namespace vexo::engine::memory_bytes
