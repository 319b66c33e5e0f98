// The OCR and captioning services that the PDF, Word and image readers call through the public
// module, with the engines' flags, thresholds and process-wide engine slots.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace vexo::readers::binding {

// Whether the OCR or captioning capability behind a flag (HAS_TESSERACT, HAS_FLORENCE, ...) is
// present: built in for Tesseract and the image analysis, importable for the Python-only engines.
bool is_picture_service_flag(std::string_view flag);
bool picture_service_flag(nanobind::module_& m, std::string_view flag);

// Defines the OCR functions, constants and engine slots on the module.
void bind_picture_services(nanobind::module_& m);
// Defines the captioning functions, the model slots and the pinned model revision.
void bind_captioning(nanobind::module_& m);

}  // namespace vexo::readers::binding
