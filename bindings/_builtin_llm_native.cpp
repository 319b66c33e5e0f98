// The compiled side of vexo_retrieval.builtin_llm: the model file's constants, its presence test,
// download and deletion. The public module re-exports these names; calls read MODEL_DIR,
// DOWNLOAD_URL and MODEL_SHA256 from it, so a caller or a test that rebinds them is obeyed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include "py_string.hpp"

#include <filesystem>
#include <thread>

#include "llm/model_download.hpp"
#include "llm/model_file.hpp"
#include "py_console.hpp"

namespace nb = nanobind;
namespace llm = vexo::llm;

namespace {

constexpr const char* kPublicModule = "vexo_retrieval.builtin_llm";
nb::handle g_native_module;

// Returns the public module only if it is already in sys.modules, because PyImport_GetModule never
// imports it. If it is absent and no error was raised, the compiled module is returned instead, so
// its own constants serve a direct import. An error raised by the lookup itself is propagated.
nb::object public_module() {
    PyObject* found = PyImport_GetModule(nb::str(kPublicModule).ptr());
    if (found) return nb::steal(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(g_native_module);
}

// Converts any value through Python's str() first, so a pathlib.Path and a plain string both give
// the same UTF-8 text.
std::string text_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// Calling OSError with (errno, message, filename) fills its errno, strerror and filename
// attributes. Python may also choose a matching subclass from the errno, such as
// FileNotFoundError.
[[noreturn]] void raise_os_error(const std::filesystem::filesystem_error& e) {
    nb::object error = nb::borrow(PyExc_OSError)(e.code().value(), e.code().message(), e.path1().string());
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw nb::python_error();
}

// Joins with Python's `/` operator, so MODEL_DIR must support it. A pathlib.Path does; a plain str
// raises TypeError.
nb::object model_path() {
    nb::object module = public_module();
    return module.attr("MODEL_DIR") / module.attr("MODEL_FILE");
}

// The path text is built while the GIL is held. Only the disk check runs without the GIL, and its
// filesystem errors are re-raised as OSError.
bool model_exists() {
    std::string path = text_of(model_path());
    try {
        // The released region uses only the std::string copy, so no Python object is touched
        // without the GIL.
        nb::gil_scoped_release unlocked;
        return llm::model_file_present(path);
    } catch (const std::filesystem::filesystem_error& e) {
        raise_os_error(e);
    }
}

// The hub client (huggingface_hub) is a Python library; these two hooks are its only callers.
bool load_hub() {
    // The hooks are called from inside llm::ensure_model, which runs with the GIL released (see
    // ensure_model), so each hook takes the GIL back before touching Python.
    nb::gil_scoped_acquire held;
    try {
        // Only probes for the client: it imports the package and looks up the attribute. A missing
        // package or attribute answers false, and any other Python error propagates.
        nb::module_::import_("huggingface_hub").attr("hf_hub_download");
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

// Downloads MODEL_FILE from MODEL_REPO into model_dir and returns the path the client reports, as
// text. An ImportError becomes llm::HubUnavailable; every other Python error propagates unchanged.
std::string hub_download(const std::string& model_dir) {
    nb::gil_scoped_acquire held;
    try {
        nb::object download = nb::module_::import_("huggingface_hub").attr("hf_hub_download");
        nb::object module = public_module();
        nb::object path = download(nb::arg("repo_id") = module.attr("MODEL_REPO"),
                                   nb::arg("filename") = module.attr("MODEL_FILE"),
                                   nb::arg("local_dir") = model_dir, nb::arg("local_dir_use_symlinks") = false);
        return text_of(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) throw llm::HubUnavailable("import failed");
        throw;
    }
}

// Turns a captured error into message text. Filesystem errors are formatted like Python's OSError
// string; for example, code 13 on /m/f gives "[Errno 13] <system message>: '/m/f'".
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        // Reading the Python exception's value needs the GIL, which is not held inside the
        // download.
        nb::gil_scoped_acquire held;
        return text_of(e.value());
    } catch (const std::filesystem::filesystem_error& e) {
        return "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message() + ": '" + e.path1().string() + "'";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// RuntimeError(message) raised from the error that ended the download.
[[noreturn]] void raise_download_failure(const llm::ModelDownloadFailed& failure) {
    // The cause stays None only if rethrowing matches neither branch. A Python error keeps its own
    // exception object, and any other std::exception becomes OSError(what()).
    nb::object cause = nb::none();
    try {
        std::rethrow_exception(failure.cause);
    } catch (nb::python_error& e) {
        cause = nb::borrow(e.value());
    } catch (const std::exception& e) {
        cause = nb::borrow(PyExc_OSError)(e.what());
    }
    nb::object error = nb::borrow(PyExc_RuntimeError)(failure.what());
    // PyException_SetCause steals a reference, hence inc_ref. It also sets __suppress_context__,
    // which matches `raise RuntimeError(msg) from cause`.
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw nb::python_error();
}

// Reads every setting from the public module while holding the GIL. It then runs the core with the
// GIL released; Python is reached only through the hooks, each of which reacquires the GIL.
nb::object ensure_model(nb::object callback) {
    nb::object module = public_module();
    llm::EnsureRequest request;
    request.model_dir = text_of(module.attr("MODEL_DIR"));
    request.download.url = text_of(module.attr("DOWNLOAD_URL"));
    request.download.model_path = text_of(model_path());
    // Read with a None default, so a module without MODEL_SHA256 downloads unpinned. The other
    // names must exist, or AttributeError is raised.
    nb::object pinned = nb::getattr(module, "MODEL_SHA256", nb::none());
    if (!pinned.is_none()) request.download.pinned_sha256 = text_of(pinned);
    // Both timeouts must convert to a C++ long; other values make nb::cast throw.
    request.download.connect_timeout_seconds = nb::cast<long>(module.attr("DOWNLOAD_CONNECT_SECONDS"));
    request.download.stall_timeout_seconds = nb::cast<long>(module.attr("DOWNLOAD_STALL_SECONDS"));

    llm::EnsureHooks hooks;
    hooks.download.write = [](const std::string& text, bool flush) {
        nb::gil_scoped_acquire held;
        vexo::bridge::write_stdout(text, flush);
    };
    if (!callback.is_none())
        hooks.download.on_progress = [callback](std::uint64_t received, std::uint64_t total) {
            nb::gil_scoped_acquire held;
            callback(received, total);
        };
    hooks.load_hub = load_hub;
    // Captures a copy of the directory, so the hook does not depend on request staying alive.
    hooks.hub_download = [dir = request.model_dir] { return hub_download(dir); };
    hooks.describe = describe;
    std::string path;
    try {
        nb::gil_scoped_release unlocked;
        path = llm::ensure_model(request, hooks);
    } catch (const llm::ModelDownloadFailed& failure) {
        raise_download_failure(failure);
    } catch (const std::filesystem::filesystem_error& e) {
        raise_os_error(e);
    }
    // When the core returns the expected file, the answer is model_path(), built the same way as
    // get_model_path. Any other path, such as one the hub client chose, is wrapped in
    // pathlib.Path.
    if (path == request.download.model_path) return model_path();
    return nb::module_::import_("pathlib").attr("Path")(path);
}

void delete_model() {
    nb::object path = model_path();
    std::string text = text_of(path);
    bool removed = false;
    try {
        nb::gil_scoped_release unlocked;
        std::filesystem::path file(text);
        // remove runs only after exists succeeds. If the file vanishes between the two calls,
        // remove returns false and the "No model" message is printed.
        if (std::filesystem::exists(file)) removed = std::filesystem::remove(file);
    } catch (const std::filesystem::filesystem_error& e) {
        raise_os_error(e);
    }
    vexo::bridge::print_line(removed ? "Deleted: " + text : std::string("No model found to delete."));
}

// hardware_concurrency may return 0 when the count is unknown, which still gives 2. For example,
// 12 logical processors give 6, while 5 give 5/2 = 2.
int default_threads() {
    unsigned logical = std::thread::hardware_concurrency();
    int half = static_cast<int>(logical / 2);
    return half > 2 ? half : 2;
}

}  // namespace

NB_MODULE(_builtin_llm_native, m) {
    // Kept for public_module's fallback when the public module is not loaded.
    g_native_module = m;
    nb::object home = nb::module_::import_("pathlib").attr("Path").attr("home")();
    m.attr("MODEL_REPO") = llm::MODEL_REPO;
    m.attr("MODEL_FILE") = llm::MODEL_FILE;
    m.attr("MODEL_SIZE_GB") = llm::MODEL_SIZE_GB;
    // MODEL_DIR is a pathlib.Path (~/.vexo/models), so the `/` join in model_path works on it.
    m.attr("MODEL_DIR") = home / nb::str(".vexo") / nb::str("models");
    m.attr("DOWNLOAD_URL") = llm::download_url();
    // A pinned SHA-256 of the model file; None trusts the digest the host advertises.
    m.attr("MODEL_SHA256") = nb::none();
    // No step waits forever without a network: connecting, and any stretch without a byte, are bounded.
    m.attr("DOWNLOAD_CONNECT_SECONDS") = 30;
    m.attr("DOWNLOAD_STALL_SECONDS") = 60;
    m.def("get_model_path", &model_path, "The model file's path (nothing on disk is touched).");
    m.def("model_exists", &model_exists, "True when the model file exists and is larger than 100,000,000 bytes.");
    m.def("ensure_model", &ensure_model, nb::arg("callback") = nb::none(),
          "The model file's path, downloading the file once when it is absent.");
    m.def("delete_model", &delete_model, "Removes the model file, if there is one.");
    m.def("_default_threads", &default_threads, "Half the logical processors, at least 2.");
    m.def("_progress_text", &llm::progress_text, nb::arg("received"), nb::arg("total"));
}
