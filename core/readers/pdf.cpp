// PDF files: each page's text layer, OCR of the embedded pictures of pages with almost no text,
// and descriptions of embedded pictures, in "[Page N]" blocks.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/picture_header.hpp"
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
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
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

// A PDF library ran past the work a file of its size may cost: the pages read so far keep their
// text and the read stops with a label.
struct PdfWorkExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void picture_work_spent() {
    throw PdfWorkExceeded("the PDF picture library needed more than its work limit");
}

// The work a file may cost a library (work_budget_bytes), in bytes read, a seek, a read call or
// ten content operators costing like 64 bytes.
constexpr std::uint64_t kStepCost = 64;

std::string stopped_label(int done, int pages) {
    return "pdf_error: stopped at the PDF library's work limit after " + std::to_string(done) + " of " +
           std::to_string(pages) + " pages";
}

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

// Refuses a picture that would decode to more pixels than the file may have (the picture files' rule,
// the PDF's size standing for the file's), before any of its data is decoded.
void check_pixel_budget(const PictureHeader& header, std::uint64_t file_bytes, const Limits& limits) {
    if (auto over = over_pixel_budget(header, file_bytes, limits))
        throw std::runtime_error("too large to read: " + *over);
}

Picture encoded_picture(QPDFObjectHandle image, std::uint64_t file_bytes, const Limits& limits) {
    auto raw = image.getRawStreamData();
    std::string bytes(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    const auto header = read_picture_header(bytes);
    if (!header) throw std::runtime_error("cannot identify image file");
    check_pixel_budget(*header, file_bytes, limits);
    return picture_from_encoded(std::move(bytes));
}

// One embedded picture as the services receive it: JPEG and JPEG 2000 as stored, anything else
// decoded to samples and encoded as PNG. Throws std::runtime_error saying why a picture is left out.
Picture decode_image(QPDFObjectHandle image, std::uint64_t file_bytes, const Limits& limits) {
    QPDFObjectHandle dict = image.getDict();
    int filters = 0;
    const std::string filter = last_filter(dict, &filters);
    if (filters == 1 && (filter == "/DCTDecode" || filter == "/JPXDecode")) return encoded_picture(image, file_bytes, limits);
    RawImage raw;
    raw.width = integer_key(dict, "/Width", 0);
    raw.height = integer_key(dict, "/Height", 0);
    if (raw.width <= 0 || raw.height <= 0) throw std::runtime_error("image without a size");
    QPDFObjectHandle mask = dict.getKey("/ImageMask");
    if (mask.isBool() && mask.getBoolValue()) {
        raw.components = 1;
        raw.bits_per_component = 1;
    } else {
        raw.bits_per_component = integer_key(dict, "/BitsPerComponent", 8);
        describe_colour(dict.getKey("/ColorSpace"), raw);
    }
    const bool grey = is_grey(raw);
    check_pixel_budget({"raw", raw.width, raw.height, std::uint64_t(raw.width) * std::uint64_t(raw.height), grey},
                       file_bytes, limits);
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
    explicit BudgetedInput(const std::string& bytes)
        : BufferInputSource("document", bytes), budget_(work_budget_bytes(bytes.size())) {}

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

private:
    void charge(std::uint64_t bytes) {
        spent_ += bytes;
        if (exhausted()) picture_work_spent();
    }
    std::uint64_t budget_, spent_ = 0;
};

// The embedded pictures of each page, opened from the same bytes as the text layer.
class PdfPictures {
public:
    PdfPictures(const std::string& bytes) : input_(std::make_shared<BudgetedInput>(bytes)), file_bytes_(bytes.size()) {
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
            if (exhausted()) picture_work_spent();
            throw;
        }
        if (exhausted()) picture_work_spent();
    }
    bool exhausted() const { return input_->exhausted(); }

    std::uint64_t file_bytes() const { return file_bytes_; }
    static std::pair<int, int> key(QPDFObjectHandle& image) {
        const QPDFObjGen id = image.getObjGen();
        return {id.getObj(), id.getGen()};
    }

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
    std::uint64_t file_bytes_;
    QPDF qpdf_;
    std::vector<QPDFPageObjectHelper> pages_;
};

#else

class PdfPictures {
public:
    PdfPictures(const std::string&) {}
    std::vector<int> images(int) { return {}; }
    bool exhausted() const { return false; }
    std::uint64_t file_bytes() const { return 0; }
    static std::pair<int, int> key(int image) { return {image, 0}; }
};
Picture decode_image(int, std::uint64_t, const Limits&) { throw std::runtime_error("built without QPDF"); }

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

// What the services made of one picture object. A picture drawn on many pages is decoded once for
// each service it needs and read once: a 16 KB file can draw one large picture on every page.
struct PictureReading {
    std::optional<std::string> ocr, caption;
    bool left_out = false;
};

// The file's pictures read so far, by object, and those left out, named for the label: a picture
// that was not read (over its pixel budget, its data cut short or not decodable) is said, not
// silently dropped.
class PictureReadings {
public:
    PictureReading& of(std::pair<int, int> key) { return readings_[key]; }
    void leave_out(PictureReading& reading, int page, std::size_t position, const std::string& why) {
        reading.left_out = true;
        if (named_.size() < kNamed)
            named_.push_back("picture " + std::to_string(position + 1) + " on page " + std::to_string(page + 1) + " (" +
                             why + ")");
        ++left_out_;
    }
    // "" when every picture was read, else "; left out: " and the first few named.
    std::string label_note() const {
        if (left_out_ == 0) return {};
        std::string note = std::string(kLeftOutNote) + join(named_, "; ");
        const std::size_t more = left_out_ - named_.size();
        if (more > 0) note += "; and " + std::to_string(more) + (more == 1 ? " more picture" : " more pictures");
        return note;
    }

private:
    static constexpr std::size_t kNamed = 3;
    std::map<std::pair<int, int>, PictureReading> readings_;
    std::vector<std::string> named_;
    std::size_t left_out_ = 0;
};

// Reads what this page wants of one picture that the file has not read yet.
template <typename Image>
void read_picture(PdfPictures& pdf, Image& image, PictureReading& reading, bool want_ocr, bool want_caption,
                  const ReadContext& ctx) {
    Picture picture = decode_image(image, pdf.file_bytes(), ctx.limits);
    if (want_ocr && !reading.ocr) {
        reading.ocr = "";
        skipping_failures([&] { reading.ocr = ctx.services.ocr_text(picture); });
    }
    if (want_caption && !reading.caption) {
        reading.caption = "";
        if (picture.width >= kMinCaptionSide && picture.height >= kMinCaptionSide)
            skipping_failures([&] { reading.caption = ctx.services.caption(picture); });
    }
}

PagePictureText read_page_pictures(PdfPictures& pdf, PictureReadings& readings, int page, bool want_ocr,
                                   bool want_captions, const ReadContext& ctx) {
    std::vector<std::string> ocr_texts, captions;
    auto images = pdf.images(page);
    for (std::size_t k = 0; k < images.size(); ++k) {
        PictureReading& reading = readings.of(PdfPictures::key(images[k]));
        if (reading.left_out) continue;
        if ((want_ocr && !reading.ocr) || (want_captions && !reading.caption)) {
            try {
                read_picture(pdf, images[k], reading, want_ocr, want_captions, ctx);
            } catch (const std::bad_alloc&) {
                readings.leave_out(reading, page, k, "out of memory");
                continue;
            } catch (const std::exception& error) {
                if (pdf.exhausted()) picture_work_spent();
                readings.leave_out(reading, page, k, error.what());  // the others still count
                continue;
            }
            if (pdf.exhausted()) picture_work_spent();
        }
        if (want_ocr && !is_blank(*reading.ocr)) ocr_texts.push_back(*reading.ocr);
        if (want_captions && !is_blank(*reading.caption)) captions.push_back(*reading.caption);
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

// The text layer ends each page with a line end and a form feed; neither is page content.
void drop_page_end(std::string& text) {
    if (text.ends_with('\f')) text.pop_back();
    if (text.ends_with('\n')) text.pop_back();
}

#if VEXO_POPPLER_QUIET_SWITCH

// What the text library may read and run for one file (see work_budget_bytes). Once spent, the file
// reads as ended and page output is cut short: the library winds down by its own paths, which
// an exception thrown through it would not.
struct TextWork {
    std::uint64_t left;
    bool take(std::uint64_t n) {
        if (n > left) {
            left = 0;
            return false;
        }
        left -= n;
        return true;
    }
    bool spent() const { return left == 0; }
    // Called by the library every ten content operators; true stops the page.
    static bool abort_check(void* work) { return !static_cast<TextWork*>(work)->take(kStepCost); }
};

// The file's bytes as the text library reads them, every byte and seek charged. Rebuilding a
// damaged file's cross-references cost that library up to minutes on a 128 KB file.
class BudgetedStream : public BaseStream {
public:
    BudgetedStream(const char* buffer, Goffset start, Goffset length, Object&& dict, std::shared_ptr<TextWork> work)
        : BaseStream(std::move(dict), length), buffer_(buffer), start_(start), at_(buffer + start),
          end_(buffer + start + length), work_(std::move(work)) {}

    BaseStream* copy() override { return new BudgetedStream(buffer_, start_, length, dict.copy(), work_); }
    Stream* makeSubStream(Goffset start, bool limited, Goffset length_wanted, Object&& dict) override {
        const Goffset reach = start_ + length - start;
        const Goffset sub_length = !limited || start + length_wanted > start_ + length ? reach : length_wanted;
        return new BudgetedStream(buffer_, start, sub_length, std::move(dict), work_);
    }
    StreamKind getKind() const override { return strWeird; }
    void reset() override { at_ = buffer_ + start_; }
    void close() override {}
    int getChar() override { return at_ < end_ && work_->take(1) ? (*at_++ & 0xff) : EOF; }
    int lookChar() override { return at_ < end_ && !work_->spent() ? (*at_ & 0xff) : EOF; }
    Goffset getPos() override { return at_ - buffer_; }
    void setPos(Goffset pos, int dir = 0) override {
        work_->take(kStepCost);
        Goffset i = dir >= 0 ? pos : start_ + length - pos;
        i = std::clamp<Goffset>(i, start_, start_ + length);
        at_ = buffer_ + i;
    }
    Goffset getStart() override { return start_; }
    void moveStart(Goffset delta) override {
        start_ += delta;
        length -= delta;
        at_ = buffer_ + start_;
    }
    int getUnfilteredChar() override { return getChar(); }
    void unfilteredReset() override { reset(); }

private:
    bool hasGetChars() override { return true; }
    int getChars(int count, unsigned char* out) override {
        if (count <= 0 || at_ >= end_ || work_->spent()) return 0;
        const int n = static_cast<int>(std::min<Goffset>(count, end_ - at_));
        if (!work_->take(static_cast<std::uint64_t>(n))) return 0;
        std::memcpy(out, at_, static_cast<std::size_t>(n));
        at_ += n;
        return n;
    }

    const char* buffer_;
    Goffset start_;
    const char* at_;
    const char* end_;
    std::shared_ptr<TextWork> work_;
};

// The document's text layer, page by page, through the library itself rather than its C++
// wrapper, which gives no way to bound its work; the text is the wrapper's raw-order text.
class TextLayer {
public:
    explicit TextLayer(const std::string& bytes) : work_(std::make_shared<TextWork>(TextWork{work_budget_bytes(bytes.size())})) {
        const std::optional<GooString> no_password{GooString("")};
        document_ = std::make_unique<PDFDoc>(
            new BudgetedStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull), work_), no_password,
            no_password);
        if (work_->spent()) throw PdfWorkExceeded("pdf_error: stopped at the PDF library's work limit while opening the file");
        if (!document_->isOk() && document_->getErrorCode() != errEncrypted)
            throw std::runtime_error("cannot read PDF: the file is damaged or is not a PDF");
        locked_ = document_->getErrorCode() == errEncrypted;
    }

    bool locked() const { return locked_; }
    int pages() { return document_->getNumPages(); }
    bool spent() const { return work_->spent(); }

    std::string page_text(int index) {
        if (!document_->getPage(index + 1)) throw std::runtime_error("cannot read page " + std::to_string(index + 1));
        GooString out;
        TextOutputDev device(&append, &out, false, 0, true, false);
        if (device.isOk())
            document_->displayPage(&device, index + 1, 72, 72, 0, false, true, false, &TextWork::abort_check, work_.get());
        std::string text(out.c_str());  // the wrapper's text ends at a NUL
        drop_page_end(text);
        return text;
    }

private:
    static void append(void* out, const char* text, int length) { static_cast<GooString*>(out)->append(text, length); }

    std::shared_ptr<TextWork> work_;
    std::unique_ptr<PDFDoc> document_;
    bool locked_ = false;
};

#else

// Without the library's own headers its C++ wrapper reads the text, without a work limit.
class TextLayer {
public:
    explicit TextLayer(const std::string& bytes)
        : document_(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()))) {
        if (!document_) throw std::runtime_error("cannot read PDF: the file is damaged or is not a PDF");
    }

    bool locked() const { return document_->is_locked(); }
    int pages() { return document_->pages(); }
    bool spent() const { return false; }

    std::string page_text(int index) {
        std::unique_ptr<poppler::page> page(document_->create_page(index));
        if (!page) throw std::runtime_error("cannot read page " + std::to_string(index + 1));
        const poppler::ustring utf16 = page->text(poppler::rectf(), poppler::page::raw_order_layout);
        std::string text = utf8::from_utf16(utf16.data(), utf16.size());
        drop_page_end(text);
        return text;
    }

private:
    std::unique_ptr<poppler::document> document_;
};

#endif

ReadResult read_pdf_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))  // the PDF library counts in int
        throw std::runtime_error("file too large for the PDF library (" + std::to_string(bytes.size()) + " bytes)");
    std::optional<TextLayer> document;
    try {
        document.emplace(bytes);
    } catch (const PdfWorkExceeded& stop) {
        return {"", stop.what()};
    }
    if (document->locked()) throw std::runtime_error("File has not been decrypted");

    const bool can_ocr = ctx.flags.has_ocr && ctx.flags.has_pillow;
    const bool can_caption = ctx.flags.has_florence && ctx.flags.has_pillow;
    std::unique_ptr<PdfPictures> pictures;  // opened only when a page needs its pictures
    PictureReadings readings;
    bool used_ocr = false, used_caption = false;
    std::vector<std::string> blocks;
    std::uint64_t text_bytes = 0;
    const int pages = document->pages();
    progress::part_done(0, pages, "pages", "");  // the host's time budget grows with the pages
    for (int i = 0; i < pages; ++i) {
        std::string text = document->page_text(i);
        if (document->spent()) return {join(blocks, "\n\n"), stopped_label(i, pages)};
        const bool short_page = text::code_point_count(text::strip(text)) < kMinPageTextChars;
        std::vector<std::string> parts;
        if (!short_page) parts.push_back(std::move(text));
        const bool want_ocr = short_page && can_ocr;
        if (want_ocr || can_caption) {
            PagePictureText found;
            try {
                if (!pictures) pictures = std::make_unique<PdfPictures>(bytes);
                found = read_page_pictures(*pictures, readings, i, want_ocr, can_caption, ctx);
            } catch (const PdfWorkExceeded&) {
                // As at the read deadline: the pages finished keep their text, the label says where it stopped.
                return {join(blocks, "\n\n"), stopped_label(i, pages)};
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
    return {join(blocks, "\n\n"), label + readings.label_note()};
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
