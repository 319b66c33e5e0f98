// How the term graph's kept counts are packed in their blob rows: LEB128 varints.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::query::graph_state {

// Thrown when the stored counts cannot take the change (they disagree with the journal or with
// each other): the graph is then counted again from the rows.
struct Inconsistent {};

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// One varint from [p, end), returning where the next begins. Most are one byte (partner steps and
// counts), and an update decodes many, so that case comes first.
inline const unsigned char* get_varint(const unsigned char* p, const unsigned char* end, std::uint64_t& v) {
    if (p < end && *p < 0x80) {
        v = *p;
        return p + 1;
    }
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        unsigned byte = *p++;
        v |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) return p;
    }
    throw Inconsistent{};
}

}  // namespace vexo::query::graph_state
