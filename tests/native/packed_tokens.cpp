// The engine's packed token sequences: what goes in comes out, across the switch to four bytes.
#include "check.hpp"

#include <cstdint>
#include <vector>

#include "engine/packed_tokens.hpp"

using vexo::engine::PackedTokens;

namespace {

std::vector<uint32_t> scanned(const PackedTokens& t, uint32_t d) {
    std::vector<uint32_t> out;
    const uint8_t* p = t.begin(d);
    for (std::size_t k = 0; k < t.count(d); ++k, p += t.width()) out.push_back(t.read(p));
    return out;
}

void round_trip_and_widen() {
    const std::vector<std::vector<uint32_t>> docs = {{0, 1, 0xffffff, 300}, {}, {7}, {0x1000000, 5, 0xffffffff}};
    PackedTokens t;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        for (uint32_t term : docs[d]) t.push(term);
        t.end_document();
        if (d == 2) {
            check(t.width() == 3, "ids below 2^24 take three bytes");
            check(t.memory() >= 5 * 3, "memory counts the packed bytes");
        }
    }
    check(t.width() == 4 && t.documents() == docs.size(), "an id of 2^24 or more widens every token to four bytes");
    for (uint32_t d = 0; d < docs.size(); ++d) {
        std::vector<uint32_t> decoded;
        t.decode(d, decoded);
        check(decoded == docs[d], "decode gives document " + std::to_string(d) + " back");
        check(scanned(t, d) == docs[d], "a scan by begin/width/read gives document " + std::to_string(d) + " back");
    }
}

void last_token_reads_stay_inside() {
    PackedTokens t;
    t.push(0xabcdef);
    t.end_document();
    check(t.read(t.begin(0)) == 0xabcdef, "the last three-byte token reads whole (padding follows it)");
    check(t.bytes(0).size() == 3, "a document's bytes are its tokens only");
}

}  // namespace

int main() {
    round_trip_and_widen();
    last_token_reads_stay_inside();
    return native_test::finish("packed tokens");
}
