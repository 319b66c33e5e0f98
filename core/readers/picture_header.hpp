// The format and size of an encoded picture, read from its header alone, without a decoder
// (decoders print warnings about damaged files; readers print nothing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::readers {

struct PictureHeader {
    std::string format;  // "png", "jpg", "gif", "bmp", "webp", "tif", "jp2"
    int width = 0;
    int height = 0;
};

// Nothing when the bytes are not a picture of a known format or the header is damaged.
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

}  // namespace vexo::readers
