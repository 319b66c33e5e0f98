// Shared between the chunker binding's sources.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::chunker_binding {

namespace nb = nanobind;

// The chunker module itself: its attributes are read at each call, so a caller who rebinds
// read_file, TEXT_EXTENSIONS, chunk_file and the rest is obeyed.
nb::module_ self();

void register_chunking(nb::module_& m);
void register_ingestion(nb::module_& m);
void register_report(nb::module_& m);

}  // namespace vexo::chunker_binding
