// The start-up's services: the package's store, term graph and composer, made and published as
// the gateway module's attributes.
#pragma once

#include <nanobind/nanobind.h>

#include "gateway/start_up.hpp"

namespace vexo::gateway_binding {

gateway::StartUpServices start_up_services(nanobind::handle gateway);

}  // namespace vexo::gateway_binding
