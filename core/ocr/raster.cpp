/*
 * Decodes picture bytes into Raster values of one grey, three RGB or four RGBA byte channels,
 * refusing any picture whose width times height exceeds the caller's limit. PNG and JPEG go
 * through libpng and libjpeg with handlers that print nothing, and other formats go through
 * Leptonica. Building without Leptonica makes every decode throw and can_decode return false. The
 * rest works on Rasters: exact and arbitrary clockwise turns, separable Lanczos resizing,
 * cropping, and flattening alpha over white. Dark-pixel segmentation runs in order: GreyLevels
 * feeds Otsu's threshold in dark_mask, and that mask feeds connected_regions.
 */
#include "ocr/raster.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

#if VEXO_HAVE_LEPTONICA
#include <dlfcn.h>
#include <leptonica/allheaders.h>
#endif
#if VEXO_HAVE_PNG
#include <png.h>
#endif
#if VEXO_HAVE_JPEG
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#endif

#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace vexo::ocr {

// The byte count is computed in size_t from the first factor on, so w * h * c does not overflow
// int; pixels lie row after row with channels interleaved, all set to fill.
Raster::Raster(int w, int h, int c, std::uint8_t fill)
    : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c, fill) {}

// Non-positive sides are refused before the product is formed, so only positive sides are
// multiplied; a picture of exactly max_pixels passes.
void check_pixel_count(long long width, long long height, std::uint64_t max_pixels) {
    if (width <= 0 || height <= 0) throw std::runtime_error("picture without pixels");
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels)
        throw std::runtime_error("picture has too many pixels");
}

#if VEXO_HAVE_LEPTONICA

namespace {

// Owns one Leptonica picture and destroys it on every exit, the throws of raster_from_pix and the
// imaging-library decoder included; copying is deleted so it is destroyed once.
struct Pix {
    PIX* pix = nullptr;
    explicit Pix(PIX* p) : pix(p) {}
    Pix(const Pix&) = delete;
    Pix& operator=(const Pix&) = delete;
    ~Pix() { pixDestroy(&pix); }
};

// Grey for grey pictures (any depth, colour maps resolved), RGB or RGBA for colour ones.
Raster raster_from_pix(PIX* source) {
    // plain owns whatever comes back, so source itself stays with the caller.
    Pix plain(pixRemoveColormap(source, REMOVE_CMAP_BASED_ON_SRC));
    if (!plain.pix) throw std::runtime_error("cannot decode picture");
    // Only 32-bit pictures count as colour and are shared by a clone; every other depth is
    // converted to 8-bit grey.
    const bool colour = pixGetDepth(plain.pix) == 32;
    Pix converted(colour ? pixClone(plain.pix) : pixConvertTo8(plain.pix, 0));
    if (!converted.pix) throw std::runtime_error("cannot decode picture");
    // Alpha is kept only when the picture reports four samples per pixel; a 32-bit picture with
    // three gives RGB.
    const int channels = colour ? (pixGetSpp(plain.pix) == 4 ? 4 : 3) : 1;
    Raster out(pixGetWidth(converted.pix), pixGetHeight(converted.pix), channels);
    const int wpl = pixGetWpl(converted.pix);
    l_uint32* data = pixGetData(converted.pix);
    for (int y = 0; y < out.height; ++y) {
        // Leptonica rows are wpl 32-bit words apart, which can exceed the pixel width, so each row
        // starts at its own word offset.
        const l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
        for (int x = 0; x < out.width; ++x) {
            std::uint8_t* px = out.at(x, y);
            if (!colour) {
                px[0] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
                continue;
            }
            const l_uint32 v = line[x];
            // A 32-bit Leptonica pixel holds red in the top byte, then green, blue and alpha:
            // 0xFF800040 gives (255, 128, 0) with alpha 64.
            px[0] = v >> 24;
            px[1] = (v >> 16) & 0xff;
            px[2] = (v >> 8) & 0xff;
            if (channels == 4) px[3] = v & 0xff;
        }
    }
    return out;
}

// ---- Quiet decoders ------------------------------------------------------------------------------
// Leptonica hands PNG and JPEG files to libpng and libjpeg with their default error handlers,
// which print to standard error; readers print nothing. These two formats are decoded here with
// handlers that keep quiet, into the rasters Leptonica's reading gives (16-bit samples cut to their
// high byte, palettes resolved to grey, colour or colour with alpha as their entries need, grey
// with alpha as RGBA). Other formats go through Leptonica, whose TIFF library is silenced below.
// The libraries report errors by longjmp: the functions that call setjmp hold no object with a
// destructor, so the jump skips nothing (everything that owns memory lives in their callers).

#if VEXO_HAVE_PNG

bool is_png(const std::string& bytes) {
    // As the imaging library tells formats apart: the first bytes only (libpng checks the rest).
    return bytes.size() >= 4 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 4) == 0;
}

// Errors jump back to the setjmp in read_png instead of printing; warnings are dropped.
void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

// The bytes being read and how far libpng has got; at never passes bytes->size().
struct PngSource {
    const std::string* bytes;
    std::size_t at;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // Comparing with the bytes left cannot wrap, unlike adding length to at; a read past the end
    // becomes a libpng error and so a jump back.
    if (length > source->bytes->size() - source->at) png_error(png, "cut short");
    std::memcpy(out, source->bytes->data() + source->at, length);
    source->at += length;
}

// Everything a PNG read owns, kept in decode_png's frame so a longjmp out of read_png skips no
// destructor; rows holds the decoded image and pointers give libpng one start per row. channels is
// what the raster gets, decoded what libpng delivers.
struct PngReading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source;
    std::uint64_t max_pixels;
    std::vector<unsigned char> rows;
    std::vector<png_bytep> pointers;
    png_uint_32 width = 0, height = 0;
    int channels = 0, decoded = 0;
    bool too_many_pixels = false;
    ~PngReading() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// What Leptonica makes of a palette: grey when every entry is grey, RGBA when any is
// transparent, RGB otherwise.
int palette_channels(png_structp png, png_infop info) {
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    bool colour = false, transparent = false;
    for (int i = 0; i < entries; ++i)
        colour = colour || palette[i].red != palette[i].green || palette[i].green != palette[i].blue;
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_tRNS(png, info, &alpha, &alphas, nullptr) && alpha)
        for (int i = 0; i < alphas; ++i) transparent = transparent || alpha[i] != 255;
    // A black-and-white palette gives 1, the same palette with any tRNS alpha below 255 gives 4,
    // and any entry whose red, green and blue differ gives 3 when nothing is transparent.
    return transparent ? 4 : colour ? 3 : 1;
}

// False when libpng found the file damaged.
bool read_png(PngReading& r) {
    // setjmp sits in this function, whose locals are plain values, so a libpng error returns false
    // here and the caller reports damage unless too_many_pixels was set.
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r.source, png_read_from);
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    // The size is checked from the header before any row memory is allocated; a zero side is
    // reported like a picture that is too large.
    if (r.width == 0 || r.height == 0 ||
        static_cast<std::uint64_t>(r.width) * r.height > r.max_pixels) {
        r.too_many_pixels = true;
        return false;
    }
    const int type = png_get_color_type(r.png, r.info);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        r.channels = palette_channels(r.png, r.info);
        // Palette entries are expanded to RGB samples; decode_png takes as many of them as
        // channels asks for, filling any channel libpng does not deliver with 255.
        png_set_palette_to_rgb(r.png);
    } else if (type == PNG_COLOR_TYPE_GRAY) {
        r.channels = 1;
        png_set_expand_gray_1_2_4_to_8(r.png);
    } else if (type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        // Grey with alpha becomes RGBA, the form Leptonica reads it into.
        r.channels = 4;
        png_set_gray_to_rgb(r.png);
    } else {
        r.channels = type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
    }
    // 16-bit samples keep their high byte, and interlaced files are deinterlaced as png_read_image
    // reads every pass.
    png_set_strip_16(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    // decoded is the sample count per pixel libpng now delivers after the transformations above.
    r.decoded = png_get_channels(r.png, r.info);
    const std::size_t row_bytes = png_get_rowbytes(r.png, r.info);
    // The copy in decode_png assumes one byte per sample and decoded samples per pixel; any other
    // row layout is refused as undecodable.
    if (row_bytes != static_cast<std::size_t>(r.width) * r.decoded) return false;
    r.rows.resize(row_bytes * r.height);
    r.pointers.resize(r.height);
    for (png_uint_32 y = 0; y < r.height; ++y) r.pointers[y] = r.rows.data() + row_bytes * y;
    png_read_image(r.png, r.pointers.data());
    return true;
}

Raster decode_png(const std::string& bytes, std::uint64_t max_pixels) {
    PngReading r;
    r.source = {&bytes, 0};
    r.max_pixels = max_pixels;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    // A read or info struct that could not be created is reported as an undecodable picture.
    if (!r.info) throw std::runtime_error("cannot decode picture");
    if (!read_png(r)) throw std::runtime_error(r.too_many_pixels ? "picture has too many pixels" : "cannot decode picture");
    Raster out(static_cast<int>(r.width), static_cast<int>(r.height), r.channels);
    for (png_uint_32 y = 0; y < r.height; ++y) {
        for (png_uint_32 x = 0; x < r.width; ++x) {
            const unsigned char* in = r.pointers[y] + static_cast<std::size_t>(x) * r.decoded;
            std::uint8_t* px = out.at(static_cast<int>(x), static_cast<int>(y));
            // A grey palette has decoded 3 and channels 1, so only the red sample is taken, which
            // equals green and blue for every entry.
            for (int c = 0; c < r.channels; ++c) px[c] = c < r.decoded ? in[c] : 255;
        }
    }
    return out;
}

#endif

#if VEXO_HAVE_JPEG

// The JPEG start-of-image marker; the rest of the header is left to libjpeg.
bool is_jpeg(const std::string& bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Replaces libjpeg's exit on error with a jump back to read_jpeg.
struct QuietJpegErrors {
    jpeg_error_mgr base;  // first, so the library's pointer to it is a pointer to the whole
    std::jmp_buf jump;
};

void jpeg_quiet_exit(j_common_ptr info) { std::longjmp(reinterpret_cast<QuietJpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet_message(j_common_ptr, int) {}
void jpeg_quiet_output(j_common_ptr) {}

// Owned by decode_jpeg's frame for the same reason as PngReading; created keeps
// jpeg_destroy_decompress from running on a struct jpeg_create_decompress never set up.
struct JpegReading {
    jpeg_decompress_struct info{};
    QuietJpegErrors errors{};
    const std::string* bytes;
    std::uint64_t max_pixels;
    std::vector<unsigned char> samples;  // output_components per pixel, row after row
    int width = 0, height = 0, decoded = 0;
    bool created = false, too_many_pixels = false, adobe = false;
    ~JpegReading() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool read_jpeg(JpegReading& r) {
    // Same setjmp rule as read_png: any libjpeg error, including one during creation, returns
    // false.
    if (setjmp(r.errors.jump)) return false;
    jpeg_create_decompress(&r.info);
    r.created = true;
    // Reads straight from the caller's bytes, which stay alive in decode_jpeg for the whole read.
    jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(r.bytes->data()), r.bytes->size());
    jpeg_read_header(&r.info, TRUE);
    if (r.info.image_width == 0 || r.info.image_height == 0 ||
        static_cast<std::uint64_t>(r.info.image_width) * r.info.image_height > r.max_pixels) {
        r.too_many_pixels = true;
        return false;
    }
    // Only one-, three- and four-component files are decoded; others fail as damaged before
    // decompression starts.
    if (r.info.num_components != 1 && r.info.num_components != 3 && r.info.num_components != 4) return false;
    jpeg_start_decompress(&r.info);
    r.width = static_cast<int>(r.info.output_width);
    r.height = static_cast<int>(r.info.output_height);
    r.decoded = r.info.output_components;
    r.adobe = r.info.saw_Adobe_marker;
    const std::size_t row_bytes = static_cast<std::size_t>(r.width) * r.decoded;
    // samples is zero-filled, so rows the loop leaves unread when jpeg_read_scanlines returns no
    // line keep 0.
    r.samples.resize(row_bytes * r.height);
    while (r.info.output_scanline < r.info.output_height) {
        JSAMPROW line = r.samples.data() + row_bytes * r.info.output_scanline;
        if (jpeg_read_scanlines(&r.info, &line, 1) != 1) break;
    }
    jpeg_finish_decompress(&r.info);
    return true;
}

Raster decode_jpeg(const std::string& bytes, std::uint64_t max_pixels) {
    JpegReading r;
    r.bytes = &bytes;
    r.max_pixels = max_pixels;
    r.info.err = jpeg_std_error(&r.errors.base);
    r.errors.base.error_exit = jpeg_quiet_exit;
    r.errors.base.emit_message = jpeg_quiet_message;
    r.errors.base.output_message = jpeg_quiet_output;
    if (!read_jpeg(r)) throw std::runtime_error(r.too_many_pixels ? "picture has too many pixels" : "cannot decode picture");
    // Three components arrive as RGB, so only grey keeps a single channel; four-component CMYK is
    // converted to RGB below.
    Raster out(r.width, r.height, r.decoded == 1 ? 1 : 3);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const unsigned char* in = r.samples.data() + (static_cast<std::size_t>(y) * r.width + x) * r.decoded;
            std::uint8_t* px = out.at(x, y);
            if (r.decoded == 1) {
                px[0] = in[0];
            } else if (r.decoded == 3) {
                px[0] = in[0], px[1] = in[1], px[2] = in[2];
            } else if (r.adobe) {  // CMYK as Leptonica turns it into RGB; Adobe's is stored inverted
                // Stored C 55 and K 200 give red 200 * 55 / 255 = 43, the integer division
                // truncating; the product is at most 65025 and fits int.
                px[0] = static_cast<std::uint8_t>(in[3] * in[0] / 255);
                px[1] = static_cast<std::uint8_t>(in[3] * in[1] / 255);
                px[2] = static_cast<std::uint8_t>(in[3] * in[2] / 255);
            } else {
                // Here C, M and Y are inverted but K is not: C 0 with K 255 gives red 255.
                px[0] = static_cast<std::uint8_t>(in[3] * (255 - in[0]) / 255);
                px[1] = static_cast<std::uint8_t>(in[3] * (255 - in[1]) / 255);
                px[2] = static_cast<std::uint8_t>(in[3] * (255 - in[2]) / 255);
            }
        }
    }
    return out;
}

#endif

// libtiff prints through process-wide handlers; Leptonica installs none. The library is reached
// through Leptonica, so its handlers are set through the already loaded copy.
void silence_tiff() {
    using Handler = void (*)(const char*, const char*, va_list);
    using SetHandler = Handler (*)(Handler);
    // RTLD_NOLOAD only finds a copy already in the process, so nothing new is loaded; the first
    // name found ends the loop.
    for (const char* name : {"libtiff.so.6", "libtiff.so.5", "libtiff.so"}) {
        void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
        if (!library) continue;
        for (const char* setter : {"TIFFSetErrorHandler", "TIFFSetWarningHandler"})
            if (auto set = reinterpret_cast<SetHandler>(dlsym(library, setter))) set(nullptr);
        // dlclose gives back only the reference dlopen took; the library stays loaded for
        // Leptonica.
        dlclose(library);
        return;
    }
}

// Leptonica's own complaints about damaged files (its memory-stream reader's among them) go
// through its stderr handler, not only through its message severity.
void discard_message(const char*) {}

// Runs once during static initialisation of this file, before main; the value itself is never
// read.
const bool kQuietImaging = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(discard_message);
    silence_tiff();
    return true;
}();

}  // namespace

bool can_decode() { return true; }

Raster decode_picture(const std::string& bytes, std::uint64_t max_pixels) {
#if VEXO_HAVE_PNG
    // Signatures pick the quiet decoders; a PNG or JPEG whose decoder is not built goes to
    // Leptonica like any other format.
    if (is_png(bytes)) return decode_png(bytes, max_pixels);
#endif
#if VEXO_HAVE_JPEG
    if (is_jpeg(bytes)) return decode_jpeg(bytes, max_pixels);
#endif
    return decode_picture_by_imaging_library(bytes, max_pixels);
}

Raster decode_picture_by_imaging_library(const std::string& bytes, std::uint64_t max_pixels) {
    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    // Empty bytes are refused before Leptonica sees them; reading the header first lets an
    // oversized picture be refused before it is decoded.
    if (bytes.empty() || pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0)
        throw std::runtime_error("cannot identify picture");
    check_pixel_count(w, h, max_pixels);
    Pix pix(pixReadMem(data, bytes.size()));
    if (!pix.pix) throw std::runtime_error("cannot decode picture");
    // Checked again on the decoded picture, whose size is what raster_from_pix allocates.
    check_pixel_count(pixGetWidth(pix.pix), pixGetHeight(pix.pix), max_pixels);
    return raster_from_pix(pix.pix);
}

#else

// Without Leptonica nothing decodes; callers can ask here before trying.
bool can_decode() { return false; }
Raster decode_picture(const std::string&, std::uint64_t) { throw std::runtime_error("built without Leptonica"); }
Raster decode_picture_by_imaging_library(const std::string&, std::uint64_t) {
    throw std::runtime_error("built without Leptonica");
}

#endif

// The whole file is read into memory first, so the pixel limit applies only after every byte is
// in.
Raster decode_picture_file(const std::string& path, std::uint64_t max_pixels) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open picture file");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() marks a failed read; reaching the end of the file does not set it.
    if (in.bad()) throw std::runtime_error("cannot read picture file");
    return decode_picture(bytes, max_pixels);
}

namespace {

// Rounds to 15 decimals so that cos 60 degrees, 0.5000000000000001 in double, becomes 0.5 and
// sample positions do not drift.
double round15(double v) { return std::round(v * 1e15) / 1e15; }

// Exact quarter turns: `quarters` clockwise turns of 90 degrees.
Raster quarter_turn(const Raster& in, int quarters) {
    // No turn returns a copy; any value other than 0, 1 or 2 is treated as three turns.
    if (quarters == 0) return in;
    const bool swap = quarters % 2 == 1;
    Raster out(swap ? in.height : in.width, swap ? in.width : in.height, in.channels);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            int ox = x, oy = y;
            // A 3 by 2 picture turned once is 2 by 3, and its top-left pixel (0, 0) lands at (1,
            // 0), the top right, as a clockwise turn needs.
            if (quarters == 1) ox = in.height - 1 - y, oy = x;
            else if (quarters == 2) ox = in.width - 1 - x, oy = in.height - 1 - y;
            else ox = y, oy = in.width - 1 - x;
            std::copy_n(in.at(x, y), in.channels, out.at(ox, oy));
        }
    }
    return out;
}

// Truncation alone would send -0.3 to 0 and sample the edge column; negatives map to -1 so they
// fall outside and keep the fill.
int sample_index(double v) { return v < 0.0 ? -1 : static_cast<int>(v); }

}  // namespace

Raster rotate_clockwise(const Raster& image, double degrees, std::uint8_t fill) {
    // Normalised into [0, 360) so negative and large angles reach the exact turns: -90 becomes
    // 270, three quarter turns.
    const double turn = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
    if (turn == 0.0 || turn == 90.0 || turn == 180.0 || turn == 270.0)
        return quarter_turn(image, static_cast<int>(turn / 90.0));
    // With y pointing down, the matrix [c s; -s c] maps each output offset back to its source
    // offset, so every output pixel is looked up and none is left as a hole.
    const double radians = degrees * std::numbers::pi / 180.0;
    const double c = round15(std::cos(radians)), s = round15(std::sin(radians));
    const double cx = image.width / 2.0, cy = image.height / 2.0;
    // The canvas is sized from the turned corners, as the usual imaging libraries size it.
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (auto [x, y] : {std::pair<double, double>{0, 0}, {double(image.width), 0},
                        {double(image.width), double(image.height)}, {0, double(image.height)}}) {
        const double tx = c * (x - cx) + s * (y - cy) + cx, ty = -s * (x - cx) + c * (y - cy) + cy;
        min_x = std::min(min_x, tx), max_x = std::max(max_x, tx);
        min_y = std::min(min_y, ty), max_y = std::max(max_y, ty);
    }
    // A 100 by 50 picture at 45 degrees: the corners reach 53.03 either side of each centre, x
    // from -3.03 to 103.03 and y from -28.03 to 78.03, giving a 108 by 108 canvas.
    const int nw = static_cast<int>(std::ceil(max_x) - std::floor(min_x));
    const int nh = static_cast<int>(std::ceil(max_y) - std::floor(min_y));
    Raster out(nw, nh, image.channels, fill);
    const double ncx = nw / 2.0, ncy = nh / 2.0;
    for (int y = 0; y < nh; ++y) {
        const double dy = y + 0.5 - ncy;
        for (int x = 0; x < nw; ++x) {
            const double dx = x + 0.5 - ncx;
            // Pixel centres are measured from the canvas centre and mapped around the source
            // centre; truncation picks the nearest sample, so colours are never blended.
            const int sx = sample_index(c * dx + s * dy + cx);
            const int sy = sample_index(-s * dx + c * dy + cy);
            // Pixels whose source lies outside keep fill, as the corner triangles of a 45 degree
            // turn do.
            if (sx < 0 || sy < 0 || sx >= image.width || sy >= image.height) continue;
            std::copy_n(image.at(sx, sy), image.channels, out.at(x, y));
        }
    }
    return out;
}

namespace {

// sinc(x) times sinc(x / 3) inside (-3, 3), zero outside, and 1 at 0 where the formula would
// divide by zero.
double lanczos(double x) {
    constexpr double a = 3.0;
    if (x == 0.0) return 1.0;
    if (x <= -a || x >= a) return 0.0;
    const double px = std::numbers::pi * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// For each output sample along one axis, the input samples it reads and their weights.
std::vector<Taps> lanczos_taps(int in_size, int out_size) {
    // Shrinking widens the kernel by the scale so every input sample contributes; enlarging keeps
    // a support of 3 samples. For 100 to 50, scale is 2 and support 6, so output 0, centred at
    // 1.0, reads inputs 0 to 6 weighted by lanczos((x - 0.5) / 2).
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 3.0 * filter_scale;
    std::vector<Taps> taps(out_size);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        // Taps are cut at the picture's edges; renormalising the rest to sum 1 keeps edge samples
        // at full brightness.
        const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(centre + support + 0.5), in_size);
        Taps& t = taps[i];
        t.first = lo;
        double total = 0.0;
        for (int x = lo; x < hi; ++x) {
            const double w = lanczos((x - centre + 0.5) / filter_scale);
            t.weights.push_back(w);
            total += w;
        }
        if (total != 0.0)
            for (double& w : t.weights) w /= total;
    }
    return taps;
}

// Lanczos lobes can push sums below 0 or above 255; values are rounded to nearest, then clamped.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// One horizontal pass, per channel: each output column is the weighted sum of the input columns
// its taps name; resize_columns does the same vertically.
Raster resize_rows(const Raster& in, int width) {
    const auto taps = lanczos_taps(in.width, width);
    Raster out(width, in.height, in.channels);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < width; ++x)
            for (int ch = 0; ch < in.channels; ++ch) {
                double v = 0.0;
                for (std::size_t k = 0; k < taps[x].weights.size(); ++k)
                    v += taps[x].weights[k] * in.at(taps[x].first + static_cast<int>(k), y)[ch];
                out.at(x, y)[ch] = clamp_byte(v);
            }
    return out;
}

Raster resize_columns(const Raster& in, int height) {
    const auto taps = lanczos_taps(in.height, height);
    Raster out(in.width, height, in.channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int ch = 0; ch < in.channels; ++ch) {
                double v = 0.0;
                for (std::size_t k = 0; k < taps[y].weights.size(); ++k)
                    v += taps[y].weights[k] * in.at(x, taps[y].first + static_cast<int>(k))[ch];
                out.at(x, y)[ch] = clamp_byte(v);
            }
    return out;
}

}  // namespace

Raster resize_lanczos(const Raster& image, int width, int height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("cannot resize to an empty picture");
    if (image.width <= 0 || image.height <= 0) throw std::runtime_error("cannot resize an empty picture");
    // Rows are resized to the new width first, then columns to the new height; an axis whose size
    // is unchanged is copied, not filtered.
    Raster across = width == image.width ? image : resize_rows(image, width);
    return height == image.height ? across : resize_columns(across, height);
}

Raster crop(const Raster& image, int x0, int y0, int x1, int y1) {
    // Bounds are clamped into the picture with x1 and y1 kept at or above x0 and y0, so a box
    // outside or inverted gives an empty raster, not a throw.
    x0 = std::clamp(x0, 0, image.width), x1 = std::clamp(x1, x0, image.width);
    y0 = std::clamp(y0, 0, image.height), y1 = std::clamp(y1, y0, image.height);
    Raster out(x1 - x0, y1 - y0, image.channels);
    // Rows are contiguous in both rasters, so each output row is one copy of row_bytes bytes.
    for (int y = y0; y < y1; ++y) std::copy_n(image.at(x0, y), out.row_bytes(), out.at(0, y - y0));
    return out;
}

Raster flatten_alpha(const Raster& image) {
    if (image.channels != 4) return image;
    Raster out(image.width, image.height, 3);
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = image.pixels.data() + i * 4;
        const int alpha = px[3];
        // Composites over white with rounding: black at alpha 128 gives (0 + 255 * 127 + 127) /
        // 255 = 127.
        for (int ch = 0; ch < 3; ++ch) out.pixels[i * 3 + ch] = (px[ch] * alpha + 255 * (255 - alpha) + 127) / 255;
    }
    return out;
}

Raster to_rgb(const Raster& image) {
    if (image.channels == 3) return image;
    if (image.channels == 4) return flatten_alpha(image);
    Raster out(image.width, image.height, 3);
    // A grey value is copied into all three channels.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        std::fill_n(out.pixels.data() + i * 3, 3, image.pixels[i]);
    return out;
}

namespace {

// The grey level of each pixel, worked out when asked (see dark_mask).
class GreyLevels {
public:
    // For four channels the alpha is flattened over white and image_ points at this object's own
    // plain_; otherwise it points at the caller's raster, which must outlive this object.
    explicit GreyLevels(const Raster& image) : plain_(image.channels == 4 ? flatten_alpha(image) : Raster()) {
        const Raster& p = picture(image);
        image_ = &p;
        if (p.channels != 1) return;
        // Grey levels are scaled to 0..1 unless every level is 0 or 1, which are kept, so a
        // two-level picture and a full-range one both come out in 0..1.
        const bool scaled = std::any_of(p.pixels.begin(), p.pixels.end(), [](auto v) { return v > 1; });
        for (int v = 0; v < 256; ++v) grey_[v] = scaled ? v / 255.0 : v;
    }
    std::size_t size() const { return static_cast<std::size_t>(image_->width) * image_->height; }
    double operator()(std::size_t i) const {
        if (image_->channels == 1) return grey_[image_->pixels[i]];
        const std::uint8_t* px = image_->pixels.data() + i * 3;
        // Colour levels are weighted luminance on a 0..1 scale; the weights sum to 1, so white
        // gives 1.0.
        return 0.2125 * (px[0] / 255.0) + 0.7154 * (px[1] / 255.0) + 0.0721 * (px[2] / 255.0);
    }

private:
    const Raster& picture(const Raster& image) const { return image.channels == 4 ? plain_ : image; }
    Raster plain_;
    const Raster* image_ = nullptr;
    double grey_[256] = {};
};

// Otsu's threshold on a 256-bin histogram between the lowest and highest level; false when all
// levels are equal (no threshold separates anything).
bool otsu_threshold(const GreyLevels& levels, double& threshold) {
    const std::size_t n = levels.size();
    if (n == 0) return false;
    double lo = levels(0), hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = levels(i);
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // A single level, such as a blank page, has no threshold, and dark_mask returns an empty mask.
    if (lo == hi) return false;
    constexpr int kBins = 256;
    std::vector<double> counts(kBins, 0.0), centres(kBins);
    // Bins span lo to hi, not 0 to 1, so a low-contrast picture still uses all 256; the top level
    // would index 256 and is clamped into the last bin.
    const double width = (hi - lo) / kBins;
    for (int i = 0; i < kBins; ++i) centres[i] = lo + (i + 0.5) * width;
    for (std::size_t i = 0; i < n; ++i)
        counts[std::min(static_cast<int>((levels(i) - lo) / (hi - lo) * kBins), kBins - 1)] += 1.0;
    // Class weights and means below and above each cut; the cut with the largest between-class
    // variance wins (the first one on ties).
    std::vector<double> w1(kBins), m1(kBins), w2(kBins), m2(kBins);
    double w = 0.0, s = 0.0;
    for (int i = 0; i < kBins; ++i) {
        w += counts[i], s += counts[i] * centres[i];
        w1[i] = w, m1[i] = w > 0 ? s / w : 0.0;
    }
    w = 0.0, s = 0.0;
    for (int i = kBins - 1; i >= 0; --i) {
        w += counts[i], s += counts[i] * centres[i];
        w2[i] = w, m2[i] = w > 0 ? s / w : 0.0;
    }
    int best = 0;
    double best_variance = -1.0;
    // Cut i puts bins 0 to i below and i + 1 to 255 above. With levels 0 and 1 only, every cut has
    // the same variance, the first wins, and the threshold is the centre of bin 0, 0.5 / 256, so
    // only level 0 is dark.
    for (int i = 0; i < kBins - 1; ++i) {
        const double d = m1[i] - m2[i + 1];
        const double variance = w1[i] * w2[i + 1] * d * d;
        if (variance > best_variance) best_variance = variance, best = i;
    }
    // The threshold is the centre of the best lower bin and dark_mask counts strictly lower
    // levels, so pixels in that bin above its centre are not dark.
    threshold = centres[best];
    return true;
}

}  // namespace

// One byte per pixel, row-major, 1 where the grey level is below Otsu's threshold; empty for a
// picture of one level or no pixels.
std::vector<std::uint8_t> dark_mask(const Raster& image) {
    const GreyLevels levels(image);
    double threshold = 0.0;
    if (!otsu_threshold(levels, threshold)) return {};
    std::vector<std::uint8_t> dark(levels.size());
    for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = levels(i) < threshold;
    return dark;
}

// The mask is taken by value and cleared as pixels are pushed, so the caller's copy is untouched
// and each pixel joins exactly one region. Regions are 8-connected and listed in the order their
// first pixel is met, row by row.
std::vector<Region> connected_regions(std::vector<std::uint8_t> mask, int width, int height) {
    std::vector<Region> regions;
    std::vector<std::size_t> stack;  // pixel indices; a pixel is cleared from the mask as it is pushed
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t start = static_cast<std::size_t>(y) * width + x;
            if (!mask[start]) continue;
            // The maxima are exclusive: a single pixel at (x, y) spans rows y to y + 1 and columns
            // x to x + 1.
            Region region{0, y, x, y + 1, x + 1, 0.0};
            double sr = 0, sc = 0, srr = 0, scc = 0, src = 0;
            mask[start] = 0;
            stack.assign(1, start);
            while (!stack.empty()) {
                const int px = static_cast<int>(stack.back() % width), py = static_cast<int>(stack.back() / width);
                stack.pop_back();
                ++region.area;
                // Running sums of rows, columns, their squares and their products give the central
                // second moments without a second pass.
                sr += py, sc += px, srr += double(py) * py, scc += double(px) * px, src += double(py) * px;
                region.min_row = std::min(region.min_row, py), region.max_row = std::max(region.max_row, py + 1);
                region.min_col = std::min(region.min_col, px), region.max_col = std::max(region.max_col, px + 1);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                        const std::size_t at = static_cast<std::size_t>(ny) * width + nx;
                        if (!mask[at]) continue;
                        mask[at] = 0;
                        stack.push_back(at);
                    }
            }
            const double n = static_cast<double>(region.area);
            const double mr = sr / n, mc = sc / n;
            // A horizontal run of pixels has mu20 = mu11 = 0 and mu02 above 0, so the orientation
            // is atan2(0, negative) / 2 = pi / 2; a vertical run gives 0.
            const double mu20 = srr / n - mr * mr, mu02 = scc / n - mc * mc, mu11 = src / n - mr * mc;
            // Major axis of the equal-moment ellipse, from the row axis towards the column axis.
            region.orientation = 0.5 * std::atan2(2.0 * mu11, mu20 - mu02);
            regions.push_back(region);
        }
    }
    return regions;
}

}  // namespace vexo::ocr
