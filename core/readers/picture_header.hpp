// The format and size of an encoded picture, read from its header alone, without a decoder
// (decoders print warnings about damaged files; readers print nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "readers/context.hpp"

namespace vexo::readers {

struct PictureHeader {
    std::string format;  // "png", "jpg", "gif", "bmp", "webp", "tif", "jp2"
    int width = 0;
    int height = 0;
    // What a decoder allocates: width x height, and for a GIF the screen and every frame besides
    // (its library decodes every frame before the first is handed over).
    std::uint64_t decoded_pixels = 0;
    // Decoded to one grey channel (a 1-bit or grey PNG, JPEG or TIFF), which OCR reads as it is;
    // anything else, palettes included, may be colour.
    bool grey = false;
};

// Nothing when the bytes are not a picture of a known format or the header is damaged.
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

// Why a picture may not be decoded for a file of `file_bytes` (picture_pixel_budget), in the words
// the readers' labels use: "W x H, N pixels to decode; a file of S bytes may have B". Nothing when
// it may.
std::optional<std::string> over_pixel_budget(const PictureHeader& header, std::uint64_t file_bytes,
                                             const Limits& limits);

}  // namespace vexo::readers
