// Pictures as plain 8-bit rasters and the image work the OCR passes need: decoding with a pixel
// cap, turning with an enlarged canvas, Lanczos enlargement, cut-outs, and the grey-level
// analysis that finds angled text in drawings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::ocr {

// Rows top to bottom, pixels left to right, `channels` bytes per pixel: 1 grey, 3 RGB, 4 RGBA.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<std::uint8_t> pixels;

    Raster() = default;
    Raster(int w, int h, int c, std::uint8_t fill = 0);
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * channels; }
    std::uint8_t* at(int x, int y) { return pixels.data() + y * row_bytes() + static_cast<std::size_t>(x) * channels; }
    const std::uint8_t* at(int x, int y) const {
        return pixels.data() + y * row_bytes() + static_cast<std::size_t>(x) * channels;
    }
};

// Whether an encoded picture can be decoded here (the imaging library was built in).
bool can_decode();
// Decodes an encoded picture (PNG, JPEG, TIFF, BMP, GIF, WebP, ...). The size is read from the
// header first, so a picture of more than `max_pixels` pixels is refused before decoding.
// Throws std::runtime_error for a damaged, unknown or oversized picture.
Raster decode_picture(const std::string& bytes, std::uint64_t max_pixels);
Raster decode_picture_file(const std::string& path, std::uint64_t max_pixels);
// The same through the imaging library alone, without the quiet PNG and JPEG decoders that
// decode_picture prefers: the rasters the two give must agree.
Raster decode_picture_by_imaging_library(const std::string& bytes, std::uint64_t max_pixels);
// Throws std::runtime_error when width x height exceeds the cap.
void check_pixel_count(long long width, long long height, std::uint64_t max_pixels);

// The picture turned clockwise on screen by `degrees` about its centre, nearest-neighbour
// sampled, on a canvas grown to hold all of it; uncovered pixels take `fill` in every channel
// (alpha stays opaque). Quarter turns are exact.
Raster rotate_clockwise(const Raster& image, double degrees, std::uint8_t fill);
// Resized with a Lanczos (a = 3) filter, separable, as the usual imaging libraries do.
Raster resize_lanczos(const Raster& image, int width, int height);
// Columns [x0, x1) and rows [y0, y1), clamped to the picture.
Raster crop(const Raster& image, int x0, int y0, int x1, int y1);
// A grey or RGB copy with transparency laid over white (what an OCR engine wants).
Raster flatten_alpha(const Raster& image);
// RGB copy (grey repeated, alpha laid over white).
Raster to_rgb(const Raster& image);

// The pixels darker than Otsu's threshold (nonzero = dark), row by row. The grey levels run from
// 0.0 to 1.0 (luminance 0.2125 R + 0.7154 G + 0.0721 B for colour; a one-channel picture holding
// only 0 and 1 is taken as already on that scale); the threshold comes from a 256-bin histogram
// between the lowest and highest level. Empty when all levels are equal. The levels are worked
// out pixel by pixel rather than held: a page scan has tens of millions of pixels.
std::vector<std::uint8_t> dark_mask(const Raster& image);

// One 8-connected component: pixel count, half-open bounding box, and the orientation of its
// major axis in radians (-pi/2 to pi/2, counter-clockwise from the row axis).
struct Region {
    long long area = 0;
    int min_row = 0, min_col = 0, max_row = 0, max_col = 0;
    double orientation = 0.0;
};
// The components of `mask` (width x height, nonzero = set), in the order a row-by-row scan
// from the top left first meets them. The mask is used up (cleared as its pixels are visited).
std::vector<Region> connected_regions(std::vector<std::uint8_t> mask, int width, int height);

}  // namespace vexo::ocr
