// Picture files: the OCR text first, then the captioning model's description under "[VISUAL]".
// The reader opens nothing itself; each service reads the file from its path. When the OCR's
// region pass stopped at its work limit, the text read keeps its place and the label says so. A
// picture that would decode to more pixels than its file's budget is refused with its label.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "ocr/passes.hpp"
#include "readers/context.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/format_report.hpp"
#include "readers/picture_header.hpp"

namespace vexo::readers {

ReadResult read_image(const std::string& path, const ReadContext& ctx);

namespace {

using text::join;

const Registration kReader{
    ReaderEntry{"read_image", {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp", ".gif", ".webp"}, &read_image}};

bool is_blank(std::string_view s) { return text::strip(s).empty(); }

// A service that fails counts as having found nothing; an interrupt still ends the read.
template <typename Call>
auto or_nothing(const Call& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception&) {
        return {};
    }
}

std::string work_stop_label(const ocr::WorkStop& stop) {
    return "image_error: stopped at the OCR work limit after " + std::to_string(stop.done) + " of " +
           std::to_string(stop.total) + " text regions";
}

// A picture over the size limit is refused as every file is, and one whose header promises more
// pixels than its file may decode to before any decoder allocates them. A file that cannot be read
// or whose header is not known here is left to the services, which answer for it as before.
std::optional<std::string> refused_by_size(const std::string& path, const Limits& limits) {
    const FileBytes file = read_file_bytes(path, limits.max_file_bytes);
    if (file.over_limit) return too_large_label(limits.max_file_bytes);
    if (!file.ok) return std::nullopt;
    const auto header = read_picture_header(file.bytes);
    if (!header) return std::nullopt;
    auto over = over_pixel_budget(*header, file.bytes.size(), limits);
    if (!over) return std::nullopt;
    return "image_error: picture too large to read (" + *over + ")";
}

}  // namespace

std::string image_needs_label() {
    return "needs: the OCR option getvexo[ocr] (pytesseract + the Tesseract program; this build: install "
           "libtesseract-dev and tesseract-ocr-eng, then re-run scripts/setup.sh)";
}

ReadResult read_image(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_ocr && !ctx.flags.has_florence) return {"", image_needs_label()};
    if (auto refused = refused_by_size(path, ctx.limits)) return {"", std::move(*refused)};
    std::vector<std::string> parts, labels;
    std::optional<ocr::WorkStop> stop;
    if (ctx.flags.has_ocr) {
        ocr::take_work_stop();  // a stop noted for an earlier picture on this thread
        ReadResult ocr = or_nothing([&] { return ctx.services.ocr_file(path); });
        stop = ocr::take_work_stop();
        if (!is_blank(ocr.text)) {
            parts.push_back(std::move(ocr.text));
            labels.push_back(std::move(ocr.format_name));
        }
    }
    if (ctx.flags.has_florence) {
        std::string description = or_nothing([&] { return ctx.services.caption_file(path); });
        if (!is_blank(description)) {
            parts.push_back("[VISUAL]\n" + description);
            labels.push_back("visual");
        }
    }
    if (stop) return {join(parts, "\n\n"), work_stop_label(*stop)};
    if (parts.empty()) return {"", "ocr_no_text"};
    return {join(parts, "\n\n"), join(labels, "+")};
}

}  // namespace vexo::readers
