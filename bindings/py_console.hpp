// Console lines go through Python's sys.stdout (over MCP stdio the host may have redirected it).
#pragma once

#include <nanobind/nanobind.h>

#include "py_string.hpp"

#include <string>
#include <string_view>

namespace vexo::bridge {

// Python's truth test (nb::cast<bool> accepts only True and False).
inline bool truthy(nanobind::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nanobind::python_error();
    return r == 1;
}

// float(value) for a Python number (an int, a float, a NumPy scalar).
inline double as_double(nanobind::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nanobind::python_error();
    return v;
}

// Text as Python str. Bytes that are not UTF-8 (a file name the system gave as it is) come back as
// surrogate escapes, as os.fsdecode gives them, so utf8_of() returns the very bytes.
inline nanobind::str py_str(std::string_view s) {
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!text) throw nanobind::python_error();
    return nanobind::steal<nanobind::str>(text);
}

// A str as UTF-8, its surrogate escapes as the bytes they stand for (os.fsencode): the reverse of
// py_str. A lone surrogate that escapes no byte is the UnicodeEncodeError it always was.
inline std::string utf8_of(nanobind::handle text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nanobind::python_error();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (!bytes) throw nanobind::python_error();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// A str argument as UTF-8; anything else is the TypeError "<what> must be str, not <type>".
inline std::string text_arg(nanobind::handle value, const char* what) {
    if (!nanobind::isinstance<nanobind::str>(value))
        throw nanobind::type_error((std::string(what) + " must be str, not " +
                                    nanobind::cast<std::string>(nanobind::type_name(value.type())))
                                       .c_str());
    return nanobind::cast<std::string>(value);
}

// Text as a person reads it: bytes that are not UTF-8 (a file name as the system gave it) shown
// escaped (\xe4), as the command line shows names, so a line naming such a file can be written.
inline nanobind::str shown_str(std::string_view s) {
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (!text) throw nanobind::python_error();
    return nanobind::steal<nanobind::str>(text);
}

inline void write_stdout(std::string_view text, bool flush = false) {
    namespace nb = nanobind;
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(shown_str(text));
    if (flush) out.attr("flush")();
}

inline void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_stdout(line);
}

// A line on sys.stderr: what a command says about the store beside its answer.
inline void print_error_line(std::string_view text) {
    namespace nb = nanobind;
    std::string line(text);
    line += '\n';
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(shown_str(line));
    err.attr("flush")();
}

// Holds a Python threading.Lock; acquire() gives up the GIL while it waits.
class PyLockGuard {
public:
    explicit PyLockGuard(nanobind::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~PyLockGuard() { lock_.attr("release")(); }
    PyLockGuard(const PyLockGuard&) = delete;
    PyLockGuard& operator=(const PyLockGuard&) = delete;

    // A lock the caller has acquired already, released when this ends.
    class Adopted {
    public:
        explicit Adopted(nanobind::object lock) : lock_(std::move(lock)) {}
        ~Adopted() { lock_.attr("release")(); }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;

    private:
        nanobind::object lock_;
    };

private:
    nanobind::object lock_;
};

}  // namespace vexo::bridge
