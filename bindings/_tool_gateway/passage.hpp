// best_passage for the command line: the passage of a hit's chunk that holds the query's words.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::gateway_binding {

void register_passage(nanobind::module_& m);

}  // namespace vexo::gateway_binding
