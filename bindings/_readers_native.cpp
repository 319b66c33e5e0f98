// The compiled side of vexo_retrieval.readers. The public module re-exports every name defined
// here; calls read the flags, limits, reader table and picture services from the public module
// each time, so a caller that rebinds one of them there is obeyed.
#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <marshal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <string>

#include "_readers_native/picture_services.hpp"
#include "_readers_native/python_bridge.hpp"
#include "_readers_native/value_flattening.hpp"
#include "common/beneath.hpp"
#include "ocr/tesseract.hpp"
#include "readers/context.hpp"
#include "py_console.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/format_report.hpp"
#include "readers/plain_text.hpp"
#include "readers/read_worker.hpp"
#include "readers/resumed_read.hpp"
#include "readers/worker_pool.hpp"

namespace nb = nanobind;
using namespace vexo::readers;
using vexo::readers::binding::fs_path_text;

namespace {

using vexo::bridge::truthy;

constexpr const char* kPublicModule = "vexo_retrieval.readers";
constexpr double kReadDeadlineSeconds = 60.0;  // the longest a read may go without progress
constexpr double kReadSecondsPerPage = 10.0;   // what a read's whole budget grows by, per page
constexpr double kReadSecondsPerMiB = 1.0;     // and per MiB of the file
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

// The services on a picture file: they receive the path as the host spells it, or, under a guard,
// the name of a descriptor opened beneath its folder (they open by name, and the text is not
// opened twice).
ReadResult call_file_service(PyObject* module, const char* name, const std::string& path, bool returns_pair) {
    const vexo::beneath::NamedInput input(path);
    nb::gil_scoped_acquire acquire;
    try {
        nb::object result = nb::handle(module).attr(name)(label_text(input.name()));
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
    return nb::make_tuple(binding::host_str(result.text), label_text(bounded_label(result.format_name)));
}

// A file over the size limit is refused from its size (_MAX_FILE_BYTES as set), before any reader,
// worker or picture service spends anything on it: the one refusal of every road.
std::optional<nb::tuple> refused_for_size(const std::string& path, nb::handle module) {
    const auto limit = nb::cast<std::uint64_t>(module.attr("_MAX_FILE_BYTES"));
    std::optional<std::string> refused;
    {
        nb::gil_scoped_release release;  // a stat may wait on a slow disk
        refused = size_refusal(path, limit);
    }
    if (!refused) return std::nullopt;
    return result_tuple({"", std::move(*refused)});
}

// Runs one core reader on a path with the GIL released.
nb::tuple run_reader(ReaderFunction reader, nb::handle path_object) {
    const std::string path = fs_path_text(path_object);
    nb::object module = public_module();
    if (auto refused = refused_for_size(path, module)) return std::move(*refused);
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
double positive_setting(nb::handle module, const char* name) {
    nb::object value = module.attr(name);
    if (value.is_none()) return 0;
    const double number = nb::cast<double>(value);
    return std::isfinite(number) && number > 0 ? number : 0;
}

double read_deadline(nb::handle module) { return positive_setting(module, "READ_DEADLINE_SECONDS"); }

// READ_MEMORY_LIMIT_BYTES: what a worker's read may add to the worker; None: no limit.
std::uint64_t read_memory_limit(nb::handle module) {
    nb::object value = module.attr("READ_MEMORY_LIMIT_BYTES");
    if (value.is_none()) return 0;
    const long long bytes = nb::cast<long long>(value);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// Two GiB, or half the machine when that is less: a hostile file's gigabytes stay in the worker.
std::uint64_t default_memory_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t half = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * page / 2 : 0;
    return half > 0 ? std::min<std::uint64_t>(2ULL << 30, half) : 2ULL << 30;
}

ReadBudget read_budget(nb::handle module, double stall_seconds, const std::string& path) {
    ReadBudget budget;
    budget.stall_seconds = stall_seconds;
    budget.seconds_per_part = positive_setting(module, "READ_SECONDS_PER_PAGE");
    budget.seconds_per_mib = positive_setting(module, "READ_SECONDS_PER_MB");
    struct stat info {};
    if (vexo::beneath::stat(path, info) == 0 && S_ISREG(info.st_mode))
        budget.file_bytes = static_cast<std::uint64_t>(info.st_size);
    return budget;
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

// ---- the module state a pool worker takes on ----------------------------------------------------

bool is_plain_value(nb::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    for (PyTypeObject* plain : {&PyBool_Type, &PyLong_Type, &PyFloat_Type, &PyUnicode_Type, &PyBytes_Type,
                                Py_TYPE(Py_None), &PyTuple_Type, &PyList_Type, &PyDict_Type, &PySet_Type,
                                &PyFrozenSet_Type})
        if (type == plain) return true;
    return false;
}

// The public module's plain values (flags, limits, thresholds, sets, engine slots still empty),
// marshalled for a pool worker, which started from the module as it loads. None when something
// else differs from the compiled module (a rebound service, a loaded Python engine): a worker
// cannot take that on, and the read is forked from this process, which holds it.
std::optional<std::string> module_state(nb::handle module) {
    nb::dict plain;
    PyObject* native = PyModule_GetDict(g_native_module);
    PyObject *key, *native_value;
    Py_ssize_t at = 0;
    while (PyDict_Next(native, &at, &key, &native_value)) {
        const std::string name = nb::cast<std::string>(nb::handle(key));
        if (name.starts_with("__") || name == "_READERS") continue;  // the table is the host's alone
        nb::object value = nb::steal(PyObject_GetAttr(module.ptr(), key));
        if (!value.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (is_plain_value(value)) plain[key] = value;
        else if (!value.is(native_value)) return std::nullopt;
    }
    nb::object bytes = nb::steal(PyMarshal_WriteObjectToString(plain.ptr(), Py_MARSHAL_VERSION));
    if (!bytes.is_valid()) {
        PyErr_Clear();  // a container holding something that is not plain
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

void take_on_state(nb::handle module, const std::string& state) {
    nb::object values = nb::steal(PyMarshal_ReadObjectFromString(state.data(), static_cast<Py_ssize_t>(state.size())));
    if (!values.is_valid()) throw nb::python_error();
    for (auto [name, value] : nb::borrow<nb::dict>(values)) nb::setattr(module, name, value);
}

// ---- running a reader in a worker ---------------------------------------------------------------

// The reader's own run in a worker: its caught failures labelled, a value error sent on as such.
ReadResult labelled_read(const ReaderEntry& entry, const std::string& path, const ReadContext& ctx) {
    try {
        return entry.function(path, ctx);
    } catch (const std::invalid_argument&) {
        throw;  // sent to the host, which raises it as ValueError
    } catch (const std::exception& error) {
        return {"", unfinished_read_label(entry.name, error.what())};
    }
}

// A pool worker's read (the GIL released on entry): the host's module state first, then the reader.
ReadResult serve_request(const PoolRequest& request) {
    const ReaderEntry* entry = nullptr;
    for (const auto& candidate : registered_readers())
        if (candidate.name == request.reader) entry = &candidate;
    if (!entry) return {"", unfinished_read_label(request.reader, "no such reader")};
    ReadContext ctx;
    {
        nb::gil_scoped_acquire acquire;
        try {
            nb::object module = public_module();
            take_on_state(module, request.state);
            ctx = context_from(module);  // the module stays in sys.modules for the worker's life
            ctx.skip_parts = request.skip_parts;
        } catch (nb::python_error& error) {
            return {"", unfinished_read_label(request.reader, error.what())};
        }
    }
    try {
        return labelled_read(*entry, request.path, ctx);
    } catch (const ServiceInterrupted&) {
        nb::gil_scoped_acquire acquire;
        PyErr_Clear();  // told to the host, which raises it; this worker is retired
        throw;
    }
}

// Runs in a pool worker's program: serves reads until the host goes.
void serve_reads() {
    nb::gil_scoped_release release;
    serve_pool_requests(&serve_request);
}

// The host's pool, made at the first read that can use it; none when this interpreter cannot start
// another (no executable to run). Called with the GIL held; not a function-local static, whose
// guard would be waited on with the GIL held while the imports below let another thread run.
WorkerPool* read_pool() {
    static WorkerPool* pool = nullptr;
    static bool made = false;
    if (made) return pool;
    made = true;
    nb::module_ sys = nb::module_::import_("sys");
    const std::string python = nb::cast<std::string>(nb::str(sys.attr("executable")));
    if (python.empty()) return nullptr;
    nb::object package = nb::module_::import_("vexo_retrieval");
    nb::object os_path = nb::module_::import_("os.path");
    const std::string root =
        nb::cast<std::string>(os_path.attr("dirname")(os_path.attr("dirname")(package.attr("__file__"))));
    nb::object code = nb::str("import sys; sys.path.insert(0, {!r}); from vexo_retrieval import readers; "
                              "readers._serve_reads()").attr("format")(root);
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    pool = new WorkerPool({python, "-c", nb::cast<std::string>(code)}, std::min(cores, 8U));  // lives as long as the process
    return pool;
}

const ForkHooks kPythonForkHooks{
    [] { PyOS_BeforeFork(); },
    [] { PyOS_AfterFork_Parent(); },
    [] { PyOS_AfterFork_Child(); },
};

// The reader in a worker forked from this process; none when no process can be started.
std::optional<ReadWorker> fork_worker(const ReaderEntry& entry, const std::string& path, const ReadContext& ctx,
                                      const WorkerSetup& setup) {
    auto work = [&]() -> ReadResult {
        nb::gil_scoped_release release;
        return labelled_read(entry, path, ctx);
    };
    try {
        return ReadWorker::start(work, kPythonForkHooks, setup);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Asked a few times a second while a worker reads, with the GIL released.
bool host_interrupted() {
    nb::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;  // the error stays set on this thread for the raise after
}

nb::tuple finish_read(const WorkerOutcome& outcome, const ReaderEntry& entry, const ReadBudget& budget,
                      std::uint64_t memory_limit) {
    if (outcome.end == WorkerEnd::value_error) throw nb::value_error(outcome.detail.c_str());
    if (outcome.end == WorkerEnd::interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);  // a service in the worker was interrupted
        throw nb::python_error();
    }
    return result_tuple(outcome_result(outcome, entry.name, budget, memory_limit));
}

// One run of a reader in a worker (the GIL held on entry): a pool worker when the module's state can
// be sent there, else a worker forked from here; none when neither can start.
std::optional<WorkerOutcome> run_in_worker(const ReaderEntry& entry, const std::string& path, nb::handle module,
                                           const ReadBudget& budget, std::uint64_t memory_limit, std::uint64_t skip) {
    if (std::optional<std::string> state = module_state(module)) {
        if (WorkerPool* pool = read_pool()) {
            PoolRequest request{entry.name, path, std::move(*state), memory_limit, current_environment()};
            request.skip_parts = skip;
            if (const vexo::beneath::Guard* guard = vexo::beneath::current()) {
                request.guarded = true;
                if (const vexo::beneath::Folder* folder = guard->holding(path)) request.folders.push_back(*folder);
            }
            // A file pinned for this read, guarded or not, is the one the worker reads: its stamp
            // was taken from that descriptor.
            if (const vexo::beneath::Pinned* pin = vexo::beneath::pinned(); pin && pin->path() == path)
                request.pinned_fd = pin->fd();
            std::optional<WorkerOutcome> outcome;
            {
                nb::gil_scoped_release release;
                outcome = pool->run(request, budget, &host_interrupted);
            }
            if (outcome) return outcome;
        }
    }
    ReadContext ctx = context_from(module);
    ctx.skip_parts = skip;
    if (ctx.flags.has_ocr && ctx.flags.has_tesseract) {
        nb::gil_scoped_release release;
        vexo::ocr::prepare_thread_engine();
    }
    const WorkerSetup setup{memory_limit, make_scratch_folder()};
    std::optional<ReadWorker> worker = fork_worker(entry, path, ctx, setup);
    if (!worker) {
        remove_scratch_folder(setup.scratch_folder);
        return std::nullopt;
    }
    nb::gil_scoped_release release;
    WorkerOutcome outcome = worker->await(budget, &host_interrupted);
    remove_scratch_folder(setup.scratch_folder);  // with what a killed worker left there
    return outcome;
}

// A registered reader in a worker process that is killed at the deadline: the read cannot outlast
// it, its memory is bounded, and a crash inside a library costs this file only (a reader of parts
// that stand on their own, only that part). If no worker can start, the read runs here.
nb::tuple run_reader_with_deadline(const ReaderEntry& entry, nb::handle path_object, double seconds) {
    const std::string path = fs_path_text(path_object);
    nb::object module = public_module();
    if (auto refused = refused_for_size(path, module)) return std::move(*refused);
    load_python_engines(module);
    const ReadBudget budget = read_budget(module, seconds, path);
    const std::uint64_t memory_limit = read_memory_limit(module);
    const auto run_once = [&](std::uint64_t skip) { return run_in_worker(entry, path, module, budget, memory_limit, skip); };
    const std::optional<WorkerOutcome> outcome =
        entry.resume_separator.empty() ? run_once(0) : read_resuming(run_once, entry.resume_separator);
    if (!outcome) return run_reader(entry.function, path_object);  // as before: here, without a deadline
    return finish_read(*outcome, entry, budget, memory_limit);
}

// Under a guard the file is opened once, beneath its folder, before any reader runs, and every
// reader reads that descriptor: an open the guard refuses (a link that leads out) is the read's
// OSError, so the file is passed over with its reason, never taken for one without text.
void pin_guarded_input(nb::handle path, std::optional<vexo::beneath::Pinned>& pin) {
    if (!vexo::beneath::current()) return;
    const std::string text = fs_path_text(path);
    try {
        nb::gil_scoped_release release;
        pin.emplace(text);
    } catch (const std::system_error& error) {
        errno = error.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
}

nb::object read_file(nb::handle path) {
    std::optional<vexo::beneath::Pinned> pin;
    pin_guarded_input(path, pin);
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
    if (is_html_extension(suffix)) {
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
    m.attr("ALL_EXTENSIONS") = extension_set(all_extensions());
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
    m.attr("READ_SECONDS_PER_PAGE") = kReadSecondsPerPage;
    m.attr("READ_SECONDS_PER_MB") = kReadSecondsPerMiB;
    m.attr("READ_MEMORY_LIMIT_BYTES") = default_memory_limit();
    publish_needs_labels(m);
    publish_picture_type(m);
    binding::bind_picture_services(m);
    binding::bind_captioning(m);
    binding::bind_value_flattening(m);
    publish_readers(m);
    m.def("read_file", &read_file, nb::arg("path"),
          "Reads one file with the reader of its suffix: (text, label). A compiled reader runs in a worker process, "
          "killed after READ_DEADLINE_SECONDS without progress or past its budget (which grows with "
          "READ_SECONDS_PER_PAGE and READ_SECONDS_PER_MB), and limited to READ_MEMORY_LIMIT_BYTES; a cut read keeps "
          "the pages it finished and gets the reader's error label.");
    m.def("get_supported_formats", &get_supported_formats,
          "Extension -> 'supported', the OCR status, or what it needs, from the availability flags.");
    m.def("_serve_reads", &serve_reads, "A pool read worker's loop: serves the host's reads until the host goes.");
    m.def("_script_main", &script_main, nb::arg("args"), "The script entry: --formats, or a path to read.");
}
