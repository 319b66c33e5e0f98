// Console lines go through Python's sys.stdout (over MCP stdio the host may have redirected it).
#pragma once

#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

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

inline nanobind::str py_str(std::string_view s) { return nanobind::str(s.data(), s.size()); }

// A str argument as UTF-8; anything else is the TypeError "<what> must be str, not <type>".
inline std::string text_arg(nanobind::handle value, const char* what) {
    if (!nanobind::isinstance<nanobind::str>(value))
        throw nanobind::type_error((std::string(what) + " must be str, not " +
                                    nanobind::cast<std::string>(nanobind::type_name(value.type())))
                                       .c_str());
    return nanobind::cast<std::string>(value);
}

inline void write_stdout(std::string_view text, bool flush = false) {
    namespace nb = nanobind;
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(nb::str(text.data(), text.size()));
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
    err.attr("write")(nb::str(line.data(), line.size()));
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
