// Ctrl-C while core work runs without the GIL. Python hears SIGINT on its main thread only, and
// only when that thread runs Python code; core work started there asks instead, through this
// question (between tries of a wait, a few times a second in a long loop).
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace vexo::bridge {

// For work started on this thread: a question that takes the GIL and runs Python's pending signal
// handlers, true when one raised (KeyboardInterrupt), which stays set on this thread for the
// binding to raise once the work has unwound. Empty on any other thread, which hears no signal.
inline std::function<bool()> ctrl_c_question() {
    nanobind::object threading = nanobind::module_::import_("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return {};
    return [] {
        nanobind::gil_scoped_acquire held;
        return PyErr_CheckSignals() != 0;
    };
}

}  // namespace vexo::bridge
