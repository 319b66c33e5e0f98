// The format and size of an encoded picture, read from its header alone, without a decoder
// (decoders print warnings about damaged files; readers print nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::readers {

struct PictureHeader {
    std::string format;  // "png", "jpg", "gif", "bmp", "webp", "tif", "jp2"
    int width = 0;
    int height = 0;
    // What a decoder allocates: width x height, and for a GIF the screen and every frame besides
    // (its library decodes every frame before the first is handed over).
    std::uint64_t decoded_pixels = 0;
};

// Nothing when the bytes are not a picture of a known format or the header is damaged.
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

}  // namespace vexo::readers
