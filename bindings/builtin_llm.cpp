// vexo_retrieval.builtin_llm: the built-in local model. For now its file's constants and the
// presence test that the tool gateway's start-up asks.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>

#include "llm/model_file.hpp"

namespace nb = nanobind;
namespace llm = vexo::llm;

namespace {

// The module is kept so that model_path reads MODEL_DIR at call time: reassigning
// builtin_llm.MODEL_DIR redirects both functions.
nb::handle g_module;

nb::object model_path() { return g_module.attr("MODEL_DIR") / nb::str(llm::MODEL_FILE); }

bool model_exists() {
    std::string path = nb::cast<std::string>(nb::str(model_path()));
    try {
        // The path is built as a str while the GIL is held; only the disk check runs without it.
        nb::gil_scoped_release unlocked;
        return llm::model_file_present(path);
    } catch (const std::filesystem::filesystem_error& e) {
        // The filesystem error becomes OSError(errno, message, path), the same shape Python's own
        // file errors take.
        nb::object error = nb::borrow(PyExc_OSError)(e.code().value(), e.code().message(), path);
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw nb::python_error();
    }
}

}  // namespace

NB_MODULE(builtin_llm, m) {
    g_module = m;
    nb::object home = nb::module_::import_("pathlib").attr("Path").attr("home")();
    m.attr("MODEL_REPO") = llm::MODEL_REPO;
    m.attr("MODEL_FILE") = llm::MODEL_FILE;
    m.attr("MODEL_SIZE_GB") = llm::MODEL_SIZE_GB;
    m.attr("MODEL_DIR") = home / nb::str(".vexo") / nb::str("models");
    m.attr("DOWNLOAD_URL") = llm::download_url();
    m.def("get_model_path", &model_path, "The model file's path (nothing on disk is touched).");
    m.def("model_exists", &model_exists, "True when the model file exists and is larger than 100,000,000 bytes.");
}
