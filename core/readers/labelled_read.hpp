// A reader's body with its failures reported as the reader's status label ("<kind>_error: ..."):
// a damaged file gives empty text and the label, never an exception to the dispatcher. Every
// reader that labels its failures goes through here, so that each failure is worded alike in all
// of them ("out of memory" rather than the library's "std::bad_alloc"), and a file over the size
// limit in the one wording of every road (file_bytes.hpp).
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "readers/context.hpp"
#include "readers/file_bytes.hpp"

namespace vexo::readers {

template <class Body>
ReadResult labelled_read(std::string_view kind, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return {"", std::string(kind) + "_error: out of memory"};
    } catch (const FileTooLarge& error) {
        return {"", too_large_label(error.limit)};
    } catch (const std::exception& error) {
        return {"", std::string(kind) + "_error: " + error.what()};
    }
}

// The note of a read that stopped at its reader's cap: "; left out: 1,000 rows past the first
// 5,000 (the reader's cap)", `unit` and `units` naming one and several of what was counted.
inline std::string cap_note(std::uint64_t left_out, std::uint64_t kept, std::string_view unit, std::string_view units) {
    return std::string(kLeftOutNote) + text::format_thousands(static_cast<long long>(left_out)) + " " +
           std::string(left_out == 1 ? unit : units) + " past the first " +
           text::format_thousands(static_cast<long long>(kept)) + " (the reader's cap)";
}

}  // namespace vexo::readers
