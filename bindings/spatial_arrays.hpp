// The Python boundary of the spatial and routing modules: inputs normalised to contiguous arrays
// of one element type, the cores' immutable buffers shown as read-only arrays that keep their
// buffer alive, and the map and token reading both modules share.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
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

template <class T> constexpr char buffer_format();
template <> constexpr char buffer_format<float>() { return 'f'; }
template <> constexpr char buffer_format<double>() { return 'd'; }
template <> constexpr char buffer_format<int32_t>() { return 'i'; }

// A C-contiguous array of T seen through the buffer protocol: the caller's own memory when it
// already is one, else a converted copy that this object keeps. Release it with the GIL held.
template <class T>
class CArray {
public:
    CArray() = default;
    CArray(CArray&& other) noexcept : view_(std::move(other.view_)), owner_(std::move(other.owner_)) {}
    CArray& operator=(CArray&& other) noexcept {
        release();
        view_ = std::move(other.view_);
        owner_ = std::move(other.owner_);
        return *this;
    }
    ~CArray() { release(); }

    // False (and no error set) when `obj` does not export a contiguous buffer of T.
    bool try_view(nb::handle obj) {
        auto view = std::make_unique<Py_buffer>();
        if (PyObject_GetBuffer(obj.ptr(), view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return false;
        }
        if (view->itemsize != static_cast<Py_ssize_t>(sizeof(T)) || !matches_format(view->format)) {
            PyBuffer_Release(view.get());
            return false;
        }
        view_ = std::move(view);
        return true;
    }
    void keep(nb::object owner) { owner_ = std::move(owner); }

    const T* data() const { return static_cast<const T*>(view_->buf); }
    std::size_t ndim() const { return static_cast<std::size_t>(view_->ndim); }
    std::size_t shape(std::size_t axis) const { return static_cast<std::size_t>(view_->shape[axis]); }
    std::size_t size() const { return static_cast<std::size_t>(view_->len) / sizeof(T); }

private:
    static bool matches_format(const char* format) {
        if (!format) return false;
        if (*format == '@' || *format == '=' || *format == '<') ++format;
        return format[0] == buffer_format<T>() && format[1] == '\0';
    }
    void release() {
        if (view_) PyBuffer_Release(view_.get());
        view_.reset();
    }
    std::unique_ptr<Py_buffer> view_;
    nb::object owner_;
};

// `obj` as a C-contiguous array of T with `ndim` dimensions (no copy when it already is one).
template <class T>
CArray<T> as_array(nb::handle obj, std::size_t ndim, const char* what) {
    CArray<T> out;
    if (!out.try_view(obj)) {  // not already one: let NumPy convert it
        nb::object arr = numpy().attr("ascontiguousarray")(obj, nb::arg("dtype") = numpy_dtype<T>());
        if (!out.try_view(arr)) throw nb::type_error((std::string(what) + ": not a numeric array").c_str());
        out.keep(std::move(arr));
    }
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

// f(key, value) for every item of a mapping, in its iteration order; plain dicts are walked
// without Python-level calls.
template <class F>
void for_each_item(nb::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) f(nb::handle(key), nb::handle(value));
        return;
    }
    for (nb::handle item : nb::borrow(mapping).attr("items")()) f(item[0], item[1]);
}

// mapping.get(key, fallback) as a float.
inline double float_get(nb::handle mapping, nb::handle key, double fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            return fallback;
        }
        return nb::cast<double>(nb::handle(value));
    }
    return nb::cast<double>(nb::borrow(mapping).attr("get")(key, fallback));
}

// The rows of a 2-D array as a list of row views.
inline nb::list rows_of(nb::handle array) { return nb::steal<nb::list>(PySequence_List(array.ptr())); }

// The query's stems, each once, in first-seen order.
inline std::vector<std::string> distinct_stems(nb::handle query_tokens) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (nb::handle token : nb::borrow(query_tokens)) {
        std::string stem = nb::cast<std::string>(token);
        if (seen.insert(stem).second) out.push_back(std::move(stem));
    }
    return out;
}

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
