// Pictures handed to the OCR and captioning services: encoded files recognised by their header
// (as an imaging library opens them, lazily), and raw PDF image samples turned into PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "readers/context.hpp"

namespace vexo::readers {

// An encoded picture (PNG, JPEG, GIF, BMP, WebP, TIFF, JPEG 2000) with its format and size read
// from its header. Throws std::runtime_error when the header is not one of those or is damaged.
Picture picture_from_encoded(std::string bytes);

// Raw samples as PDF image streams hold them. `components` is 1 (gray), 3 (RGB) or 4 (CMYK);
// `palette`, when not empty, holds RGB triples indexed by 8-bit (or smaller) samples.
struct RawImage {
    int width = 0;
    int height = 0;
    int components = 1;
    int bits_per_component = 8;
    std::string samples;
    std::string palette;
};

// One grey (or 1-bit) sample a pixel: the pixel budget and the decoder both go by it.
inline bool is_grey(const RawImage& image) { return image.palette.empty() && image.components == 1; }

// Encodes raw samples as a PNG picture. Throws std::runtime_error when unsupported or short.
Picture picture_from_raw(const RawImage& image);

}  // namespace vexo::readers
