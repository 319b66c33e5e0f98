// JSON text <-> Python values. Writing follows json.dumps's rules: dict keys that are text,
// numbers, booleans or None; lists and tuples as arrays; anything else is a TypeError. Reading
// gives what json.loads gives: int for integers of any size, float otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "common/json.hpp"
#include "common/json_writer.hpp"

namespace vexo::bridge {

namespace nb = nanobind;

// Follows json.dumps's key coercion. bool is tested before int because Python's bool is an int
// subclass, so True becomes "true" rather than "1".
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

// Booleans are tested before PyLong_Check for the same subclass reason. Tuples and lists both
// become arrays, so a tuple reads back as a list.
inline void write_json(json_writer::Writer& w, nb::handle v) {
    if (v.is_none()) {
        w.null();
    } else if (PyBool_Check(v.ptr())) {
        w.boolean(v.ptr() == Py_True);
    } else if (PyLong_Check(v.ptr())) {
        // The integer is written as its decimal text, so an int of any size keeps every digit. For
        // example, 2**70 is written as 1180591620717411303424.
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
    // A negative indent gives the compact single-line form; zero or more gives the indented form.
    json_writer::Writer w(indent);
    write_json(w, value);
    return w.text();
}

// Integer text is parsed at any size in base 10. Other numbers go through Python's float() on the
// text, so an exponent beyond double range, such as 1e400, becomes inf, as float() gives it.
inline nb::object python_number(const json::Value::Number& n) {
    if (n.is_integer) {
        PyObject* value = PyLong_FromString(n.text.c_str(), nullptr, 10);
        if (!value) throw nb::python_error();
        return nb::steal(value);
    }
    return nb::module_::import_("builtins").attr("float")(nb::str(n.text.c_str(), n.text.size()));
}

// Each variant is tried in turn, and what matches none is taken as an object. Arrays become lists,
// and object keys become str built from their byte length.
inline nb::object python_value(const json::Value& v) {
    if (std::holds_alternative<json::Null>(v.data)) return nb::none();
    if (auto* b = std::get_if<bool>(&v.data)) return nb::bool_(*b);
    if (auto* n = std::get_if<json::Value::Number>(&v.data)) return python_number(*n);
    if (auto* s = v.string()) return nb::str(s->c_str(), s->size());
    if (auto* items = v.array()) {
        nb::list out;
        for (const auto& item : *items) out.append(python_value(item));
        return out;
    }
    nb::dict out;
    for (const auto& [key, value] : *v.object()) out[nb::str(key.c_str(), key.size())] = python_value(value);
    return out;
}

// json.loads(text), or none when the text is not valid JSON.
inline std::optional<nb::object> parse_json(std::string_view text) {
    // Only a parse failure gives nullopt. An error while building the Python objects still raises.
    std::optional<json::Value> value = json::parse(text);
    if (!value) return std::nullopt;
    return python_value(*value);
}

}  // namespace vexo::bridge
