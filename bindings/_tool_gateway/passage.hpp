// For the command line: best_passage, the passage of a hit's chunk that holds the query's words,
// and shown_text, stored text made safe to print on a terminal.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::gateway_binding {

void register_passage(nanobind::module_& m);

}  // namespace vexo::gateway_binding
