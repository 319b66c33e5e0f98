#include "_readers_native/picture_services.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace vexo::readers::binding {

bool picture_service_flag(std::string_view) { return false; }

void bind_picture_services(nb::module_& m) {
    m.def(
        "_ocr_image", [](nb::handle) { return nb::make_tuple("", "no_ocr_engine"); }, nb::arg("img_or_path"),
        "Text printed in a picture and the engine that read it; no engine is built in yet.");
    m.def(
        "_caption_image", [](nb::handle) { return std::string(); }, nb::arg("img"),
        "A description of a picture; empty while no captioning model is available.");
}

}  // namespace vexo::readers::binding
