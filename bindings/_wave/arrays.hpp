// NumPy arrays at the _wave boundary without per-call churn: contiguous buffers are read in place
// through the buffer protocol, anything else is converted once by NumPy, and new arrays are
// created by NumPy and filled through their buffer.
#pragma once

#include <nanobind/nanobind.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace vexo::wave_binding {

namespace nb = nanobind;

enum class Kind { Float32, Float64, Complex64, Int32, Int64 };

// A C-contiguous read-only view of an array, holding whatever keeps it alive.
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ArrayView(ArrayView&& other) noexcept;
    ArrayView& operator=(ArrayView&& other) noexcept;
    ~ArrayView();

    // The object's own buffer when it is C-contiguous of the wanted kind, else None.
    static bool try_direct(nb::handle obj, Kind kind, ArrayView& out);
    // As the kind wanted: the object's buffer, or a NumPy conversion of it.
    static ArrayView of(nb::handle obj, Kind kind);

    const void* data() const { return view_.buf; }
    template <typename T> const T* as() const { return static_cast<const T*>(view_.buf); }
    int ndim() const { return view_.ndim; }
    std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }
    std::size_t dim(int i) const { return static_cast<std::size_t>(view_.shape[i]); }
    // Rows of a 2-D array (of the first axis, for any ndim >= 1).
    std::size_t rows() const { return view_.ndim >= 1 ? dim(0) : 1; }

private:
    nb::object owner_;  // a converted copy, when one was needed
    Py_buffer view_{};
    bool held_ = false;
};

// Checks a view's shape; raises ValueError naming what was expected.
void require_shape(const ArrayView& a, std::initializer_list<std::ptrdiff_t> shape, const char* what);

// A new NumPy array of the given shape and kind; *data points at its (writable) storage.
nb::object new_array(std::initializer_list<std::size_t> shape, Kind kind, void** data);

// numpy.asarray(obj, float64) and numpy.array(obj, float64) (always a copy).
nb::object as_float64(nb::handle obj);
nb::object copy_float64(nb::handle obj);
// numpy.vstack((a, b))
nb::object vstack(nb::handle a, nb::handle b);

// A read-only NumPy array over memory that `keep` keeps alive.
nb::object export_array(const void* data, std::initializer_list<std::size_t> shape, Kind kind,
                        std::shared_ptr<const void> keep);

// Loads NumPy's functions and dtypes once, at module load.
void init_numpy();

}  // namespace vexo::wave_binding
