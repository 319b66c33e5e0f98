/*
 * Carries values across the Python boundary for the OCR and captioning bindings. Text leaving C++
 * becomes str after any UTF-8 repair, and paths arriving from Python become the file system's
 * bytes. The public readers module is looked up on each call, falling back to the compiled module
 * recorded by set_native_module. PictureArg classifies a caller's argument once, with the GIL
 * held, as _Picture bytes, a path or a Pillow image. Its pixels method then decodes each kind
 * under a pixel cap, taking the GIL back only for Pillow, and raster_from_pillow and
 * pillow_from_raster move pixels between Pillow and ocr::Raster in L, RGB or RGBA.
 */
#include "_readers_native/python_bridge.hpp"

#include "py_string.hpp"

#include "common/utf8.hpp"
#include "py_console.hpp"
#include "readers/context.hpp"

namespace vexo::readers::binding {

namespace {

// readers_module and is_native both use this handle, so set_native_module has to run before either
// of them is called.
PyObject* g_native = nullptr;  // borrowed: the interpreter keeps the compiled module alive

// A str or any os.PathLike object counts as a path; bytes have no __fspath__ and so are not taken
// as paths here.
bool is_path_like(nb::handle value) {
    return nb::isinstance<nb::str>(value) || nb::hasattr(value, "__fspath__");
}

// Pillow modes kept as they are; other modes become the nearest of them.
const char* raster_mode(const std::string& mode) {
    // A null result means the image is used as it is, with no convert call.
    if (mode == "L" || mode == "RGB" || mode == "RGBA") return nullptr;
    // Bilevel, 32-bit integer, float and the "I;16"-style modes become greyscale; rfind at
    // position 0 is a prefix test, so "I;16B" matches too.
    if (mode == "1" || mode == "I" || mode == "F" || mode.rfind("I;", 0) == 0) return "L";
    // Modes that carry alpha, premultiplied or not, keep an alpha channel.
    if (mode == "LA" || mode == "PA" || mode == "RGBa" || mode == "La") return "RGBA";
    // Every other mode, such as P or CMYK, is converted to RGB.
    return "RGB";
}

}  // namespace

nb::str host_str(std::string_view text) {
    // Valid text is passed straight through; only ill-formed text pays for a repaired copy.
    if (vexo::utf8::is_valid(text)) return nb::str(text.data(), text.size());
    const std::string repaired = vexo::utf8::repaired_code_points(text);
    return nb::str(repaired.data(), repaired.size());
}

std::string fs_path_text(nb::handle value) {
    // PyOS_FSPath returns a new reference, or null with an error set, which is rethrown as it is.
    nb::object fs_path = nb::steal(PyOS_FSPath(value.ptr()));
    if (!fs_path.is_valid()) throw nb::python_error();
    // os.fspath may also yield bytes; those are refused, since only text paths are accepted.
    if (!nb::isinstance<nb::str>(fs_path)) throw nb::type_error("path must be text");
    // Encoding uses the file system's encoding and error handler, so surrogate-escaped names go
    // back to their original bytes.
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(fs_path.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
}

nb::object readers_module() {
    // The module is taken from sys.modules without importing it; the returned reference is new, so
    // it is stolen.
    PyObject* found = PyImport_GetModule(nb::str("vexo_retrieval.readers").ptr());
    if (found) return nb::steal(found);
    // Null with an error set is a failed lookup and is propagated; null without an error only
    // means the public module is not loaded.
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(g_native);
}

void set_native_module(nb::handle m) { g_native = m.ptr(); }

bool is_native(nb::handle module, const char* name) {
    // An identity test: once the public module rebinds `name` to anything else, this is false and
    // the call has to go through Python.
    return module.attr(name).is(nb::handle(g_native).attr(name));
}

bool flag(nb::handle module, const char* name) { return bridge::truthy(module.attr(name)); }

double number(nb::handle module, const char* name) { return nb::cast<double>(module.attr(name)); }

std::uint64_t max_image_pixels(nb::handle module) { return nb::cast<std::uint64_t>(module.attr("_MAX_IMAGE_PIXELS")); }

nb::object pillow_image_type() { return nb::module_::import_("PIL.Image").attr("Image"); }

PictureArg::PictureArg(nb::handle value) : value_(nb::borrow(value)) {
    is_picture_ = nb::isinstance<Picture>(value);
    if (is_picture_) {
        encoded_ = nb::cast<const Picture&>(value).data;
        return;
    }
    is_text_ = nb::isinstance<nb::str>(value);
    if (is_path_like(value)) {
        path_ = fs_path_text(value);
        return;
    }
    has_save_ = nb::hasattr(value, "save");
    try {
        // Only an ImportError is absorbed, since without Pillow the value cannot be a Pillow
        // image; any other failure still propagates.
        is_pillow_ = nb::isinstance(value, pillow_image_type());
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
}

ocr::Raster PictureArg::pixels(std::uint64_t max_pixels) const {
    // The _Picture and path cases decode in C++ alone; only the Pillow case needs the GIL back.
    if (is_picture_) return ocr::decode_picture(encoded_, max_pixels);
    if (path_) return ocr::decode_picture_file(*path_, max_pixels);
    if (is_pillow_) return with_gil([&] { return raster_from_pillow(value_, max_pixels); });
    throw std::runtime_error("not a picture");
}

nb::object PictureArg::pillow() const {
    // The caller's own Pillow object is returned rather than a copy.
    if (is_pillow_) return value_;
    nb::object image_module = nb::module_::import_("PIL.Image");
    if (is_picture_) {
        nb::object stream = nb::module_::import_("io").attr("BytesIO")(nb::bytes(encoded_.data(), encoded_.size()));
        return image_module.attr("open")(stream);
    }
    // The original str or PathLike object is opened, not the byte path kept for C++.
    if (path_) return image_module.attr("open")(value_);
    throw nb::type_error("not a picture");
}

ocr::Raster raster_from_pillow(nb::handle image, std::uint64_t max_pixels) {
    nb::object source = nb::borrow(image);
    const std::string mode = nb::cast<std::string>(source.attr("mode"));
    nb::tuple size = nb::cast<nb::tuple>(source.attr("size"));
    const long long width = nb::cast<long long>(size[0]), height = nb::cast<long long>(size[1]);
    // The pixel cap is checked on the source size, before any convert call would allocate a
    // converted copy of an oversized image.
    ocr::check_pixel_count(width, height, max_pixels);
    if (const char* target = raster_mode(mode)) source = source.attr("convert")(target);
    const std::string final_mode = nb::cast<std::string>(source.attr("mode"));
    const int channels = final_mode == "L" ? 1 : final_mode == "RGB" ? 3 : 4;
    nb::bytes data = nb::cast<nb::bytes>(source.attr("tobytes")());
    ocr::Raster raster(static_cast<int>(width), static_cast<int>(height), channels);
    // For example, a 10×5 RGB image has to yield 150 bytes; any other length means tobytes did not
    // give the packed layout.
    if (data.size() != raster.pixels.size()) throw std::runtime_error("unexpected picture layout");
    std::copy_n(static_cast<const std::uint8_t*>(data.data()), data.size(), raster.pixels.data());
    return raster;
}

nb::object pillow_from_raster(const ocr::Raster& raster) {
    // Any channel count other than 1 or 3 is written out as RGBA.
    const char* mode = raster.channels == 1 ? "L" : raster.channels == 3 ? "RGB" : "RGBA";
    nb::bytes data(reinterpret_cast<const char*>(raster.pixels.data()), raster.pixels.size());
    return nb::module_::import_("PIL.Image").attr("frombytes")(mode, nb::make_tuple(raster.width, raster.height), data);
}

}  // namespace vexo::readers::binding
