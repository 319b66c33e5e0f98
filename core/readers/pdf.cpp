// PDF files: each page's text layer, OCR of the embedded pictures of pages with almost no text,
// and descriptions of embedded pictures, in "[Page N]" blocks.
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/pictures.hpp"
#include "readers/read_progress.hpp"

#if VEXO_HAVE_POPPLER_CPP
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#endif
// The PDF library's own headers (libpoppler-private-dev) reach its quiet switch; without them
// the wrapper's error callback silences it instead, at the cost described at kQuietPdf.
#if VEXO_HAVE_POPPLER_CPP && VEXO_HAVE_POPPLER_CORE && __has_include(<GlobalParams.h>)
#include <Error.h>
#include <GlobalParams.h>
#define VEXO_POPPLER_QUIET_SWITCH 1
#endif
#if VEXO_HAVE_QPDF
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#endif

namespace vexo::readers {

ReadResult read_pdf(const std::string& path, const ReadContext& ctx);

namespace {

using text::join;

const Registration kCapability{
    "HAS_PYPDF", VEXO_HAVE_POPPLER_CPP,
    "needs: pypdf (this build lacks the PDF reader: install libpoppler-cpp-dev and libqpdf-dev, then re-run "
    "scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_pdf", {".pdf"}, &read_pdf}};

// A page whose trimmed text is shorter than this is treated as a scan and read by OCR.
constexpr std::size_t kMinPageTextChars = 20;
constexpr int kMinCaptionSide = 100;

bool is_blank(std::string_view s) { return text::strip(s).empty(); }

// The picture library ran past the work a file of its size may cost: the pages read so far keep
// their text and the read stops with a label.
struct PictureWorkExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#if VEXO_HAVE_QPDF

// Collects decoded stream bytes, refusing more than the image can hold (a decompression bomb).
class CappedBuffer : public Pipeline {
public:
    explicit CappedBuffer(std::size_t cap) : Pipeline("capped buffer", nullptr), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (data_.size() + len > cap_) throw std::runtime_error("image data larger than its size allows");
        data_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    std::string& data() { return data_; }

private:
    std::size_t cap_;
    std::string data_;
};

std::string last_filter(QPDFObjectHandle dict, int* count) {
    QPDFObjectHandle filter = dict.getKey("/Filter");
    *count = 0;
    if (filter.isName()) {
        *count = 1;
        return filter.getName();
    }
    if (filter.isArray() && filter.getArrayNItems() > 0) {
        *count = filter.getArrayNItems();
        QPDFObjectHandle last = filter.getArrayItem(*count - 1);
        return last.isName() ? last.getName() : "";
    }
    return "";
}

std::string bytes_of(QPDFObjectHandle holder) {
    if (holder.isString()) return holder.getStringValue();
    if (holder.isStream()) {
        const auto data = holder.getStreamData(qpdf_dl_generalized);
        return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    throw std::runtime_error("bad colour lookup table");
}

int device_components(QPDFObjectHandle space) {
    if (space.isName()) {
        const std::string name = space.getName();
        if (name == "/DeviceGray" || name == "/CalGray" || name == "/G") return 1;
        if (name == "/DeviceRGB" || name == "/CalRGB" || name == "/RGB") return 3;
        if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
    } else if (space.isArray() && space.getArrayNItems() > 0 && space.getArrayItem(0).isName()) {
        const std::string family = space.getArrayItem(0).getName();
        if (family == "/CalGray") return 1;
        if (family == "/CalRGB" || family == "/Lab") return 3;
        if (family == "/ICCBased" && space.getArrayNItems() > 1) {
            QPDFObjectHandle n = space.getArrayItem(1).getDict().getKey("/N");
            if (n.isInteger()) return static_cast<int>(n.getIntValue());
        }
    }
    throw std::runtime_error("unsupported colour space");
}

// Fills components and palette from the image's colour space.
void describe_colour(QPDFObjectHandle space, RawImage& image) {
    if (space.isArray() && space.getArrayNItems() == 4 && space.getArrayItem(0).isName() &&
        (space.getArrayItem(0).getName() == "/Indexed" || space.getArrayItem(0).getName() == "/I")) {
        const int base = device_components(space.getArrayItem(1));
        const std::string lookup = bytes_of(space.getArrayItem(3));
        for (std::size_t i = 0; i + base <= lookup.size(); i += base) {
            unsigned char c[4] = {0, 0, 0, 0};
            for (int k = 0; k < base; ++k) c[k] = static_cast<unsigned char>(lookup[i + k]);
            if (base == 1) {
                image.palette += {char(c[0]), char(c[0]), char(c[0])};
            } else if (base == 3) {
                image.palette += {char(c[0]), char(c[1]), char(c[2])};
            } else {
                const auto ink = [&](int k) { return char((255 - c[k]) * (255 - c[3]) / 255); };
                image.palette += {ink(0), ink(1), ink(2)};
            }
        }
        image.components = 1;
        return;
    }
    image.components = device_components(space);
}

int integer_key(QPDFObjectHandle dict, const char* key, int fallback) {
    QPDFObjectHandle value = dict.getKey(key);
    return value.isInteger() ? static_cast<int>(value.getIntValue()) : fallback;
}

// One embedded picture as the services receive it: JPEG and JPEG 2000 as stored, anything else
// decoded to samples and encoded as PNG.
Picture decode_image(QPDFObjectHandle image, const Limits& limits) {
    QPDFObjectHandle dict = image.getDict();
    int filters = 0;
    const std::string filter = last_filter(dict, &filters);
    if (filters == 1 && (filter == "/DCTDecode" || filter == "/JPXDecode")) {
        auto raw = image.getRawStreamData();
        return picture_from_encoded(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
    }
    RawImage raw;
    raw.width = integer_key(dict, "/Width", 0);
    raw.height = integer_key(dict, "/Height", 0);
    if (raw.width <= 0 || raw.height <= 0) throw std::runtime_error("image without a size");
    if (static_cast<std::uint64_t>(raw.width) * raw.height > limits.max_image_pixels)
        throw std::runtime_error("image has too many pixels");
    QPDFObjectHandle mask = dict.getKey("/ImageMask");
    if (mask.isBool() && mask.getBoolValue()) {
        raw.components = 1;
        raw.bits_per_component = 1;
    } else {
        raw.bits_per_component = integer_key(dict, "/BitsPerComponent", 8);
        describe_colour(dict.getKey("/ColorSpace"), raw);
    }
    const int samples = raw.palette.empty() ? raw.components : 1;
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(raw.width) * samples * raw.bits_per_component + 7) / 8;
    CappedBuffer buffer(row_bytes * raw.height + 4096);
    bool filtered = false;
    if (!image.pipeStreamData(&buffer, &filtered, 0, qpdf_dl_all, true) || (filters && !filtered))
        throw std::runtime_error("cannot decode image data");
    raw.samples = std::move(buffer.data());
    return picture_from_raw(raw);
}

// The file as the picture library reads it, charging each read and seek. Rebuilding a damaged
// file's cross-reference table can cost that library minutes and gigabytes (one fuzzed 128 KB
// file: 14 million seeks, 35 s, 1.2 GB) and it offers no limit of its own; every step of that
// work goes through here, so the charge bounds it. A sound file costs about its size once.
class BudgetedInput : public BufferInputSource {
public:
    BudgetedInput(const std::string& bytes, std::uint64_t budget)
        : BufferInputSource("document", bytes), budget_(budget) {}

    size_t read(char* buffer, size_t length) override {
        charge(kStepCost);
        const size_t got = BufferInputSource::read(buffer, length);
        charge(got);
        return got;
    }
    void seek(qpdf_offset_t offset, int whence) override {
        charge(kStepCost);
        BufferInputSource::seek(offset, whence);
    }
    // Stays true once spent, whoever caught the exception that said so.
    bool exhausted() const { return spent_ > budget_; }
    std::uint64_t budget() const { return budget_; }

private:
    static constexpr std::uint64_t kStepCost = 64;  // a seek or a read costs like this many bytes
    void charge(std::uint64_t bytes) {
        spent_ += bytes;
        if (exhausted()) throw PictureWorkExceeded("the PDF picture library needed more than its work limit");
    }
    std::uint64_t budget_, spent_ = 0;
};

// The embedded pictures of each page, opened from the same bytes as the text layer.
class PdfPictures {
public:
    PdfPictures(const std::string& bytes)
        : input_(std::make_shared<BudgetedInput>(bytes, 64 * static_cast<std::uint64_t>(bytes.size()) + (64ULL << 20))) {
        qpdf_.setSuppressWarnings(true);
        guarded([&] {
            qpdf_.processInputSource(input_);
            pages_ = QPDFPageDocumentHelper(qpdf_).getAllPages();
        });
    }

    // Runs a step of the library; when the work limit is spent inside it, whatever the library
    // made of that, the read stops.
    template <typename Step>
    void guarded(Step step) {
        try {
            step();
        } catch (const std::exception&) {
            if (exhausted()) throw PictureWorkExceeded("the PDF picture library needed more than its work limit");
            throw;
        }
        if (exhausted()) throw PictureWorkExceeded("the PDF picture library needed more than its work limit");
    }
    bool exhausted() const { return input_->exhausted(); }

    // The page's image objects in listing order. Failing to list them fails the document.
    std::vector<QPDFObjectHandle> images(int page) {
        if (page < 0 || page >= static_cast<int>(pages_.size())) return {};
        std::vector<QPDFObjectHandle> out;
        // Every image XObject counts, stencil masks included, also those inside form XObjects.
        guarded([&] {
            pages_[page].forEachXObject(
                true, [&](QPDFObjectHandle& obj, QPDFObjectHandle&, std::string const&) { out.push_back(obj); },
                [](QPDFObjectHandle obj) {
                    return obj.isStream() && obj.getDict().getKey("/Subtype").isNameAndEquals("/Image");
                });
        });
        return out;
    }

private:
    std::shared_ptr<BudgetedInput> input_;
    QPDF qpdf_;
    std::vector<QPDFPageObjectHelper> pages_;
};

#else

class PdfPictures {
public:
    PdfPictures(const std::string&) {}
    std::vector<int> images(int) { return {}; }
    bool exhausted() const { return false; }
};
Picture decode_image(int, const Limits&) { throw std::runtime_error("built without QPDF"); }

#endif

// The OCR text of the page's pictures (OCR runs only on short pages) and their descriptions.
struct PagePictureText {
    std::string ocr;
    std::string captions;
};

// Runs one step on one picture; an ordinary failure skips that step for that picture alone.
template <typename Step>
void skipping_failures(Step step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

PagePictureText read_page_pictures(PdfPictures& pdf, int page, bool want_ocr, bool want_captions,
                                   const ReadContext& ctx) {
    std::vector<std::string> ocr_texts, captions;
    for (auto& image : pdf.images(page)) {
        std::optional<Picture> picture;
        skipping_failures([&] { picture = decode_image(image, ctx.limits); });
        if (pdf.exhausted()) throw PictureWorkExceeded("the PDF picture library needed more than its work limit");
        if (!picture) continue;  // a picture that cannot be decoded is skipped; the others still count
        if (want_ocr) {
            skipping_failures([&] {
                std::string found = ctx.services.ocr_text(*picture);
                if (!is_blank(found)) ocr_texts.push_back(std::move(found));
            });
        }
        if (want_captions && picture->width >= kMinCaptionSide && picture->height >= kMinCaptionSide) {
            skipping_failures([&] {
                std::string description = ctx.services.caption(*picture);
                if (!is_blank(description)) captions.push_back(std::move(description));
            });
        }
    }
    return {join(ocr_texts, "\n"), join(captions, "\n")};
}

#if VEXO_HAVE_POPPLER_CPP

// The PDF library reports damaged files on stderr by default; readers print nothing. It formats
// each complaint before it hands it to an error callback, and a hostile file raises millions of
// them: formatting was most of a 30-second read. With no callback and the library's quiet flag
// set, a complaint ends before it is formatted. The flag lives in the library's global state,
// which is rebuilt (with the wrapper's callback) whenever the last document closes, so one
// reference to it is held for the life of the process.
const bool kQuietPdf = [] {
#if VEXO_POPPLER_QUIET_SWITCH
    static GlobalParamsIniter keep_global_state(nullptr);
    setErrorCallback(nullptr);
    globalParams->setErrQuiet(true);
#else
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
#endif
    return true;
}();

std::string page_text(const poppler::page& page) {
    const poppler::ustring utf16 = page.text(poppler::rectf(), poppler::page::raw_order_layout);
    std::string text = utf8::from_utf16(utf16.data(), utf16.size());
    // The text layer ends each page with a line end and a form feed; neither is page content.
    if (text.ends_with('\f')) text.pop_back();
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

ReadResult read_pdf_guarded(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) throw std::runtime_error(file.error);
    if (file.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error(too_large_message(file.bytes.size(), std::numeric_limits<int>::max()));
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(file.bytes.data(), static_cast<int>(file.bytes.size())));
    if (!document) throw std::runtime_error("cannot read PDF: the file is damaged or is not a PDF");
    if (document->is_locked()) throw std::runtime_error("File has not been decrypted");

    const bool can_ocr = ctx.flags.has_ocr && ctx.flags.has_pillow;
    const bool can_caption = ctx.flags.has_florence && ctx.flags.has_pillow;
    std::unique_ptr<PdfPictures> pictures;  // opened only when a page needs its pictures
    bool used_ocr = false, used_caption = false;
    std::vector<std::string> blocks;
    std::uint64_t text_bytes = 0;
    const int pages = document->pages();
    progress::part_done(0, pages, "pages", "");  // the host's time budget grows with the pages
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) throw std::runtime_error("cannot read page " + std::to_string(i + 1));
        std::string text = page_text(*page);
        const bool short_page = text::code_point_count(text::strip(text)) < kMinPageTextChars;
        std::vector<std::string> parts;
        if (!short_page) parts.push_back(std::move(text));
        const bool want_ocr = short_page && can_ocr;
        if (want_ocr || can_caption) {
            PagePictureText found;
            try {
                if (!pictures) pictures = std::make_unique<PdfPictures>(file.bytes);
                found = read_page_pictures(*pictures, i, want_ocr, can_caption, ctx);
            } catch (const PictureWorkExceeded&) {
                // As at the read deadline: the pages finished keep their text, the label says where it stopped.
                return {join(blocks, "\n\n"), "pdf_error: stopped at the picture library's work limit after " +
                                                    std::to_string(i) + " of " + std::to_string(pages) + " pages"};
            }
            if (!found.ocr.empty()) {
                parts.push_back(std::move(found.ocr));
                used_ocr = true;
            }
            if (!found.captions.empty()) {
                parts.push_back("[VISUAL]\n" + found.captions);
                used_caption = true;
            }
        }
        if (parts.empty()) {
            progress::part_done(i + 1, pages, "pages", "");
            continue;
        }
        blocks.push_back("[Page " + std::to_string(i + 1) + "]\n" + join(parts, "\n\n"));
        text_bytes += blocks.back().size();
        progress::part_done(i + 1, pages, "pages", (blocks.size() > 1 ? "\n\n" : "") + blocks.back());
        // Compressed content can expand far beyond the file; the text is bounded like the file.
        if (text_bytes > ctx.limits.max_file_bytes)
            throw std::runtime_error("document text larger than " + std::to_string(ctx.limits.max_file_bytes) + " bytes");
    }
    std::string label = "pdf";
    if (used_ocr) label += "+ocr";
    if (used_caption) label += "+visual";
    return {join(blocks, "\n\n"), label};
}

#else

ReadResult read_pdf_guarded(const std::string&, const ReadContext&) {
    throw std::runtime_error("built without poppler-cpp");
}

#endif

}  // namespace

ReadResult read_pdf(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_pypdf) return {"", needs_label("HAS_PYPDF")};
    return labelled_read("pdf", [&] { return read_pdf_guarded(path, ctx); });
}

}  // namespace vexo::readers
