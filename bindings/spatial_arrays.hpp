// NumPy arrays at the boundary of the spatial and routing modules: inputs normalised to
// contiguous arrays of one element type, and the cores' immutable buffers shown as read-only
// arrays that keep their buffer alive.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vexo::bind {

namespace nb = nanobind;

template <class T> constexpr const char* numpy_dtype();
template <> constexpr const char* numpy_dtype<float>() { return "float32"; }
template <> constexpr const char* numpy_dtype<double>() { return "float64"; }
template <> constexpr const char* numpy_dtype<int32_t>() { return "int32"; }

inline nb::module_& numpy() {
    static nb::module_* np = new nb::module_(nb::module_::import_("numpy"));  // lives for the process
    return *np;
}

template <class T>
using CArray = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

// `obj` as a C-contiguous array of T with `ndim` dimensions (no copy when it already is one).
template <class T>
CArray<T> as_array(nb::handle obj, std::size_t ndim, const char* what) {
    nb::object arr = numpy().attr("ascontiguousarray")(obj, nb::arg("dtype") = numpy_dtype<T>());
    CArray<T> out = nb::cast<CArray<T>>(arr);
    if (out.ndim() != ndim) {
        throw nb::value_error((std::string(what) + " must be a " + std::to_string(ndim) +
                               "-dimensional array, got " + std::to_string(out.ndim()) + " dimensions")
                                  .c_str());
    }
    return out;
}

// A read-only array over a shared immutable buffer; the array keeps the buffer alive.
template <class T>
nb::object shared_array(std::shared_ptr<const std::vector<T>> data, std::initializer_list<std::size_t> shape) {
    auto* holder = new std::shared_ptr<const std::vector<T>>(std::move(data));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::shared_ptr<const std::vector<T>>*>(p); });
    return nb::ndarray<nb::numpy, const T>((*holder)->data(), shape, owner).cast();
}

// A writable array that takes over `data`.
template <class T>
nb::object owned_array(std::vector<T>&& data, std::initializer_list<std::size_t> shape) {
    auto* holder = new std::vector<T>(std::move(data));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(holder->data(), shape, owner).cast();
}

inline nb::object int32_array(std::vector<int32_t>&& data) {
    std::size_t n = data.size();
    return owned_array(std::move(data), {n});
}

inline bool truthy(nb::handle obj) { return PyObject_IsTrue(obj.ptr()) == 1; }

// Python's operator.index (ints, NumPy integers); TypeError otherwise.
inline long long as_index(nb::handle obj) {
    PyObject* idx = PyNumber_Index(obj.ptr());
    if (!idx) throw nb::python_error();
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace vexo::bind
