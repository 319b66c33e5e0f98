/*
 * Handles the NumPy and buffer-protocol work for the wave binding. init_numpy caches NumPy's
 * functions and five dtypes in a process-lifetime struct, which every other function here reads,
 * so it must run first. ArrayView holds a C-contiguous buffer of an object, converting through
 * ascontiguousarray when the object's own buffer has another format and keeping the converted
 * array so the buffer stays valid. new_array and export_array go the other way: one makes an empty
 * array for C++ to fill, the other exposes core memory kept alive by a capsule.
 */
#include "_wave/arrays.hpp"

#include <nanobind/ndarray.h>

#include <cstring>
#include <string>

namespace vexo::wave_binding {
namespace {

struct Numpy {
    nb::object asarray, array, ascontiguousarray, empty, vstack;
    // Indexed by Kind's integer value; init_numpy fills it in the order float32, float64,
    // complex64, int32, int64.
    nb::object dtype[5];
};

Numpy& np() {
    static Numpy* n = new Numpy();  // lives as long as the process: never torn down at exit
    return *n;
}

const nb::object& dtype_of(Kind kind) { return np().dtype[static_cast<int>(kind)]; }

bool format_matches(const char* format, Kind kind) {
    if (!format) return false;
    // A '<', '=' or '@' prefix is skipped; any other prefix, such as '>', stays and makes the
    // compare fail.
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    switch (kind) {
        case Kind::Float32: return std::strcmp(format, "f") == 0;
        case Kind::Float64: return std::strcmp(format, "d") == 0;
        case Kind::Complex64: return std::strcmp(format, "Zf") == 0;
        case Kind::Int32: return std::strcmp(format, "i") == 0;
        // Either code is accepted for a 64-bit integer buffer.
        case Kind::Int64: return std::strcmp(format, "l") == 0 || std::strcmp(format, "q") == 0;
    }
    return false;
}

// Calls f(args...) through vectorcall: positional arguments only, no tuple built.
template <typename... H>
nb::object call(const nb::object& f, H... args) {
    // The pointers are borrowed; the arguments outlive the call because they are this function's
    // parameters.
    PyObject* argv[] = {args.ptr()...};
    PyObject* r = PyObject_Vectorcall(f.ptr(), argv, sizeof...(H), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object shape_tuple(std::initializer_list<std::size_t> shape) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (std::size_t d : shape) PyTuple_SET_ITEM(t, i++, PyLong_FromSize_t(d));
    return nb::steal(t);
}

}  // namespace

ArrayView::ArrayView(ArrayView&& other) noexcept
    : owner_(std::move(other.owner_)), view_(other.view_), held_(other.held_) {
    // The moved-from view is marked not held, so its destructor releases nothing.
    other.held_ = false;
    other.view_ = Py_buffer{};
}

ArrayView& ArrayView::operator=(ArrayView&& other) noexcept {
    if (this != &other) {
        // The buffer this view holds is released before it takes over the other's.
        if (held_) PyBuffer_Release(&view_);
        owner_ = std::move(other.owner_);
        view_ = other.view_;
        held_ = other.held_;
        other.held_ = false;
        other.view_ = Py_buffer{};
    }
    return *this;
}

ArrayView::~ArrayView() {
    if (held_) PyBuffer_Release(&view_);
}

bool ArrayView::try_direct(nb::handle obj, Kind kind, ArrayView& out) {
    if (!PyObject_CheckBuffer(obj.ptr())) return false;
    Py_buffer view;
    // The failure is cleared and reported as false so the caller can fall back to a NumPy
    // conversion.
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    if (!format_matches(view.format, kind)) {
        PyBuffer_Release(&view);
        return false;
    }
    // Any buffer already in out is released before it is replaced.
    if (out.held_) PyBuffer_Release(&out.view_);
    out.view_ = view;
    out.held_ = true;
    return true;
}

ArrayView ArrayView::of(nb::handle obj, Kind kind) {
    ArrayView out;
    if (try_direct(obj, kind, out)) return out;
    // If even the converted array offers no matching buffer, a TypeError is raised; owner_ keeps
    // the converted array alive as long as the view.
    nb::object converted = call(np().ascontiguousarray, obj, dtype_of(kind));
    if (!try_direct(converted, kind, out)) throw nb::type_error("could not read the array's buffer");
    out.owner_ = std::move(converted);
    return out;
}

void require_shape(const ArrayView& a, std::initializer_list<std::ptrdiff_t> shape, const char* what) {
    bool ok = a.ndim() == static_cast<int>(shape.size());
    int i = 0;
    for (std::ptrdiff_t d : shape) {
        // A negative entry in the pattern accepts any size; the number of dimensions must always
        // match. A bad signal gives a message like "signal has shape (3,)".
        if (ok && d >= 0 && static_cast<std::ptrdiff_t>(a.dim(i)) != d) ok = false;
        ++i;
    }
    if (ok) return;
    std::string got = "(";
    for (int k = 0; k < a.ndim(); ++k) got += (k ? ", " : "") + std::to_string(a.dim(k));
    // A one-dimensional shape is written with a trailing comma, as a Python tuple would be.
    got += a.ndim() == 1 ? ",)" : ")";
    throw nb::value_error((std::string(what) + " has shape " + got).c_str());
}

nb::object new_array(std::initializer_list<std::size_t> shape, Kind kind, void** data) {
    nb::object arr = call(np().empty, shape_tuple(shape), dtype_of(kind));
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = view.buf;  // stays valid while the array lives: NumPy never moves an array's data
    PyBuffer_Release(&view);
    return arr;
}

nb::object as_float64(nb::handle obj) { return call(np().asarray, obj, dtype_of(Kind::Float64)); }

nb::object copy_float64(nb::handle obj) { return call(np().array, obj, dtype_of(Kind::Float64)); }

nb::object vstack(nb::handle a, nb::handle b) { return call(np().vstack, nb::make_tuple(a, b)); }

nb::object export_array(const void* data, std::initializer_list<std::size_t> shape, Kind kind,
                        std::shared_ptr<const void> keep) {
    // A null pointer is swapped for a static address, so an empty export still hands NumPy a
    // non-null pointer.
    static const char empty_storage[16] = {};
    if (!data) data = empty_storage;
    // The shared_ptr is moved to the heap and owned by the capsule, whose destructor deletes it
    // when NumPy frees the array, releasing the core's buffer.
    auto* holder = new std::shared_ptr<const void>(std::move(keep));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::shared_ptr<const void>*>(p); });
    const std::size_t ndim = shape.size();
    switch (kind) {
        case Kind::Float32:
            return nb::cast(nb::ndarray<nb::numpy, const float>(data, ndim, shape.begin(), owner));
        case Kind::Float64:
            return nb::cast(nb::ndarray<nb::numpy, const double>(data, ndim, shape.begin(), owner));
        case Kind::Complex64:
            return nb::cast(nb::ndarray<nb::numpy, const std::complex<float>>(data, ndim, shape.begin(), owner));
        // Integer kinds cannot be exported.
        default:
            throw nb::type_error("unsupported array kind");
    }
}

void init_numpy() {
    nb::module_ numpy = nb::module_::import_("numpy");
    Numpy& n = np();
    n.asarray = numpy.attr("asarray");
    n.array = numpy.attr("array");
    n.ascontiguousarray = numpy.attr("ascontiguousarray");
    n.empty = numpy.attr("empty");
    n.vstack = numpy.attr("vstack");
    const char* names[] = {"float32", "float64", "complex64", "int32", "int64"};
    // Each dtype object is made once here and reused by every conversion and allocation.
    for (int i = 0; i < 5; ++i) n.dtype[i] = numpy.attr("dtype")(names[i]);
}

}  // namespace vexo::wave_binding
