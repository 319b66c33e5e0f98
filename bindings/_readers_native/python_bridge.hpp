// What the OCR and captioning bindings share: the public module, moving between released and held
// GIL, pictures at the Python boundary (path, Pillow image or _Picture) and Pillow conversions.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "ocr/raster.hpp"

namespace vexo::readers::binding {

namespace nb = nanobind;

// An ordinary failure of Python code called from C++ (the steps' guards skip it).
struct PythonFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An interrupt or exit request of the host, left pending; it ends the call, nothing catches it.
struct PythonInterrupt {};

// Core text as a Python str. Text from files and libraries is repaired before it gets here, but a
// str that cannot be made would turn a bad file into an exception: what is still ill-formed UTF-8
// is repaired (one U+FFFD per ill-formed part) instead.
nb::str host_str(std::string_view text);

// os.fspath(path) as the file system's bytes: names that are not valid UTF-8 arrive from
// os.listdir with surrogate escapes and must reach the file unchanged. Only text paths.
std::string fs_path_text(nb::handle path);

// The public module when it is loaded, else the compiled module.
nb::object readers_module();
void set_native_module(nb::handle m);
// Whether the public module's `name` is still the compiled function (so C++ may call C++).
bool is_native(nb::handle module, const char* name);
bool flag(nb::handle module, const char* name);
double number(nb::handle module, const char* name);

// Runs Python work from a thread that released the GIL.
template <typename F>
auto with_gil(F&& work) -> decltype(work()) {
    nb::gil_scoped_acquire acquire;
    try {
        return work();
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_Exception)) throw PythonFailure(error.what());
        error.restore();
        throw PythonInterrupt{};
    }
}

// Runs C++ work with the GIL released; an interrupt raised inside reaches the caller.
template <typename F>
auto without_gil(F&& work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    bool interrupted = false;
    {
        nb::gil_scoped_release release;
        try {
            result.emplace(work());
        } catch (const PythonInterrupt&) {
            interrupted = true;
        }
    }
    if (interrupted) throw nb::python_error();
    return std::move(*result);
}

// A picture as a caller hands it over. Built with the GIL held; `pixels` may run without it.
class PictureArg {
public:
    explicit PictureArg(nb::handle value);
    bool is_text() const { return is_text_; }        // a path given as str
    bool is_image() const { return is_pillow_ || is_picture_; }  // a picture object, not a path
    bool has_save() const { return has_save_; }
    const nb::object& value() const { return value_; }
    // The path as text (str or os.PathLike), or none.
    const std::optional<std::string>& path() const { return path_; }
    // Decoded pixels, at most `max_pixels` of them; throws for what is not a readable picture.
    ocr::Raster pixels(std::uint64_t max_pixels) const;
    // The picture as a Pillow image (GIL held): the caller's own object when it is one.
    nb::object pillow() const;

private:
    nb::object value_;
    std::optional<std::string> path_;
    std::string encoded_;  // a _Picture's file bytes
    bool is_text_ = false, is_pillow_ = false, is_picture_ = false, has_save_ = false;
};

std::uint64_t max_image_pixels(nb::handle module);
// GIL held.
ocr::Raster raster_from_pillow(nb::handle image, std::uint64_t max_pixels);
nb::object pillow_from_raster(const ocr::Raster& raster);
nb::object pillow_image_type();

}  // namespace vexo::readers::binding
