// Conversions between Python str and the core's code-point and byte strings. Code points are
// copied as they stand (lone surrogates included), so offsets match the Python string's.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace vexo::py {

namespace nb = nanobind;

// The code points of a str; TypeError for anything else.
inline std::u32string to_u32(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw nb::type_error(("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name)).c_str());
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

inline nb::str from_u32(std::u32string_view text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// os.fsencode(os.fspath(path)): a str or path-like object as the file system's bytes.
inline std::string fs_encode(nb::handle path) {
    nb::object fspath = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    nb::object bytes = PyUnicode_Check(fspath.ptr()) ? nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()))
                                                     : fspath;
    if (!bytes.is_valid()) throw nb::python_error();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
    std::string out(data, static_cast<std::size_t>(size));
    if (out.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
    return out;
}

// os.fsdecode: file-system bytes back to str (undecodable bytes as surrogate escapes).
inline nb::str fs_decode(std::string_view path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

}  // namespace vexo::py
