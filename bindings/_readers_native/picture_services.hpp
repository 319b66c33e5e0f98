// The OCR and captioning services that the PDF, Word and image readers call through the public
// module. Until the OCR subsystem is built they report no engine and their flags are false.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace vexo::readers::binding {

// Whether the OCR or captioning capability behind a flag (HAS_TESSERACT, HAS_FLORENCE, ...) is present.
bool picture_service_flag(std::string_view flag);

// Defines _ocr_image and _caption_image on the module.
void bind_picture_services(nanobind::module_& m);

}  // namespace vexo::readers::binding
