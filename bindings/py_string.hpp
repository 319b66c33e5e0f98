// The std::string caster of every binding, in place of nanobind's own: text crosses as UTF-8, and a
// path that is not UTF-8 crosses unharmed both ways. A path a caller gives in os.fsdecode's form
// (its stray bytes as surrogate escapes) reaches the core as those very bytes (os.fsencode), and
// bytes that are no UTF-8 come back in that form. Names the system hands out are their text
// already (common/name_text.hpp, py_names.hpp), which is plain UTF-8. A lone surrogate that
// escapes no byte is still refused.
#pragma once

#include <nanobind/nanobind.h>

#include <deque>
#include <string>
#include <string_view>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <> struct type_caster<std::string> {
    NB_TYPE_CASTER(std::string, const_name("str"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        if (!str_check(src.ptr())) return false;
        Py_ssize_t size;
        if (const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size)) {
            value = std::string(text, (size_t)size);
            return true;
        }
        PyErr_Clear();
        PyObject* bytes = PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape");
        if (!bytes) {
            PyErr_Clear();
            return false;
        }
        value = std::string(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
        Py_DECREF(bytes);
        return true;
    }

    static handle from_cpp(const std::string& value, rv_policy, cleanup_list*) noexcept {
        return PyUnicode_DecodeUTF8(value.data(), (Py_ssize_t)value.size(), "surrogateescape");
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

namespace vexo::py {

// Text as Python str, a file name's stray bytes as surrogate escapes (see above).
inline nanobind::str text(std::string_view s) {
    PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!out) throw nanobind::python_error();
    return nanobind::steal<nanobind::str>(out);
}

// The UTF-8 of a str, without a copy while it has one; a str with surrogate escapes is encoded
// into `owned`, which must outlive the view. TypeError for anything else.
inline std::string_view utf8_view(nanobind::handle s, std::deque<std::string>& owned) {
    if (!PyUnicode_Check(s.ptr())) throw nanobind::type_error("expected str");
    Py_ssize_t size;
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {data, static_cast<std::size_t>(size)};
    PyErr_Clear();
    return owned.emplace_back(nanobind::cast<std::string>(s));
}

}  // namespace vexo::py
