// File stamps at the Python boundary: (path, size, mtime_ns, content_hash, stamped_ns, inode,
// ctime_ns, generation, rows_held) tuples, as the store hands them out and the chunker and the store take them
// back.
#pragma once

#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <vector>

#include "py_text.hpp"
#include "store/file_stamps.hpp"

namespace vexo::py {

inline std::vector<store::FileStamp> file_stamps_from(nanobind::handle stamps) {
    namespace nb = nanobind;
    std::vector<store::FileStamp> out;
    if (stamps.is_none()) return out;
    for (nb::handle t : stamps) {
        store::FileStamp s{nb::cast<std::string>(t[0]), nb::cast<std::int64_t>(t[1]), nb::cast<std::int64_t>(t[2]),
                           nb::cast<std::string>(t[3]), nb::cast<std::int64_t>(t[4])};
        s.inode = nb::cast<std::int64_t>(t[5]);
        s.ctime_ns = nb::cast<std::int64_t>(t[6]);
        s.generation = nb::cast<int>(t[7]);
        s.rows_held = nb::cast<bool>(t[8]);
        out.push_back(std::move(s));
    }
    return out;
}

inline nanobind::tuple file_stamp_tuple(const store::FileStamp& st) {
    return nanobind::make_tuple(fs_decode(st.path), st.size, st.mtime_ns, st.content_hash, st.stamped_ns, st.inode,
                                st.ctime_ns, st.generation, st.rows_held);
}

}  // namespace vexo::py
