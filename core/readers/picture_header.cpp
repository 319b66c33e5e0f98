/*
 * Reads the format and pixel size of an encoded picture from its header bytes, without decoding
 * it. read_picture_header matches the leading signature and hands a Bytes view to one parser per
 * format, which reads fixed offsets or walks blocks, segments, boxes or directory entries. Every
 * parser builds its result through sized, which rejects bad sides and sets decoded_pixels to width
 * times height. GIF adds each frame's area to that count, and PNG, JPEG and TIFF set grey.
 * over_pixel_budget compares decoded_pixels with picture_pixel_budget and words the refusal.
 */
#include "readers/picture_header.hpp"

#include <cstdint>
#include <cstdlib>

namespace vexo::readers {
namespace {

// Byte readers over a view that do no bounds checks of their own, so every read must follow a has
// call covering its bytes.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}
    // Comparing n with size minus at, after checking at against size, avoids overflowing at plus
    // n. has(size, 0) is true, and any start past the end is false.
    bool has(std::size_t at, std::size_t n) const { return at <= data_.size() && n <= data_.size() - at; }
    unsigned u8(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    std::uint32_t le24(std::size_t at) const { return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16; }
    bool starts(std::size_t at, std::string_view magic) const {
        return has(at, magic.size()) && data_.substr(at, magic.size()) == magic;
    }
    std::size_t size() const { return data_.size(); }

private:
    std::string_view data_;
};

// Each side must be 1 to 2^30, so the product is at most 2^60 and fits in 64 bits. A width of 0 or
// -5 gives nothing.
std::optional<PictureHeader> sized(std::string format, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0 || width > (1 << 30) || height > (1 << 30)) return std::nullopt;
    return PictureHeader{std::move(format), static_cast<int>(width), static_cast<int>(height),
                         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)};
}

// Past a run of data sub-blocks (each a length byte, then that many bytes; a zero length ends it).
std::size_t after_sub_blocks(const Bytes& b, std::size_t at) {
    while (b.has(at, 1) && b.u8(at) != 0) at += 1 + b.u8(at);
    // Steps past the zero terminator. When the data runs out first, the result may lie past the
    // end, and the caller's next has call then fails.
    return at + 1;
}

// Bit 0x80 marks a colour table, and the low three bits n give 2^(n+1) entries of three bytes. For
// example, flags 0x87 give 3 << 8 = 768 bytes.
std::size_t colour_table_bytes(unsigned flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; }

// The screen, then every frame's pixels added: the blocks are walked up to the trailer or to
// where the file ends or stops making sense.
std::optional<PictureHeader> gif(const Bytes& b) {
    // Screen width and height are little-endian at 6 and 8, the flags are at 10, and the screen
    // descriptor ends at 13.
    if (!b.has(6, 4)) return std::nullopt;
    auto header = sized("gif", b.le16(6), b.le16(8));
    if (!header || !b.has(10, 1)) return header;
    // Without the flags byte, the header keeps only the screen's pixels.
    std::size_t at = 13 + colour_table_bytes(b.u8(10));
    while (b.has(at, 1)) {
        const unsigned block = b.u8(at);
        // 0x21 starts an extension: the introducer and label come first, then sub-blocks. 0x2C is
        // a 10-byte image descriptor with the frame's width at +5, height at +7 and flags at +9,
        // followed by an optional local table, one byte, and then sub-blocks. Any other byte, the
        // trailer included, ends the walk. For example, a 100 x 100 screen with two 100 x 100
        // frames gives 30000.
        if (block == 0x21 && b.has(at, 2)) {
            at = after_sub_blocks(b, at + 2);
        } else if (block == 0x2C && b.has(at, 10)) {
            header->decoded_pixels += static_cast<std::uint64_t>(b.le16(at + 5)) * b.le16(at + 7);
            at = after_sub_blocks(b, at + 10 + colour_table_bytes(b.u8(at + 9)) + 1);
        } else {
            break;
        }
    }
    return header;
}

std::optional<PictureHeader> png(const Bytes& b) {
    // IHDR follows the 8-byte signature and a 4-byte length. Big-endian width and height follow
    // it, then bit depth at 24 and colour type at 25.
    if (!b.starts(12, "IHDR") || !b.has(16, 8)) return std::nullopt;
    auto header = sized("png", b.be32(16), b.be32(20));
    constexpr unsigned kGreyType = 0;  // grey with alpha is decoded to colour with alpha
    if (header && b.has(25, 1)) header->grey = b.u8(25) == kGreyType;
    return header;
}

std::optional<PictureHeader> jpeg(const Bytes& b) {
    // Scanning starts after the 2-byte start marker. Each segment is 0xFF, a code, and a
    // big-endian length that counts its own two bytes.
    std::size_t at = 2;
    while (b.has(at, 4)) {
        if (b.u8(at) != 0xFF) return std::nullopt;
        const unsigned marker = b.u8(at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const std::size_t length = b.be16(at + 2);
        // Frame codes are C0 to CF, except C4, C8 and CC. A frame holds precision at +4, height at
        // +5, width at +7 and the component count at +9.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!b.has(at + 5, 4)) return std::nullopt;
            auto header = sized("jpg", b.be16(at + 7), b.be16(at + 5));
            if (header && b.has(at + 9, 1)) header->grey = b.u8(at + 9) == 1;  // one component
            return header;
        }
        // Reaching the end or scan data before any frame leaves no size. A length under 2 would
        // stop the scan advancing.
        if (marker == 0xD9 || marker == 0xDA || length < 2) return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<PictureHeader> bmp(const Bytes& b) {
    // The header size at 14 picks the layout. Size 12 holds 16-bit sides, and 40 or more holds
    // signed 32-bit sides. A negative height means the rows run top-down, so its absolute value is
    // used, while a negative width is rejected by sized.
    if (!b.has(14, 4)) return std::nullopt;
    const std::uint32_t header = b.le32(14);
    if (header == 12 && b.has(18, 4)) return sized("bmp", b.le16(18), b.le16(20));
    if (header < 40 || !b.has(18, 8)) return std::nullopt;
    return sized("bmp", static_cast<std::int32_t>(b.le32(18)), std::llabs(static_cast<std::int32_t>(b.le32(22))));
}

std::optional<PictureHeader> webp(const Bytes& b) {
    // A lossy frame keeps 14-bit sides at 26 and 28. The lossless form packs width-1 and height-1
    // as 14 bits each from 21, so low bits of 99 give a width of 100. The extended form keeps
    // 24-bit minus-one sides at 24 and 27.
    if (b.starts(12, "VP8 ") && b.has(26, 4)) return sized("webp", b.le16(26) & 0x3FFF, b.le16(28) & 0x3FFF);
    if (b.starts(12, "VP8L") && b.has(21, 4)) {
        const std::uint32_t bits = b.le32(21);
        return sized("webp", 1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF));
    }
    if (b.starts(12, "VP8X") && b.has(24, 6)) return sized("webp", 1 + b.le24(24), 1 + b.le24(27));
    return std::nullopt;
}

// The first directory's width and height (the one decoders read). BigTIFF has 8-byte offsets and
// counts, 20-byte entries and 8-byte values.
std::optional<PictureHeader> tiff(const Bytes& b) {
    const bool little = b.starts(0, "II");
    // Version 0x2B (43) in the low-order byte marks BigTIFF, and that byte sits at 2 or 3
    // depending on the byte order.
    const bool big = b.has(2, 1) && b.u8(little ? 2 : 3) == 0x2B;
    const auto u16 = [&](std::size_t at) -> std::uint64_t { return little ? b.le16(at) : b.be16(at); };
    const auto u32 = [&](std::size_t at) -> std::uint64_t { return little ? b.le32(at) : b.be32(at); };
    const auto u64 = [&](std::size_t at) { return little ? u32(at) | u32(at + 4) << 32 : u32(at) << 32 | u32(at + 4); };
    const std::size_t entry_size = big ? 20 : 12, value_at = big ? 12 : 8;
    if (!b.has(4, big ? 12 : 4)) return std::nullopt;
    const std::uint64_t ifd = big ? u64(8) : u32(4);
    if (ifd > b.size() || !b.has(ifd, big ? 8 : 2)) return std::nullopt;
    const std::uint64_t entries = big ? u64(ifd) : u16(ifd);
    const std::size_t first = ifd + (big ? 8 : 2);
    std::uint64_t width = 0, height = 0, samples = 1, bits = 1, photometric = 2;  // colour unless it says grey
    // The has check stops the loop at the end of the data, however large the count is.
    for (std::uint64_t k = 0; k < entries && b.has(first + entry_size * k, entry_size); ++k) {
        const std::size_t entry = first + entry_size * k;
        const unsigned tag = u16(entry), type = u16(entry + 2);
        // Only SHORT (3) and LONG (4) values are read, plus LONG8 (16) in BigTIFF. Any other type
        // counts as 0.
        const std::uint64_t value = type == 3 ? u16(entry + value_at) : type == 4 ? u32(entry + value_at)
                                  : type == 16 && big ? u64(entry + value_at) : 0;
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258) bits = value;  // an offset when there are several samples: colour anyway
        if (tag == 262) photometric = value;
        if (tag == 277) samples = value;
    }
    // Bounding the sides first keeps the cast to a signed 64-bit value in range.
    if (width > (1u << 30) || height > (1u << 30)) return std::nullopt;
    auto header = sized("tif", static_cast<std::int64_t>(width), static_cast<std::int64_t>(height));
    // White or black is zero; deeper samples widen the decoder's copy.
    if (header) header->grey = samples == 1 && bits <= 8 && photometric <= 1;
    return header;
}

std::optional<PictureHeader> jpeg2000(const Bytes& b) {
    // The SIZ segment gives the extents at 8 and 12 and the image offsets at 16 and 20. Size is
    // extent minus offset, so 1100 - 100 gives 1000.
    if (b.starts(0, "\xFF\x4F\xFF\x51")) {  // bare code stream: the SIZ segment follows
        if (!b.has(8, 16)) return std::nullopt;
        return sized("jp2", std::int64_t(b.be32(8)) - b.be32(16), std::int64_t(b.be32(12)) - b.be32(20));
    }
    // Each box is a 4-byte length then a type. The header superbox is entered by skipping its
    // 8-byte head. Its ihdr box holds height, then width. A length under 8 stops the walk.
    for (std::size_t at = 0; b.has(at, 8);) {  // boxes; the image header box sits in the header box
        const std::uint64_t length = b.be32(at);
        if (b.starts(at + 4, "jp2h")) {
            at += 8;
            continue;
        }
        if (b.starts(at + 4, "ihdr")) {
            if (!b.has(at + 8, 8)) return std::nullopt;
            return sized("jp2", b.be32(at + 12), b.be32(at + 8));
        }
        if (length < 8) return std::nullopt;
        at += length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<PictureHeader> read_picture_header(std::string_view data) {
    const Bytes b(data);
    // Each parser gets the whole view and reads from offsets counted from its start.
    if (b.starts(0, "\x89PNG\r\n\x1A\n")) return png(b);
    if (b.starts(0, "\xFF\xD8")) return jpeg(b);
    if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return gif(b);
    if (b.starts(0, "BM")) return bmp(b);
    if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp(b);
    if (b.starts(0, std::string_view("II*\0", 4)) || b.starts(0, std::string_view("MM\0*", 4)) ||
        b.starts(0, std::string_view("II+\0", 4)) || b.starts(0, std::string_view("MM\0+", 4)))
        return tiff(b);
    if (b.starts(0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)) || b.starts(0, "\xFF\x4F\xFF\x51"))
        return jpeg2000(b);
    return std::nullopt;
}

std::optional<std::string> over_pixel_budget(const PictureHeader& header, std::uint64_t file_bytes,
                                             const Limits& limits) {
    // A count equal to the budget passes. Otherwise the result reads like "640 x 480, 307200
    // pixels to decode; a file of 1000 bytes may have 200000".
    const std::uint64_t budget = picture_pixel_budget(file_bytes, header.grey, limits);
    if (header.decoded_pixels <= budget) return std::nullopt;
    return std::to_string(header.width) + " x " + std::to_string(header.height) + ", " +
           std::to_string(header.decoded_pixels) + " pixels to decode; a file of " + std::to_string(file_bytes) +
           " bytes may have " + std::to_string(budget);
}

}  // namespace vexo::readers
