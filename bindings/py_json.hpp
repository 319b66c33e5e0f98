// Python values <-> vexo::json values, with json.dumps's rules for what can be written: dict keys
// that are text, numbers, booleans or None; tuples as arrays; anything else is a TypeError.
#pragma once

#include <nanobind/nanobind.h>

#include "common/json.hpp"

namespace vexo::bridge {

namespace nb = nanobind;

inline std::string json_key(nb::handle key) {
    if (nb::isinstance<nb::str>(key)) return nb::cast<std::string>(key);
    if (key.is_none()) return "null";
    if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
    if (PyFloat_Check(key.ptr())) return json::float_repr(nb::cast<double>(key));
    if (PyLong_Check(key.ptr())) return nb::cast<std::string>(nb::str(key));
    throw nb::type_error(("keys must be str, int, float, bool or None, not " +
                          nb::cast<std::string>(nb::str(nb::type_name(key.type()))))
                             .c_str());
}

inline json::Value json_from_python(nb::handle v) {
    if (v.is_none()) return json::Value();
    if (PyBool_Check(v.ptr())) return json::Value(v.ptr() == Py_True);
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow) throw nb::value_error("integer too large for JSON text");
        return json::Value(static_cast<std::int64_t>(i));
    }
    if (PyFloat_Check(v.ptr())) return json::Value(PyFloat_AsDouble(v.ptr()));
    if (nb::isinstance<nb::str>(v)) return json::Value(nb::cast<std::string>(v));
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        json::Array items;
        for (nb::handle item : v) items.push_back(json_from_python(item));
        return json::Value(std::move(items));
    }
    if (PyDict_Check(v.ptr())) {
        json::Object members;
        for (auto [key, value] : nb::borrow<nb::dict>(v)) members.emplace_back(json_key(key), json_from_python(value));
        return json::Value(std::move(members));
    }
    throw nb::type_error(("Object of type " + nb::cast<std::string>(nb::str(nb::type_name(v.type()))) +
                          " is not JSON serializable")
                             .c_str());
}

inline nb::object json_to_python(const json::Value& v) {
    return std::visit(
        [](const auto& x) -> nb::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nb::none();
            } else if constexpr (std::is_same_v<T, bool>) {
                return nb::bool_(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return nb::int_(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return nb::float_(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return nb::str(x.c_str(), x.size());
            } else if constexpr (std::is_same_v<T, json::Array>) {
                nb::list out;
                for (const auto& item : x) out.append(json_to_python(item));
                return out;
            } else {
                nb::dict out;
                for (const auto& [key, value] : x) out[nb::str(key.c_str(), key.size())] = json_to_python(value);
                return out;
            }
        },
        v.data);
}

}  // namespace vexo::bridge
