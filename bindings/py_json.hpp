// Python values to JSON text with json.dumps's rules: dict keys that are text, numbers,
// booleans or None; lists and tuples as arrays; anything else is a TypeError.
#pragma once

#include <nanobind/nanobind.h>

#include "common/json_writer.hpp"

namespace vexo::bridge {

namespace nb = nanobind;

inline std::string json_key(nb::handle key) {
    if (nb::isinstance<nb::str>(key)) return nb::cast<std::string>(key);
    if (key.is_none()) return "null";
    if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
    if (PyFloat_Check(key.ptr())) return json_writer::float_repr(PyFloat_AsDouble(key.ptr()));
    if (PyLong_Check(key.ptr())) return nb::cast<std::string>(nb::str(key));
    throw nb::type_error(("keys must be str, int, float, bool or None, not " +
                          nb::cast<std::string>(nb::type_name(key.type())))
                             .c_str());
}

inline void write_json(json_writer::Writer& w, nb::handle v) {
    if (v.is_none()) {
        w.null();
    } else if (PyBool_Check(v.ptr())) {
        w.boolean(v.ptr() == Py_True);
    } else if (PyLong_Check(v.ptr())) {
        w.integer(nb::cast<std::string>(nb::str(v)));
    } else if (PyFloat_Check(v.ptr())) {
        w.number(PyFloat_AsDouble(v.ptr()));
    } else if (nb::isinstance<nb::str>(v)) {
        w.string(nb::cast<std::string>(v));
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        w.begin_array();
        for (nb::handle item : v) write_json(w, item);
        w.end_array();
    } else if (PyDict_Check(v.ptr())) {
        w.begin_object();
        for (auto [key, value] : nb::borrow<nb::dict>(v)) {
            w.key(json_key(key));
            write_json(w, value);
        }
        w.end_object();
    } else {
        throw nb::type_error(
            ("Object of type " + nb::cast<std::string>(nb::type_name(v.type())) + " is not JSON serializable").c_str());
    }
}

// json.dumps(value) when indent < 0, json.dumps(value, indent=indent) otherwise.
inline std::string json_text(nb::handle value, int indent = -1) {
    json_writer::Writer w(indent);
    write_json(w, value);
    return w.text();
}

}  // namespace vexo::bridge
