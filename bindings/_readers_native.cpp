// The compiled side of vexo_retrieval.readers. The public module re-exports every name defined
// here; calls read the flags, limits, reader table and picture services from the public module
// each time, so a caller that rebinds one of them there is obeyed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>

#include "_readers_native/picture_services.hpp"
#include "_readers_native/python_bridge.hpp"
#include "_readers_native/value_flattening.hpp"
#include "ocr/tesseract.hpp"
#include "readers/context.hpp"
#include "py_console.hpp"
#include "readers/extensions.hpp"
#include "readers/format_report.hpp"
#include "readers/plain_text.hpp"
#include "readers/read_worker.hpp"

namespace nb = nanobind;
using namespace vexo::readers;
using vexo::readers::binding::fs_path_text;

namespace {

using vexo::bridge::truthy;

constexpr const char* kPublicModule = "vexo_retrieval.readers";
constexpr double kReadDeadlineSeconds = 60.0;
PyObject* g_native_module = nullptr;  // borrowed: lives as long as the interpreter holds it

struct FlagField {
    const char* name;
    bool Flags::*field;
};

// The published order of the availability flags; HAS_OCR follows them.
constexpr std::array<FlagField, 15> kProbedFlags = {{
    {"HAS_PYPDF", &Flags::has_pypdf},       {"HAS_DOCX", &Flags::has_docx},
    {"HAS_OPENPYXL", &Flags::has_openpyxl}, {"HAS_PPTX", &Flags::has_pptx},
    {"HAS_STRIPRTF", &Flags::has_striprtf}, {"HAS_ODF", &Flags::has_odf},
    {"HAS_RAPIDOCR", &Flags::has_rapidocr}, {"HAS_PILLOW", &Flags::has_pillow},
    {"HAS_YAML", &Flags::has_yaml},         {"HAS_XLRD", &Flags::has_xlrd},
    {"HAS_OLEFILE", &Flags::has_olefile},   {"HAS_TESSERACT", &Flags::has_tesseract},
    {"HAS_PADDLEOCR", &Flags::has_paddleocr}, {"HAS_FLORENCE", &Flags::has_florence},
    {"HAS_SKIMAGE", &Flags::has_skimage},
}};

struct LimitField {
    const char* name;
    std::uint64_t Limits::*field;
};

constexpr std::array<LimitField, 6> kLimits = {{
    {"_MAX_FILE_BYTES", &Limits::max_file_bytes},
    {"_ZIP_MAX_MEMBER_BYTES", &Limits::zip_max_member_bytes},
    {"_ZIP_MAX_TOTAL_BYTES", &Limits::zip_max_total_bytes},
    {"_ZIP_MAX_RATIO", &Limits::zip_max_ratio},
    {"_XML_MAX_DEPTH", &Limits::xml_max_depth},
    {"_MAX_IMAGE_PIXELS", &Limits::max_image_pixels},
}};

bool contains(nb::handle container, nb::handle key) {
    const int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// The public module when it is loaded, else this compiled module (used on its own).
nb::object public_module() {
    PyObject* found = PyImport_GetModule(nb::str(kPublicModule).ptr());
    if (found) return nb::steal(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(g_native_module);
}

// Labels may carry the path (suffixes, error messages): its bytes go back as the host decoded them.
nb::str label_text(const std::string& label) {
    nb::object decoded = nb::steal(PyUnicode_DecodeFSDefaultAndSize(label.data(), static_cast<Py_ssize_t>(label.size())));
    if (!decoded.is_valid()) throw nb::python_error();
    return nb::borrow<nb::str>(decoded);
}

// Calls a picture service of the public module. Ordinary failures become C++ errors that the
// reader's per-picture guard skips; an interrupt is kept pending and ends the read.
std::string call_picture_service(PyObject* module, const char* name, const Picture& picture, bool returns_pair) {
    nb::gil_scoped_acquire acquire;
    try {
        nb::object result = nb::handle(module).attr(name)(nb::cast(picture));
        nb::object text = returns_pair ? result[0] : result;
        return nb::isinstance<nb::str>(text) ? nb::cast<std::string>(text) : std::string();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            throw ServiceInterrupted{};
        }
        throw std::runtime_error(std::string(name) + " failed");
    }
}

// The services on a picture file: they receive the path as the host spells it.
ReadResult call_file_service(PyObject* module, const char* name, const std::string& path, bool returns_pair) {
    nb::gil_scoped_acquire acquire;
    try {
        nb::object result = nb::handle(module).attr(name)(label_text(path));
        nb::object text = returns_pair ? result[0] : result;
        ReadResult out;
        if (nb::isinstance<nb::str>(text)) out.text = nb::cast<std::string>(text);
        if (returns_pair && nb::isinstance<nb::str>(result[1])) out.format_name = nb::cast<std::string>(result[1]);
        return out;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            throw ServiceInterrupted{};
        }
        throw std::runtime_error(std::string(name) + " failed");
    }
}

ReadContext context_from(nb::handle module) {
    ReadContext ctx;
    for (const auto& flag : kProbedFlags) ctx.flags.*flag.field = truthy(module.attr(flag.name));
    ctx.flags.has_ocr = truthy(module.attr("HAS_OCR"));
    for (const auto& limit : kLimits) ctx.limits.*limit.field = nb::cast<std::uint64_t>(module.attr(limit.name));
    PyObject* raw = module.ptr();  // the caller keeps the module alive for the whole read
    ctx.services.ocr_text = [raw](const Picture& p) { return call_picture_service(raw, "_ocr_image", p, true); };
    ctx.services.caption = [raw](const Picture& p) { return call_picture_service(raw, "_caption_image", p, false); };
    ctx.services.ocr_file = [raw](const std::string& path) { return call_file_service(raw, "_ocr_image", path, true); };
    ctx.services.caption_file = [raw](const std::string& path) {
        return call_file_service(raw, "_caption_image", path, false).text;
    };
    return ctx;
}

nb::tuple result_tuple(const ReadResult& result) {
    return nb::make_tuple(binding::host_str(result.text), label_text(result.format_name));
}

// Runs one core reader on a path with the GIL released.
nb::tuple run_reader(ReaderFunction reader, nb::handle path_object) {
    const std::string path = fs_path_text(path_object);
    nb::object module = public_module();
    const ReadContext ctx = context_from(module);
    ReadResult result;
    bool interrupted = false;
    {
        nb::gil_scoped_release release;
        try {
            result = reader(path, ctx);
        } catch (const ServiceInterrupted&) {
            interrupted = true;
        }
    }
    if (interrupted) throw nb::python_error();
    return result_tuple(result);
}

bool available(const std::string& module_name) {
    try {
        nb::module_::import_(module_name.c_str());
        return true;
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ImportError)) return false;
        throw;
    }
}

nb::frozenset extension_set(const std::vector<std::string_view>& members) {
    nb::set set;
    for (auto member : members) set.add(nb::str(member.data(), member.size()));
    return nb::frozenset(set);
}

std::string strip_html_released(const std::string& html) {
    nb::gil_scoped_release release;
    return strip_html(html);
}

// The registered reader whose compiled function `reader` is, or none (a caller's own function).
const ReaderEntry* native_entry(nb::handle reader) {
    nb::handle native(g_native_module);
    for (const auto& entry : registered_readers())
        if (nb::hasattr(native, entry.name.c_str()) && reader.is(native.attr(entry.name.c_str()))) return &entry;
    return nullptr;
}

// READ_DEADLINE_SECONDS: None (or a number not above zero) reads in this process without one.
double read_deadline(nb::handle module) {
    nb::object value = module.attr("READ_DEADLINE_SECONDS");
    if (value.is_none()) return 0;
    const double seconds = nb::cast<double>(value);
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

// Engines that live in Python are loaded here once, not in every worker (where the load would be
// lost with the worker); a failed load is remembered by the engine's own slot. Only the compiled
// services use them: a service the caller substituted needs none.
void load_python_engines(nb::handle module) {
    struct Engine {
        const char *service, *flag, *loader;
    };
    for (const Engine& e : {Engine{"_caption_image", "HAS_FLORENCE", "_load_florence"},
                            Engine{"_ocr_image", "HAS_PADDLEOCR", "_get_paddle"},
                            Engine{"_ocr_image", "HAS_RAPIDOCR", "_get_rapid"}}) {
        if (!binding::is_native(module, e.service) || !truthy(module.attr(e.flag))) continue;
        const char* loader = e.loader;
        try {
            module.attr(loader)();
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
}

const ForkHooks kPythonForkHooks{
    [] { PyOS_BeforeFork(); },
    [] { PyOS_AfterFork_Parent(); },
    [] { PyOS_AfterFork_Child(); },
};

// The reader in a forked worker; none when no process can be started (fork refused).
std::optional<ReadWorker> start_worker(const ReaderEntry& entry, const std::string& path, const ReadContext& ctx) {
    const ReaderFunction reader = entry.function;
    const std::string& name = entry.name;
    auto work = [&]() -> ReadResult {
        nb::gil_scoped_release release;
        try {
            return reader(path, ctx);
        } catch (const std::invalid_argument&) {
            throw;  // sent to the host, which raises it as ValueError
        } catch (const std::exception& error) {
            return {"", unfinished_read_label(name, error.what())};
        }
    };
    try {
        return ReadWorker::start(work, kPythonForkHooks);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Waits with the GIL released, looking for an interrupt of the host a few times a second.
WorkerOutcome await_worker(ReadWorker& worker, double seconds) {
    nb::gil_scoped_release release;
    return worker.await(seconds, [] {
        nb::gil_scoped_acquire acquire;
        return PyErr_CheckSignals() != 0;  // the error stays set on this thread for the raise after
    });
}

// A registered reader in a worker process that is killed at the deadline: the read cannot outlast
// it, and a crash inside a library costs this file only.
nb::tuple run_reader_with_deadline(const ReaderEntry& entry, nb::handle path_object, double seconds) {
    const std::string path = fs_path_text(path_object);
    nb::object module = public_module();
    const ReadContext ctx = context_from(module);
    load_python_engines(module);
    if (ctx.flags.has_ocr && ctx.flags.has_tesseract) {
        nb::gil_scoped_release release;
        vexo::ocr::prepare_thread_engine();
    }
    std::optional<ReadWorker> worker = start_worker(entry, path, ctx);
    if (!worker) return run_reader(entry.function, path_object);  // as before: here, without a deadline
    const WorkerOutcome outcome = await_worker(*worker, seconds);
    switch (outcome.end) {
        case WorkerEnd::finished:
            return result_tuple(outcome.result);
        case WorkerEnd::deadline:
            return result_tuple({"", unfinished_read_label(entry.name, deadline_message(seconds))});
        case WorkerEnd::crashed:
            return result_tuple({"", unfinished_read_label(entry.name, outcome.detail)});
        case WorkerEnd::value_error:
            throw nb::value_error(outcome.detail.c_str());
        case WorkerEnd::interrupted:
            break;
    }
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);  // a service in the worker was interrupted
    throw nb::python_error();
}

nb::object read_file(nb::handle path) {
    nb::object module = public_module();
    const std::string suffix = lower_suffix(fs_path_text(path));
    const nb::str key(suffix.data(), suffix.size());
    nb::object table = module.attr("_READERS");
    if (contains(table, key)) {
        nb::object reader = table[key];
        const double seconds = read_deadline(module);
        if (const ReaderEntry* entry = seconds > 0 ? native_entry(reader) : nullptr)
            return run_reader_with_deadline(*entry, path, seconds);
        return reader(path);
    }
    // Plain text stays in this process: its read is linear in a bounded size, through no library,
    // and starting a worker would cost more than most text files take.
    if (suffix == ".html" || suffix == ".htm") {
        nb::object plain = module.attr("_read_text")(path);
        nb::object text = plain[0];
        if (nb::len(text) == 0) return plain;
        return nb::make_tuple(module.attr("_strip_html")(text), "html");
    }
    if (contains(module.attr("TEXT_EXTENSIONS"), key)) return module.attr("_read_text")(path);
    return nb::make_tuple("", "unsupported");
}

void publish_flags(nb::module_& m) {
    bool any_ocr_engine = false;
    for (const auto& flag : kProbedFlags) {
        const bool value = binding::is_picture_service_flag(flag.name) ? binding::picture_service_flag(m, flag.name)
                                                                       : capability(flag.name);
        m.attr(flag.name) = value;
    }
    for (const char* engine : {"HAS_RAPIDOCR", "HAS_PADDLEOCR", "HAS_TESSERACT"})
        any_ocr_engine = any_ocr_engine || truthy(m.attr(engine));
    m.attr("HAS_OCR") = any_ocr_engine;
}

void publish_extension_sets(nb::module_& m) {
    m.attr("TEXT_EXTENSIONS") = extension_set(text_extensions());
    m.attr("DOCUMENT_EXTENSIONS") = extension_set(document_extensions());
    m.attr("IMAGE_EXTENSIONS") = extension_set(image_extensions());
    m.attr("ARCHIVE_EXTENSIONS") = extension_set(archive_extensions());
    std::vector<std::string_view> all;
    for (const auto* set : {&text_extensions(), &document_extensions(), &image_extensions(), &archive_extensions()})
        all.insert(all.end(), set->begin(), set->end());
    m.attr("ALL_EXTENSIONS") = extension_set(all);
}

void publish_limits(nb::module_& m) {
    const Limits defaults;
    for (const auto& limit : kLimits) m.attr(limit.name) = defaults.*limit.field;
}

void publish_picture_type(nb::module_& m) {
    nb::class_<Picture>(m, "_Picture", "An embedded picture handed to the OCR and captioning services.")
        .def_ro("width", &Picture::width)
        .def_ro("height", &Picture::height)
        .def_prop_ro("size", [](const Picture& p) { return nb::make_tuple(p.width, p.height); })
        .def_ro("format", &Picture::format, "The encoding of data: png, jpg, tif, ...")
        .def_prop_ro("data", [](const Picture& p) { return nb::bytes(p.data.data(), p.data.size()); },
                     "The encoded picture file.")
        .def("__repr__", [](const Picture& p) {
            return "<_Picture " + p.format + " " + std::to_string(p.width) + "x" + std::to_string(p.height) + ">";
        });
}

// Every registered reader becomes a module function of its name; _READERS maps suffixes to them.
void publish_readers(nb::module_& m) {
    m.def(
        "_read_text", [](nb::handle path) { return run_reader(&read_text, path); }, nb::arg("path"),
        "The file as plain text with its suffix as the label.");
    m.def("_strip_html", &strip_html_released, nb::arg("html"), "Markup as one line of plain words.");
    for (const auto& entry : registered_readers()) {
        const ReaderFunction function = entry.function;
        m.def(entry.name.c_str(), [function](nb::handle path) { return run_reader(function, path); }, nb::arg("path"));
    }
    nb::dict table;
    for (auto suffix : reader_table_order()) {
        for (const auto& entry : registered_readers()) {
            const auto& s = entry.suffixes;
            if (std::find(s.begin(), s.end(), suffix) != s.end())
                table[nb::str(suffix.data(), suffix.size())] = m.attr(entry.name.c_str());
        }
    }
    m.attr("_READERS") = table;
}

void publish_needs_labels(nb::module_& m) {
    nb::dict needs;
    for (const auto& flag : kProbedFlags) {
        const std::string label = needs_label(flag.name);
        if (!label.empty()) needs[flag.name] = label;
    }
    m.attr("_NEEDS") = needs;
}

nb::dict get_supported_formats() {
    const ReadContext ctx = context_from(public_module());
    nb::dict formats;
    for (const auto& [extension, status] : supported_formats(ctx.flags)) formats[extension.c_str()] = status;
    return formats;
}

// The module run as a script: "--formats" lists the formats, a path reads that file.
void script_main(nb::list args) {
    nb::object module = public_module();
    if (nb::len(args) == 0) return vexo::bridge::write_stdout(script_usage());
    nb::object first = args[0];
    if (nb::isinstance<nb::str>(first) && nb::cast<std::string>(first) == "--formats") {
        std::vector<std::pair<std::string, std::string>> formats;
        for (auto [extension, status] : nb::cast<nb::dict>(module.attr("get_supported_formats")()))
            formats.emplace_back(nb::cast<std::string>(extension), nb::cast<std::string>(status));
        return vexo::bridge::write_stdout(format_listing(std::move(formats)));
    }
    nb::module_::import_("builtins").attr("print")(nb::str("Reading: {}").attr("format")(first));
    nb::object result = module.attr("read_file")(first);
    vexo::bridge::write_stdout(reading_report({nb::cast<std::string>(result[0]), nb::cast<std::string>(result[1])}));
}

}  // namespace

NB_MODULE(_readers_native, m) {
    g_native_module = m.ptr();
    m.def("_available", &available, nb::arg("module_name"), "Whether the host can import that module.");
    publish_flags(m);
    publish_extension_sets(m);
    publish_limits(m);
    m.attr("READ_DEADLINE_SECONDS") = kReadDeadlineSeconds;
    publish_needs_labels(m);
    publish_picture_type(m);
    binding::bind_picture_services(m);
    binding::bind_captioning(m);
    binding::bind_value_flattening(m);
    publish_readers(m);
    m.def("read_file", &read_file, nb::arg("path"),
          "Reads one file with the reader of its suffix: (text, label). A compiled reader runs in a worker process "
          "that is killed after READ_DEADLINE_SECONDS, giving the reader's error label.");
    m.def("get_supported_formats", &get_supported_formats,
          "Extension -> 'supported', the OCR status, or what it needs, from the availability flags.");
    m.def("_script_main", &script_main, nb::arg("args"), "The script entry: --formats, or a path to read.");
}
