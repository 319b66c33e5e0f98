// What every binding that touches the shared SQLite connection needs: value conversion and the
// translation of errors into the classes of Python's sqlite3 module (and OSError).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <system_error>

#include "py_console.hpp"
#include "store/sqlite.hpp"

namespace vexo::bridge {

namespace nb = nanobind;


// Maps each SQLite value kind to its Python type: NULL to None, INTEGER to int, REAL to float,
// TEXT through py_str, and BLOB to bytes.
inline nb::object to_python(const sql::Value& v) {
    struct Conv {
        nb::object operator()(std::monostate) const { return nb::none(); }
        nb::object operator()(std::int64_t x) const { return nb::int_(x); }
        nb::object operator()(double x) const { return nb::float_(x); }
        nb::object operator()(const std::string& s) const { return py_str(s); }
        nb::object operator()(const sql::Blob& b) const { return nb::bytes(b.bytes.data(), b.bytes.size()); }
    };
    return std::visit(Conv{}, v);
}

// Built as a list first because the number of columns is known only by walking the row.
inline nb::tuple row_to_python(const sql::Row& row) {
    nb::list items;
    for (const auto& v : row) items.append(to_python(v));
    return nb::tuple(items);
}

// index is the 1-based position of the parameter, or of the dict entry for named parameters, as it
// appears in the message.
[[noreturn]] inline void unsupported(nb::handle value, std::size_t index) {
    throw sql::Error(sql::ErrorKind::Programming,
                     "Error binding parameter " + std::to_string(index) + ": type '" +
                         nb::cast<std::string>(nb::type_name(value.type())) + "' is not supported");
}

inline sql::Value from_python(nb::handle value, std::size_t index) {
    if (value.is_none()) return std::monostate{};
    // bool is an int subclass, so True and False bind as 1 and 0.
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // Any int outside the signed 64-bit range is refused instead of being truncated.
        if (overflow) throw std::overflow_error("Python int too large to convert to SQLite INTEGER");
        return static_cast<std::int64_t>(n);
    }
    if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
    if (PyUnicode_Check(value.ptr())) return utf8_of(value);
    // Any buffer exporter, such as bytes, bytearray or memoryview, binds as a BLOB. PyBUF_SIMPLE
    // asks for contiguous bytes, which are copied before the buffer is released.
    if (PyObject_CheckBuffer(value.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        sql::Blob blob{std::string(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len))};
        PyBuffer_Release(&view);
        return blob;
    }
    unsupported(value, index);
}

// None or no argument: no parameters; a dict (or other mapping): named; otherwise a sequence.
inline sql::Params params_from_python(nb::handle params) {
    sql::Params out;
    // An invalid handle means the argument was omitted, which is treated like None: the statement
    // runs with no parameters.
    if (!params.is_valid() || params.is_none()) return out;
    // Only dict and its subclasses take the named path, with names from str() of each key in dict
    // order; other objects must pass the sequence checks below.
    if (PyDict_Check(params.ptr())) {
        out.is_named = true;
        for (auto [k, v] : nb::borrow<nb::dict>(params))
            out.named.emplace_back(nb::cast<std::string>(nb::str(k)), from_python(v, out.named.size() + 1));
        return out;
    }
    // A str is a sequence of characters but is rejected here, so it is never bound one character
    // at a time.
    if (PyUnicode_Check(params.ptr()) || !PySequence_Check(params.ptr()))
        throw sql::Error(sql::ErrorKind::Programming, "parameters are of unsupported type");
    nb::sequence seq = nb::borrow<nb::sequence>(params);
    std::size_t n = nb::len(seq);
    out.positional.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.positional.push_back(from_python(seq[i], i + 1));
    return out;
}

inline const char* error_class_name(sql::ErrorKind kind) {
    switch (kind) {
        case sql::ErrorKind::Operational: return "OperationalError";
        case sql::ErrorKind::Integrity: return "IntegrityError";
        case sql::ErrorKind::Programming: return "ProgrammingError";
        case sql::ErrorKind::Data: return "DataError";
        case sql::ErrorKind::Internal: return "InternalError";
        case sql::ErrorKind::Interface: return "InterfaceError";
        case sql::ErrorKind::NotSupported: return "NotSupportedError";
        default: return "DatabaseError";
    }
}

// Sets the pending error without throwing, as an exception translator must. A negative code means
// no SQLite result code, and no sqlite_errorcode attribute is set.
inline void raise_sqlite_error(const sql::Error& e) {
    nb::object cls = nb::module_::import_("sqlite3").attr(error_class_name(e.kind));
    nb::object exc = cls(nb::str(e.what()));
    if (e.code >= 0) exc.attr("sqlite_errorcode") = e.code;
    PyErr_SetObject(cls.ptr(), exc.ptr());
}

// Registers the translation of core errors for this module's functions.
inline void register_error_translation() {
    // Any exception this translator does not catch leaves the lambda, and nanobind then tries its
    // other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const sql::Error& e) {
            raise_sqlite_error(e);
        } catch (const std::system_error& e) {
            // Built with (errno, message), so OSError picks the subclass for that errno, for
            // example FileNotFoundError; the raised type is therefore read from the instance. If
            // the call fails, its own error stays pending.
            PyObject* exc = PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what());
            if (exc) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                Py_DECREF(exc);
            }
        }
    });
}

// The shared connection type is registered by vexo_retrieval._sqlite; modules that pass it around
// import that module first.
inline void require_connection_type() { nb::module_::import_("vexo_retrieval._sqlite"); }

}  // namespace vexo::bridge
