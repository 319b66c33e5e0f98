#pragma once

#include <nanobind/nanobind.h>

// Adds the source authority operations and _AUTHORITY_PATTERNS to the CorpusStore class.
void register_authority(nanobind::handle store_class);
