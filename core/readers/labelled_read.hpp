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

}  // namespace vexo::readers
