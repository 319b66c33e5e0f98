// The services the store's source workflows (core/store/source_workflows) reach, filled from the
// instance: each calls the attribute as the instance has it at that moment (a caller's rebound
// rebuild_index is obeyed), taking the GIL itself, since the workflows run without it.
#pragma once

#include <nanobind/nanobind.h>

#include "store/source_workflows.hpp"

namespace vexo::corpus_store_binding {

store::workflow::Services workflow_services(nanobind::handle self);

}  // namespace vexo::corpus_store_binding
