// The gateway's services for one tool call. Each reads the module attribute it stands for when it
// is used: a replaced one is called through Python, the package's own goes to the core directly.
// The workflow runs without the GIL; a service takes it only to reach Python.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "gateway/services.hpp"

namespace vexo::gateway_binding {

namespace nb = nanobind;

// `gateway` is the public tool_gateway module; `start` runs its start-up (with the GIL held).
gateway::Services services_for_call(nb::handle gateway, std::function<void()> start);

// A Python value carried through the core unchanged; none for the null value.
gateway::Carried carry(nb::object value);
nb::object uncarried(const gateway::Carried& value);

// str(value) as UTF-8, an unpaired surrogate written as its escape.
std::string text_of(nb::handle value);

// vexo_retrieval.<name>, imported (or found already imported) at each use.
nb::object package_module(const char* name);

[[noreturn]] void rethrow_as_failure(nb::python_error& error);
[[noreturn]] void rethrow_as_failure(const nb::cast_error& error);

// Runs fn with the GIL held; an ordinary Python error leaves it as a ServiceFailure that keeps
// the error, so a workflow that does not absorb it lets the caller see it unchanged.
template <class Fn>
auto python_call(Fn&& fn) -> decltype(fn()) {
    nb::gil_scoped_acquire gil;
    try {
        return fn();
    } catch (nb::python_error& e) {
        rethrow_as_failure(e);
    } catch (const nb::cast_error& e) {
        rethrow_as_failure(e);
    }
}

}  // namespace vexo::gateway_binding
