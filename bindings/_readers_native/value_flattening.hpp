// `_flatten_json` on the host's values: dicts, lists and scalars become the core's value tree.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::readers::binding {

void bind_value_flattening(nanobind::module_& m);

}  // namespace vexo::readers::binding
