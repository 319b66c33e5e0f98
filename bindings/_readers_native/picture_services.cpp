// OCR at the Python boundary. The passes themselves are core code (core/ocr); this file reads the
// flags, thresholds and sibling functions from the public module at each call, hands pictures
// between Python and C++, and drives the engines that exist only as Python libraries (PaddleOCR,
// RapidOCR). C++ work runs with the GIL released; Python engines take it back for their calls.
// Where a sibling function is still the compiled one, C++ calls C++ directly.
#include "_readers_native/picture_services.hpp"

#include <nanobind/stl/pair.h>
#include "py_string.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "_readers_native/python_bridge.hpp"
#include "py_console.hpp"
#include "ocr/passes.hpp"
#include "ocr/tesseract.hpp"
#include "readers/read_progress.hpp"

namespace nb = nanobind;

namespace vexo::readers::binding {

namespace {

// The sweep angles, every 30 degrees. They are published as _ISO_ANGLES, which sweep_settings
// reads back at every sweep, so Python can change the list.
constexpr std::array<int, 12> kIsoAngles = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};

// ---- engine slots -------------------------------------------------------------------------------

// A failed load is remembered in `<slot>_load_error` so that it is not repeated for every
// picture; setting it back to None allows a new attempt.
nb::object cached_engine(const char* slot, const char* flag_name, const std::function<nb::object()>& create) {
    // Engines are cached on module attributes, so every caller shares one instance per process.
    nb::object m = readers_module();
    nb::object engine = m.attr(slot);
    if (!engine.is_none()) return engine;
    // Without the flag, the result is None and nothing is created.
    if (!flag(m, flag_name)) return nb::none();
    const std::string error_slot = std::string(slot) + "_load_error";
    nb::object earlier = m.attr(error_slot.c_str());
    // A recorded earlier failure is raised again at once, without a new attempt to create the
    // engine.
    if (!earlier.is_none()) throw std::runtime_error("engine failed to load earlier: " + nb::cast<std::string>(nb::str(earlier)));
    try {
        engine = create();
    } catch (nb::python_error& error) {
        // Only Exception subclasses are recorded. The error is always rethrown, and exceptions
        // from C++ propagate without being recorded.
        if (error.matches(PyExc_Exception)) m.attr(error_slot.c_str()) = nb::str(error.what());
        throw;
    }
    // The engine is stored only after creation succeeds.
    m.attr(slot) = engine;
    return engine;
}

nb::object get_paddle() {
    return cached_engine("_paddle_instance", "HAS_PADDLEOCR", [] {
        nb::object environ = nb::module_::import_("os").attr("environ");
        // setdefault keeps any value the environment already sets.
        environ.attr("setdefault")("PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "True");
        nb::object library = nb::module_::import_("paddleocr");
        return library.attr("PaddleOCR")(nb::arg("use_textline_orientation") = true,
                                         nb::arg("text_detection_model_name") = "PP-OCRv5_server_det",
                                         nb::arg("text_recognition_model_name") = "PP-OCRv5_server_rec");
    });
}

nb::object get_rapid() {
    return cached_engine("_rapid_instance", "HAS_RAPIDOCR",
                         [] { return nb::module_::import_("rapidocr").attr("RapidOCR")(); });
}

// ---- temporary PNG copies -------------------------------------------------------------------------

// In a read worker the copy goes to the worker's own folder, which the host removes when it kills
// the worker halfway through an engine's call.
std::string pil_to_path(nb::handle img) {
    // An empty scratch folder means the call is not in a read worker, so the system temporary
    // directory is used.
    const std::string& scratch = progress::scratch_folder();
    const std::string dir =
        scratch.empty() ? nb::cast<std::string>(nb::module_::import_("tempfile").attr("gettempdir")()) : scratch;
    std::string name = dir + "/vexo_ocr_XXXXXX.png";
    // mkstemps keeps the 4-character ".png" suffix, replaces the six X's and creates the file, so
    // the name is unique. The descriptor is closed at once because save reopens the file by name.
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    try {
        img.attr("save")(name);
    } catch (...) {
        std::remove(name.c_str());  // the empty file would otherwise stay behind
        throw;
    }
    return name;
}

// A temporary file that is removed when the holder goes, whatever happened in between.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        // An empty path means there is nothing to remove, as when the caller's own path was used.
        if (!path.empty()) std::remove(path.c_str());
    }
};

// The path an engine that reads only files should read: the caller's path as it is, or a
// temporary PNG copy of the picture written by the module's _pil_to_path.
std::string path_for_file_engine(nb::handle m, const PictureArg& arg, TemporaryFile& temporary) {
    // A path is used as it is, through os.fspath so path objects also work. The temporary stays
    // empty, so nothing is deleted.
    if (arg.path()) return nb::cast<std::string>(nb::str(nb::module_::import_("os").attr("fspath")(arg.value())));
    // Goes through the module's _pil_to_path, so a replacement assigned from Python is used. The
    // copy is owned by `temporary`.
    temporary.path = nb::cast<std::string>(m.attr("_pil_to_path")(arg.is_image() ? arg.pillow() : arg.value()));
    return temporary.path;
}

// ---- answers of the Python engines ---------------------------------------------------------------

std::vector<std::string> strings_of(nb::handle sequence) {
    std::vector<std::string> out;
    for (nb::handle item : sequence) out.push_back(nb::cast<std::string>(item));
    return out;
}

std::vector<double> numbers_of(nb::handle sequence) {
    std::vector<double> out;
    for (nb::handle item : sequence) {
        // PyFloat_AsDouble also accepts objects that define __float__. A result of -1.0 with an
        // error set means the conversion failed.
        const double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(v);
    }
    return out;
}

nb::object entry_or_empty_list(nb::handle mapping, const char* key) {
    // A lookup error raises; a missing key becomes an empty list, which callers treat as no lines.
    const int found = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (found < 0) throw nb::python_error();
    return found ? nb::object(mapping[key]) : nb::object(nb::list());
}

// Both None and any falsy value, such as an empty list, count as empty.
bool is_empty(nb::handle value) { return value.is_none() || !bridge::truthy(value); }

// The first per-image result of PaddleOCR's predict, or none when the sequence is empty.
std::optional<nb::object> paddle_first_result(nb::handle engine, const std::string& path) {
    nb::object results = engine.attr("predict")(path);
    if (is_empty(results)) return std::nullopt;
    return nb::object(results[0]);
}

struct PaddleLines {
    std::vector<std::string> texts;
    std::vector<double> scores;
};

std::optional<PaddleLines> paddle_lines(nb::handle engine, const std::string& path, bool want_scores) {
    auto first = paddle_first_result(engine, path);
    if (!first) return std::nullopt;
    // Scores are converted only when asked for; raw_ocr needs only the text.
    PaddleLines lines{strings_of(entry_or_empty_list(*first, "rec_texts")), {}};
    if (want_scores) lines.scores = numbers_of(entry_or_empty_list(*first, "rec_scores"));
    return lines;
}

std::optional<ocr::PatchReading> rapid_reading(nb::handle engine, nb::handle picture) {
    // RapidOCR is called directly on the picture object. An empty result or no texts gives
    // nullopt, and missing scores pass an empty vector to reading_from_lines.
    nb::object result = engine(picture);
    if (is_empty(result)) return std::nullopt;
    nb::object txts = nb::getattr(result, "txts", nb::none());
    if (is_empty(txts)) return std::nullopt;
    nb::object scores = nb::getattr(result, "scores", nb::none());
    return ocr::reading_from_lines(strings_of(txts), is_empty(scores) ? std::vector<double>{} : numbers_of(scores));
}

// ---- _raw_ocr ------------------------------------------------------------------------------------

nb::tuple raw_ocr(nb::handle img_or_path) {
    nb::object m = readers_module();
    const PictureArg arg(img_or_path);
    const std::uint64_t cap = max_image_pixels(m);
    // Each engine is set only when its flag is true. The lambdas capture m, arg and cap by
    // reference, which holds because raw_cascade calls them only within this call.
    ocr::CascadeEngines engines;
    if (flag(m, "HAS_PADDLEOCR"))
        engines.paddle = [&]() -> std::optional<std::string> {
            // The cascade runs without the GIL, so each Python engine takes it back for its own
            // work.
            return with_gil([&]() -> std::optional<std::string> {
                nb::object engine = m.attr("_get_paddle")();
                // Declared before the path, so the temporary copy is removed when the lambda
                // returns, even by an exception.
                TemporaryFile temporary;
                const std::string path = path_for_file_engine(m, arg, temporary);
                auto lines = paddle_lines(engine, path, false);
                if (!lines || lines->texts.empty()) return std::nullopt;
                return ocr::reading_from_lines(lines->texts, {})->text;
            });
        };
    if (flag(m, "HAS_TESSERACT"))
        engines.tesseract = [&] { return ocr::meaningful(ocr::tesseract_text(arg.pixels(cap))); };
    if (flag(m, "HAS_RAPIDOCR"))
        engines.rapid = [&]() -> std::optional<std::string> {
            return with_gil([&]() -> std::optional<std::string> {
                auto reading = rapid_reading(m.attr("_get_rapid")(), arg.value());
                if (!reading) return std::nullopt;
                return reading->text;
            });
        };
    // Released only while the cascade runs; the result tuple is built with the GIL held again.
    const ocr::OcrResult result = without_gil([&] { return ocr::raw_cascade(engines); });
    return nb::make_tuple(host_str(result.text), result.label);
}

// ---- _ocr_with_conf ------------------------------------------------------------------------------

// The patch engines over one picture: `pixels` for Tesseract, `picture` (made on demand, GIL
// held) for the Python engines.
ocr::PatchEngines patch_engines(nb::handle m, const std::function<ocr::Raster()>& pixels,
                                const std::function<nb::object()>& picture) {
    // The std::function arguments are copied into each lambda. m is kept as a non-owning handle,
    // which is valid while the module exists.
    ocr::PatchEngines engines;
    if (flag(m, "HAS_TESSERACT")) engines.tesseract = [pixels] { return ocr::tesseract_reading(pixels()); };
    if (flag(m, "HAS_PADDLEOCR"))
        engines.paddle = [m = nb::handle(m), picture]() -> std::optional<ocr::PatchReading> {
            return with_gil([&]() -> std::optional<ocr::PatchReading> {
                nb::object engine = m.attr("_get_paddle")();
                // picture() is called under the GIL, each time a Python engine runs.
                const PictureArg arg(picture());
                TemporaryFile temporary;
                const std::string path = path_for_file_engine(m, arg, temporary);
                auto lines = paddle_lines(engine, path, true);
                if (!lines || lines->texts.empty()) return std::nullopt;
                return ocr::reading_from_lines(lines->texts, lines->scores);
            });
        };
    if (flag(m, "HAS_RAPIDOCR"))
        engines.rapid = [m = nb::handle(m), picture]() -> std::optional<ocr::PatchReading> {
            return with_gil([&] { return rapid_reading(m.attr("_get_rapid")(), picture()); });
        };
    return engines;
}

// Patch OCR of pixels already in C++ (the sweep's turned copies): enlarged, then read.
ocr::PatchReading native_patch_reading(nb::handle m, const ocr::Raster& patch, bool fast_only) {
    // Enlarged once. Tesseract and the Python engines all read this same enlarged raster, and the
    // PIL copy is made only if a Python engine asks for it.
    const ocr::Raster enlarged = ocr::enlarge_for_ocr(patch);
    // patch_engines reads module flags and attributes, so it is built with the GIL held.
    ocr::PatchEngines engines = with_gil([&] {
        return patch_engines(m, [&] { return enlarged; }, [&] { return pillow_from_raster(enlarged); });
    });
    ocr::PatchReading reading = ocr::read_patch(fast_only, engines);
    with_gil([&] { engines = {}; return 0; });  // the engines hold Python references
    return reading;
}

nb::tuple ocr_with_conf(nb::handle img, bool fast_only) {
    nb::object m = readers_module();
    const PictureArg arg(img);
    const std::uint64_t cap = max_image_pixels(m);
    if (arg.is_image()) {  // pictures are enlarged before any engine sees them; errors reach the caller
        const ocr::Raster pixels = arg.pixels(cap);
        const ocr::PatchReading reading = without_gil([&] { return native_patch_reading(m, pixels, fast_only); });
        return nb::make_tuple(host_str(reading.text), reading.confidence);
    }
    // A path is not enlarged; once Tesseract has opened it, the other engines read that picture.
    nb::object opened;
    // The picture is opened once and reused by every Python engine. With Tesseract available it is
    // the opened picture, otherwise the caller's raw value.
    auto picture = [&]() -> nb::object {
        if (!opened.is_valid()) opened = flag(m, "HAS_TESSERACT") ? arg.pillow() : arg.value();
        return opened;
    };
    // The engines are built while this call still holds the GIL; only read_patch runs without it.
    ocr::PatchEngines engines = patch_engines(m, [&] { return arg.pixels(cap); }, picture);
    const ocr::PatchReading reading = without_gil([&] { return ocr::read_patch(fast_only, engines); });
    return nb::make_tuple(host_str(reading.text), reading.confidence);
}

// ---- _rotation_ocr_patch -------------------------------------------------------------------------

ocr::SweepSettings sweep_settings(nb::handle m) {
    // Thresholds and angles are read at every call, so changes made from Python apply to the next
    // sweep.
    ocr::SweepSettings settings;
    settings.accept = number(m, "_CONF_ACCEPT");
    settings.retry = number(m, "_CONF_RETRY");
    for (nb::handle angle : m.attr("_ISO_ANGLES")) settings.angles.push_back(nb::cast<int>(angle));
    return settings;
}

// Reads one turned copy through the module's _ocr_with_conf in its fast mode.
ocr::PatchReader fast_patch_reader(nb::handle m) {
    // When _ocr_with_conf is still this file's function, the C++ reader is used. Otherwise each
    // turned copy goes to the Python replacement as a PIL picture.
    if (is_native(m, "_ocr_with_conf"))
        return [m = nb::handle(m)](const ocr::Raster& patch) { return native_patch_reading(m, patch, true); };
    return [m = nb::handle(m)](const ocr::Raster& patch) {
        return with_gil([&] {
            nb::object result = m.attr("_ocr_with_conf")(pillow_from_raster(patch), nb::arg("fast_only") = true);
            // The replacement must return a (text, confidence) pair.
            return ocr::PatchReading{nb::cast<std::string>(result[0]), nb::cast<double>(result[1])};
        });
    };
}

ocr::SweepResult sweep(nb::handle m, const ocr::Raster& patch) {
    const ocr::SweepSettings settings = sweep_settings(m);
    ocr::PatchReader reader = fast_patch_reader(m);
    // Each call of the reader takes the GIL itself when it needs it.
    ocr::SweepResult result = without_gil([&] { return ocr::rotation_sweep(patch, settings, reader); });
    reader = nullptr;
    return result;
}

nb::tuple rotation_ocr_patch(nb::handle patch_img) {
    nb::object m = readers_module();
    const ocr::Raster patch = PictureArg(patch_img).pixels(max_image_pixels(m));
    const ocr::SweepResult result = sweep(m, patch);
    return nb::make_tuple(host_str(result.text), result.confidence, result.angle);
}

// ---- _rotation_ocr_regions -----------------------------------------------------------------------

ocr::PatchSweeper patch_sweeper(nb::handle m) {
    if (is_native(m, "_rotation_ocr_patch"))
        return [m = nb::handle(m)](const ocr::Raster& patch, ocr::OcrWork& work) {
            return with_gil([&] {
                const ocr::SweepSettings settings = sweep_settings(m);
                ocr::PatchReader reader = fast_patch_reader(m);
                nb::gil_scoped_release release;
                return ocr::rotation_sweep(patch, settings, reader, &work);
            });
        };
    // A Python replacement cannot take the work record, so it is ignored on this path.
    return [m = nb::handle(m)](const ocr::Raster& patch, ocr::OcrWork&) {
        return with_gil([&] {
            nb::object result = m.attr("_rotation_ocr_patch")(pillow_from_raster(patch));
            return ocr::SweepResult{nb::cast<std::string>(result[0]), nb::cast<double>(result[1]),
                                    nb::cast<int>(result[2])};
        });
    };
}

std::string rotation_ocr_regions(nb::handle img_or_path) {
    nb::object m = readers_module();
    try {
        const PictureArg arg(img_or_path);
        const std::uint64_t cap = max_image_pixels(m);
        const double retry = number(m, "_CONF_RETRY");
        ocr::PatchSweeper sweeper = patch_sweeper(m);
        // An error inside the region reading gives "" instead of propagating.
        std::string text = without_gil([&]() -> std::string {
            try {
                return ocr::read_angled_regions(arg.pixels(cap), retry, sweeper);
            } catch (const std::exception&) {
                return {};
            }
        });
        // The sweeper is dropped after the GIL is back.
        sweeper = nullptr;
        return text;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

// ---- _rotation_retry_paddle ----------------------------------------------------------------------

std::vector<ocr::DetectedLine> detected_lines(nb::handle result) {
    // The three lists are zipped until the shortest ends; for example, 3 texts and 2 scores give 2
    // lines.
    nb::object texts = entry_or_empty_list(result, "rec_texts");
    nb::object scores = entry_or_empty_list(result, "rec_scores");
    nb::object polys = entry_or_empty_list(result, "rec_polys");
    std::vector<ocr::DetectedLine> lines;
    nb::iterator t = nb::iter(texts), s = nb::iter(scores), p = nb::iter(polys);
    for (; t != nb::iterator::sentinel() && s != nb::iterator::sentinel() && p != nb::iterator::sentinel(); ++t, ++s, ++p) {
        ocr::DetectedLine line;
        line.text = nb::cast<std::string>(*t);
        // The score is converted through numbers_of, so it gets the same error handling.
        line.score = numbers_of(nb::make_tuple(*s))[0];
        // Each vertex coordinate goes through float(), so numeric types from other libraries are
        // accepted.
        for (nb::handle vertex : *p) line.polygon.emplace_back(nb::cast<double>(nb::float_(vertex[0])), nb::cast<double>(nb::float_(vertex[1])));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::vector<ocr::DetectedLine>> predict_lines(nb::handle engine, const std::string& path) {
    auto first = paddle_first_result(engine, path);
    if (!first) return std::nullopt;
    // No texts gives nullopt, so the turned copy counts as unread.
    if (is_empty(entry_or_empty_list(*first, "rec_texts"))) return std::nullopt;
    return detected_lines(*first);
}

std::string retry_body(nb::handle m, const PictureArg& arg) {
    ocr::Raster working = ocr::to_rgb(arg.pixels(max_image_pixels(m)));
    nb::object engine = m.attr("_get_paddle")();
    std::optional<std::vector<ocr::DetectedLine>> first;
    {
        TemporaryFile temporary;
        const std::string path = path_for_file_engine(m, arg, temporary);
        auto result = paddle_first_result(engine, path);
        if (!result) return {};
        // Both texts and scores must be present; if either is empty, the result is "".
        if (is_empty(entry_or_empty_list(*result, "rec_texts")) || is_empty(entry_or_empty_list(*result, "rec_scores")))
            return {};
        first = detected_lines(*result);
    }
    const ocr::RetrySettings settings{number(m, "_CONF_ACCEPT"), number(m, "_CONF_RETRY")};
    // Each turned copy is written to its own PNG, read and removed before the lambda returns. The
    // GIL is taken back because rotation_retry runs without it.
    ocr::RotatedReader read_rotated = [&](const ocr::Raster& rotated) {
        return with_gil([&] {
            TemporaryFile temporary;
            temporary.path = nb::cast<std::string>(m.attr("_pil_to_path")(pillow_from_raster(rotated)));
            return predict_lines(engine, temporary.path);
        });
    };
    return without_gil([&] { return ocr::rotation_retry(working, *first, settings, read_rotated); });
}

std::string rotation_retry_paddle(nb::handle img_or_path) {
    nb::object m = readers_module();
    try {
        const PictureArg arg(img_or_path);
        return retry_body(m, arg);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

// ---- _ocr_image ----------------------------------------------------------------------------------

nb::tuple ocr_image(nb::handle img_or_path) {
    nb::object m = readers_module();
    // The first pass and either second pass go through module attributes, so replacements assigned
    // from Python are honoured.
    nb::object first = m.attr("_raw_ocr")(img_or_path);
    ocr::OcrResult result{nb::cast<std::string>(first[0]), nb::cast<std::string>(first[1])};
    // With PaddleOCR, its rotation retry is used. Otherwise the region sweep runs, but only when
    // both decoding and OCR are available.
    if (flag(m, "HAS_PADDLEOCR")) {
        const std::string improved = nb::cast<std::string>(m.attr("_rotation_retry_paddle")(img_or_path));
        result = ocr::join_second_pass(std::move(result), improved, "+rotation");
    } else if (flag(m, "HAS_SKIMAGE") && flag(m, "HAS_OCR")) {
        const std::string angled = nb::cast<std::string>(m.attr("_rotation_ocr_regions")(img_or_path));
        result = ocr::join_second_pass(std::move(result), angled, "+deskew");
    }
    result = ocr::finish_two_pass(std::move(result));
    return nb::make_tuple(host_str(result.text), result.label);
}

bool probe(nb::module_& m, const char* library) { return nb::cast<bool>(m.attr("_available")(library)); }

}  // namespace

bool is_picture_service_flag(std::string_view flag_name) {
    for (const char* name : {"HAS_RAPIDOCR", "HAS_TESSERACT", "HAS_PADDLEOCR", "HAS_FLORENCE", "HAS_SKIMAGE"})
        if (flag_name == name) return true;
    return false;
}

bool picture_service_flag(nb::module_& m, std::string_view flag_name) {
    // Tesseract needs its library and picture decoding. HAS_SKIMAGE depends on decoding alone. The
    // Python libraries are probed through the module's _available, and HAS_FLORENCE probes only
    // transformers.
    if (flag_name == "HAS_TESSERACT") return ocr::tesseract_available() && ocr::can_decode();
    if (flag_name == "HAS_SKIMAGE") return ocr::can_decode();
    if (flag_name == "HAS_PADDLEOCR") return probe(m, "paddleocr");
    if (flag_name == "HAS_RAPIDOCR") return probe(m, "rapidocr");
    if (flag_name == "HAS_FLORENCE") return probe(m, "transformers");
    // Any name not listed in is_picture_service_flag gives false.
    return false;
}

void bind_picture_services(nb::module_& m) {
    set_native_module(m);
    // The confidence thresholds that sweep_settings, rotation_ocr_regions and retry_body read.
    m.attr("_CONF_ACCEPT") = 0.85;
    m.attr("_CONF_RETRY") = 0.70;
    nb::list angles;
    for (int angle : kIsoAngles) angles.append(angle);
    m.attr("_ISO_ANGLES") = angles;
    // The error slot names match what cached_engine builds: the slot name followed by
    // "_load_error".
    for (const char* slot : {"_paddle_instance", "_rapid_instance", "_paddle_instance_load_error",
                             "_rapid_instance_load_error"})
        m.attr(slot) = nb::none();

    m.def("_get_paddle", &get_paddle, "The process-wide PaddleOCR engine, created on first use; None without it.");
    m.def("_get_rapid", &get_rapid, "The process-wide RapidOCR engine, created on first use; None without it.");
    m.def("_pil_to_path", &pil_to_path, nb::arg("img"),
          "Writes a picture to a new temporary PNG file and returns its path; the caller removes it.");
    m.def("_raw_ocr", &raw_ocr, nb::arg("img_or_path"),
          "(text, engine label) of the first engine (PaddleOCR, Tesseract, RapidOCR) that reads anything.");
    m.def("_ocr_with_conf", &ocr_with_conf, nb::arg("img"), nb::arg("fast_only") = false,
          "(text, mean confidence 0..1) of a small picture, enlarged first; ('', 0.0) when nothing is read.");
    m.def("_rotation_ocr_patch", &rotation_ocr_patch, nb::arg("patch_img"),
          "(text, confidence, clockwise angle) of the best reading of a text patch turned through the angles.");
    m.def("_rotation_ocr_regions", &rotation_ocr_regions, nb::arg("img_or_path"),
          "The readings of the angled text regions of a drawing, one per line, within the picture's OCR "
          "work limit; '' when none.");
    m.def("_rotation_retry_paddle", &rotation_retry_paddle, nb::arg("img_or_path"),
          "Lines PaddleOCR read poorly, read again on copies turned by their angle; '' when none improved.");
    m.def("_ocr_image", &ocr_image, nb::arg("img_or_path"),
          "(text, engine label) of a picture: the engine cascade, then the rotation or region pass.");
}

}  // namespace vexo::readers::binding
