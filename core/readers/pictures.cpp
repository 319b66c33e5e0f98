#include "readers/pictures.hpp"

#include <stdexcept>

#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/picture_header.hpp"

#if VEXO_HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace vexo::readers {

Picture picture_from_encoded(std::string bytes) {
    const auto header = read_picture_header(bytes);
    if (!header) throw std::runtime_error("cannot identify image file");
    Picture picture;
    picture.data = std::move(bytes);
    picture.format = header->format;
    picture.width = header->width;
    picture.height = header->height;
    return picture;
}

#if VEXO_HAVE_LEPTONICA

namespace {

// The imaging library reports problems on stderr by default; readers print nothing.
const bool kQuietImaging = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
}();

const Registration kPillowCapability{"HAS_PILLOW", true};

struct PixHandle {
    PIX* pix;
    ~PixHandle() { pixDestroy(&pix); }
};

// One sample of `bits` bits at sample index `n` of a row (MSB first, as PDF packs them).
unsigned sample_at(const unsigned char* row, long n, int bits) {
    if (bits == 8) return row[n];
    if (bits == 16) return row[2 * n];  // the high byte
    const long bit = n * bits;
    const unsigned byte = row[bit / 8];
    const int shift = 8 - bits - static_cast<int>(bit % 8);
    return (byte >> shift) & ((1u << bits) - 1);
}

unsigned scale_to_byte(unsigned value, int bits) {
    if (bits >= 8) return value;
    return value * 255 / ((1u << bits) - 1);
}

void fill_pixel(PIX* pix, l_uint32* line, int x, const RawImage& image, const unsigned char* row) {
    const int bits = image.bits_per_component;
    if (!image.palette.empty()) {
        const unsigned index = sample_at(row, x, bits);
        const auto* rgb = reinterpret_cast<const unsigned char*>(image.palette.data());
        const std::size_t at = std::min<std::size_t>(index * 3, image.palette.size() - 3);
        composeRGBPixel(rgb[at], rgb[at + 1], rgb[at + 2], line + x);
        return;
    }
    if (image.components == 1) {
        SET_DATA_BYTE(line, x, scale_to_byte(sample_at(row, x, bits), bits));
        return;
    }
    unsigned c[4] = {0, 0, 0, 0};
    for (int k = 0; k < image.components; ++k) c[k] = scale_to_byte(sample_at(row, long(x) * image.components + k, bits), bits);
    if (image.components == 4) {  // CMYK, without colour management
        composeRGBPixel((255 - c[0]) * (255 - c[3]) / 255, (255 - c[1]) * (255 - c[3]) / 255,
                        (255 - c[2]) * (255 - c[3]) / 255, line + x);
    } else {
        composeRGBPixel(c[0], c[1], c[2], line + x);
    }
}

// Samples widened to 8 bits a component (colour as RGB).
PIX* eight_bit_pix(const RawImage& image, std::size_t row_bytes, bool colour) {
    PIX* pix = pixCreate(image.width, image.height, colour ? 32 : 8);
    if (!pix) return nullptr;
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image.samples.data()) + row_bytes * y;
        l_uint32* line = data + static_cast<std::size_t>(wpl) * y;
        for (int x = 0; x < image.width; ++x) fill_pixel(pix, line, x, image, row);
    }
    return pix;
}

// A 1-bit grey picture (a page scan, most often) kept at one bit a pixel: widening it to a byte
// a pixel cost eight times its memory and most of its encoding time. The imaging library's
// 1-bit pictures have 1 for black, PDF's samples 0.
PIX* one_bit_pix(const RawImage& image, std::size_t row_bytes) {
    PIX* pix = pixCreate(image.width, image.height, 1);
    if (!pix) return nullptr;
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image.samples.data()) + row_bytes * y;
        auto* line = reinterpret_cast<unsigned char*>(data + static_cast<std::size_t>(wpl) * y);
        for (std::size_t i = 0; i < row_bytes; ++i) line[i] = static_cast<unsigned char>(~row[i]);
    }
    pixEndianByteSwap(pix);  // rows were laid out as bytes; the library keeps them in words
    pixSetPadBits(pix, 0);   // the bits past the last pixel of each row are not picture
    return pix;
}

}  // namespace

Picture picture_from_raw(const RawImage& image) {
    const int bits = image.bits_per_component;
    const bool supported_bits = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    const bool supported_components = image.components == 1 || image.components == 3 || image.components == 4;
    if (!supported_bits || !supported_components || image.width <= 0 || image.height <= 0)
        throw std::runtime_error("unsupported image layout");
    if (!image.palette.empty() && (image.palette.size() < 3 || bits > 8)) throw std::runtime_error("bad palette");
    const int samples_per_row = image.palette.empty() ? image.components : 1;
    const std::size_t row_bytes = (static_cast<std::size_t>(image.width) * samples_per_row * bits + 7) / 8;
    if (image.samples.size() < row_bytes * image.height) throw std::runtime_error("image data too short");
    const bool colour = !is_grey(image);
    PixHandle pix{bits == 1 && !colour ? one_bit_pix(image, row_bytes) : eight_bit_pix(image, row_bytes, colour)};
    if (!pix.pix) throw std::runtime_error("cannot allocate image");
    l_uint8* encoded = nullptr;
    size_t size = 0;
    if (pixWriteMem(&encoded, &size, pix.pix, IFF_PNG) != 0 || !encoded) throw std::runtime_error("cannot encode image");
    Picture picture;
    picture.data.assign(reinterpret_cast<const char*>(encoded), size);
    lept_free(encoded);
    picture.format = "png";
    picture.width = image.width;
    picture.height = image.height;
    return picture;
}

#else

Picture picture_from_raw(const RawImage&) { throw std::runtime_error("built without Leptonica"); }

#endif

}  // namespace vexo::readers
