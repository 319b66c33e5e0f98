// The readers: one file in, its text and a label out, whatever the file holds and however hostile.
//
// Dispatch. `read_file` (bindings/_readers_native.cpp) takes the lower-cased suffix to `_READERS`,
// whose entries the family sources register themselves (extensions.hpp: one `<family>.cpp` per
// format family, its reader, suffixes and capability flag); HTML and the other plain-text suffixes
// go to `read_text` (an HTML file decoded by what it declares) and `strip_html` (plain_text.hpp),
// in the calling process. Before any reader
// starts, a regular file over the size limit is refused from its size (file_bytes.hpp); the
// flags, limits and picture services come from the public module at every call (this header), so
// a caller can rebind them.
//
// Workers. A registered reader runs in a read worker (read_worker.hpp): a long-lived pool worker
// (worker_pool.hpp) when the module's state can be sent to one, else a worker forked for the read.
// The worker is killed past the read deadline (which grows with the pages and bytes it reports,
// read_progress.hpp) or past the memory limit, and the file then gets its reader's error label
// with the text of the parts reported so far; a reader of parts that stand alone (the mailbox) is
// run again past the part its worker died in (resumed_read.hpp).
//
// Budgets: what a file may cost follows its size, never what it claims. The file itself at most
// `max_file_bytes` (512 MiB); the text a reader writes at most `text_budget_bytes`; what a package
// inflates or a PDF library reads at most `work_budget_bytes`; a picture's pixels at most
// `picture_pixel_budget`; zip members under a size, total and ratio cap (zip_package.hpp); XML and
// loaded values under a depth cap (xml_events.hpp, flatten.hpp); a charset name is no longer than
// any charset name (charset.hpp); HTML patterns keep no frame per repetition (html_tokenizer.hpp).
//
// Labels (ReadResult::format_name). Success: a word of the format ("pdf", "csv") or the suffix as
// written, with "+" additions ("pdf+ocr+visual") and, when something was left out or read another
// way, a note after "; " ("zip; left out: 2 members over the ratio cap", "eml; unknown charset
// x-mac-unknown read as UTF-8"). A status label comes with empty text: "needs: <what to install>";
// "<kind>_error: <why>" from `labelled_read` for a failure the reader caught, keeping the text read
// only when a read was cut at a deadline or work limit; "read_error: the file is larger than
// 512 MiB" from every reader alike; "csv_empty", "epub_empty", "msg_empty", "ocr_no_text";
// "unsupported". Invariants: a reader returns a label rather than raising for a damaged or hostile
// file; a label is at most kMaxLabelBytes, whatever the file declares; a charset name a file
// declares is shown as printable ASCII only.
//
// Text. One decoding decision serves plain text, HTML, tables and mail bodies, on the file road
// and the page road alike (decode_text, charset.hpp): a byte-order mark, UTF-32 before UTF-16
// before UTF-8, which settles the encoding; then the charset the format declares (an HTML meta or
// XML declaration, a mail part's charset, a served page's header), its label resolved by the
// WHATWG label table (a Latin-1 label read as windows-1252) and an ASCII one as none; then UTF-16
// told by the balance of its NULs; then UTF-8, a stray ill-formed byte among far more
// well-formed characters one U+FFFD; then windows-1252, its five undefined bytes as Latin-1, so
// no byte is lost. An .html file and the same page served over
// HTTP are decoded to the same characters (the page road keeps fewer of its elements' words). Anything still not UTF-8 is repaired as the host's codec repairs it
// before it becomes a host string.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::readers {

struct ReadResult {
    std::string text;
    std::string format_name;
};

// What starts a label's note of what a read left out ("zip; left out: 2 members over the ratio
// cap"): the ingest tells the user of every file whose label holds one, always the label's last note.
inline constexpr std::string_view kLeftOutNote = "; left out: ";

// The longest label, in bytes, that a read hands on: a label quotes what the file declares (a
// charset name, a part's name, a library's message), and a file can declare a megabyte of it,
// which the ingest would print to the terminal.
constexpr std::size_t kMaxLabelBytes = 500;

// The label cut to kMaxLabelBytes, ending in "..." when cut, never inside a UTF-8 sequence.
inline std::string bounded_label(std::string label) {
    if (label.size() <= kMaxLabelBytes) return label;
    constexpr std::string_view kCut = "...";
    std::size_t keep = kMaxLabelBytes - kCut.size();
    while (keep > 0 && (static_cast<unsigned char>(label[keep]) & 0xC0) == 0x80) --keep;
    label.resize(keep);
    label += kCut;
    return label;
}

// Availability of each capability, in the order the module publishes them.
struct Flags {
    bool has_pypdf = false;
    bool has_docx = false;
    bool has_openpyxl = false;
    bool has_pptx = false;
    bool has_striprtf = false;
    bool has_odf = false;
    bool has_rapidocr = false;
    bool has_pillow = false;
    bool has_yaml = false;
    bool has_xlrd = false;
    bool has_olefile = false;
    bool has_tesseract = false;
    bool has_paddleocr = false;
    bool has_florence = false;
    bool has_skimage = false;
    bool has_ocr = false;
};

// Bounds that keep an untrusted file from exhausting memory or the stack.
struct Limits {
    std::uint64_t max_file_bytes = 512ULL << 20;
    std::uint64_t zip_max_member_bytes = 256ULL << 20;
    std::uint64_t zip_max_total_bytes = 1ULL << 30;
    std::uint64_t zip_max_ratio = 200;
    std::uint64_t xml_max_depth = 512;
    std::uint64_t max_image_pixels = 100'000'000;
};

// The text a reader may write for a file of `input_bytes`: generous for real documents, bounded
// for documents that repeat shared nodes, merged cells, spans or parts, so that memory follows
// the file rather than what it claims.
inline std::uint64_t text_budget_bytes(std::uint64_t input_bytes, const Limits& limits) {
    const std::uint64_t generous = 64 * input_bytes + (16ULL << 20);
    return std::min(generous, std::max<std::uint64_t>(limits.max_file_bytes, 16ULL << 20));
}

// The pixels a picture file may decode to before OCR and captioning, by what reading it costs, so
// that a picture stays within 1 s and 256 MB per MB of file (a file under 1 MB counting as 1 MB),
// never past the limit. A grey picture (1-bit or grey) stays one byte a pixel from decoding through
// OCR and the region pass and costs about 4 bytes a pixel at its peak: 40 million pixels per MB,
// so that an A4 page scanned at 600 dpi (35 million) or an A3 page at 300 dpi (17.4 million) is
// read as a 1-bit or grey PNG or TIFF of any size, and a blank 9990 x 9990 page of a few KB is not.
// A colour picture costs 10 to 14 bytes a pixel: 10 million per MB, so that an A4 page scanned at
// 300 dpi (8.7 million), a 4K screen and a phone's 12-million-pixel photo (a JPEG of 2 MB and
// more) are read.
constexpr std::uint64_t kPicturePixelsPerMegabyte = 10'000'000;
constexpr std::uint64_t kGreyPicturePixelsPerMegabyte = 40'000'000;

inline std::uint64_t picture_pixel_budget(std::uint64_t file_bytes, bool grey, const Limits& limits) {
    const std::uint64_t megabyte = 1ULL << 20;
    const std::uint64_t per_megabyte = grey ? kGreyPicturePixelsPerMegabyte : kPicturePixelsPerMegabyte;
    return std::min(limits.max_image_pixels, per_megabyte * std::max(file_bytes, megabyte) / megabyte);
}

// The text a reader has written, against its bound (text_budget_bytes): padding and separators
// are charged too. Past the bound the read fails with "<what> text larger than N bytes".
class TextBudget {
public:
    TextBudget(std::uint64_t limit, std::string_view what) : limit_(limit), left_(limit), what_(what) {}
    // Charges `bytes` `times` over, all or nothing, so that a repeat of billions is refused
    // before anything is built.
    void charge(std::uint64_t bytes, std::uint64_t times = 1) {
        if (times > 0 && bytes > left_ / times)
            throw std::runtime_error(what_ + " text larger than " + std::to_string(limit_) + " bytes");
        left_ -= bytes * times;
    }

private:
    std::uint64_t limit_, left_;
    std::string what_;
};

// The work a file may cost a library or parser that walks what it inflates or decodes: its size
// 32 times over plus 16 MB, in bytes. A sound file costs about its size (its compressed content a
// few times over); a hostile one that inflates or loops far past that stops at about a second a
// megabyte.
inline std::uint64_t work_budget_bytes(std::uint64_t input_bytes) { return 32 * input_bytes + (16ULL << 20); }

// One picture handed to the OCR and captioning services: its encoded bytes and size in pixels.
struct Picture {
    std::string data;
    std::string format;  // "png", "jpeg", ... as the decoder recognised it
    int width = 0;
    int height = 0;
};

// The OCR and captioning services. Each may throw std::exception for an ordinary failure
// (readers skip that picture) or ServiceInterrupted, which ends the read.
struct Services {
    std::function<std::string(const Picture&)> ocr_text;
    std::function<std::string(const Picture&)> caption;
    // The same services on a picture file, handed its path: OCR gives (text, engine label).
    std::function<ReadResult(const std::string& path)> ocr_file;
    std::function<std::string(const std::string& path)> caption_file;
};

// Thrown by a service when the host asked to stop (an interrupt), never caught by a reader.
struct ServiceInterrupted {};

struct ReadContext {
    Flags flags;
    Limits limits;
    Services services;
    std::uint64_t skip_parts = 0;  // a read run again after its worker died: the parts it passes over
};

using ReaderFunction = ReadResult (*)(const std::string& path, const ReadContext& ctx);

}  // namespace vexo::readers
