// The fields of the messages between the host and its read workers: numbers as 8 raw bytes
// (both ends are the same program on the same machine) and texts as a length then the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexo::readers::fields {

inline void put_number(std::string& out, std::uint64_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
inline void put_field(std::string& out, std::string_view field) {
    put_number(out, field.size());
    out.append(field);
}
// Each take_ consumes what it read; false when the message ends early.
inline bool take_number(std::string_view& in, std::uint64_t& value) {
    if (in.size() < sizeof value) return false;
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}
inline bool take_field(std::string_view& in, std::string& field) {
    std::uint64_t size = 0;
    if (!take_number(in, size) || in.size() < size) return false;
    field.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

}  // namespace vexo::readers::fields
