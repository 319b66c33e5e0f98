// The Python side of the answer modes: the backend, the callbacks and the section pool as the
// core sees them. The core runs with the GIL released; each of these takes the GIL for the
// moment it touches Python.
#pragma once

#include "compose/composer.hpp"

#include <nanobind/nanobind.h>

#include <memory>

namespace vexo::composer_binding {

namespace nb = nanobind;

// A Python object that may be copied and dropped on threads without the GIL.
class SharedRef {
public:
    explicit SharedRef(nb::handle obj);
    const nb::object& get() const { return holder_->obj; }

private:
    struct Holder {
        nb::object obj;
        ~Holder();
    };
    std::shared_ptr<Holder> holder_;
};

// The composer's backend, read from its `llm` at every call. Calls on one backend are serialised
// unless the backend declares `thread_safe`.
std::shared_ptr<compose::Model> python_model(nb::handle composer);

// Callbacks from the Python callables given (None or a false value: not given).
compose::Callbacks python_callbacks(nb::handle on_batch, nb::handle cancelled, nb::handle on_phase2,
                                    nb::handle on_section, nb::handle on_token);

// The module's `_SECTION_POOL` (any executor with `submit`), collected with as_completed.
std::unique_ptr<compose::SectionPool> python_pool(nb::handle executor);

}  // namespace vexo::composer_binding
