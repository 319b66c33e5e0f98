/*
 * Builds the table of supported suffixes from Flags and the registered needs labels, renders it as
 * a two-part listing, and formats a single read result and the usage text. Each status from
 * supported_formats either starts with "supported" or is a needs text. format_listing sorts the
 * rows by suffix and splits them on that prefix into ready and missing.
 */
#include "readers/format_report.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "readers/extensions.hpp"

namespace vexo::readers {
namespace {

// A flag's "needs: ..." text as its reader reports it; a family not in this build still names
// what it needs.
std::string needs_for(const char* flag, const char* library) {
    // A needs label registered by the family wins. Otherwise the fallback is built from the
    // library name, for example "needs: pypdf".
    std::string label = needs_label(flag);
    return label.empty() ? std::string("needs: ") + library : label;
}

std::string status(bool ready, const char* flag, const char* library) {
    return ready ? "supported" : needs_for(flag, library);
}

std::string ocr_status(const Flags& flags) {
    // The first available engine is picked in the order PaddleOCR, rapidocr, Tesseract. The deskew
    // and captioning notes are appended whichever branch was taken.
    std::string out = flags.has_paddleocr    ? "supported (PaddleOCR)"
                      : flags.has_rapidocr   ? "supported (rapidocr)"
                      : flags.has_tesseract ? "supported (Tesseract)"
                                             : image_needs_label();
    if (flags.has_skimage) out += " + deskew (angled text)";
    if (flags.has_florence) out += " + visual captioning (Florence-2)";
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> supported_formats(const Flags& flags) {
    std::vector<std::pair<std::string, std::string>> out;
    // Text suffixes are listed as supported without any flag check.
    for (auto ext : text_extensions()) out.emplace_back(std::string(ext), "supported");
    out.emplace_back(".pdf", status(flags.has_pypdf, "HAS_PYPDF", "pypdf"));
    out.emplace_back(".docx", status(flags.has_docx, "HAS_DOCX", "python-docx"));
    // "supported (basic)" starts with "supported", so format_listing counts .doc as ready.
    out.emplace_back(".doc", flags.has_olefile ? "supported (basic)" : legacy_word_needs_label());
    out.emplace_back(".xlsx", status(flags.has_openpyxl, "HAS_OPENPYXL", "openpyxl"));
    out.emplace_back(".xls", status(flags.has_xlrd, "HAS_XLRD", "xlrd"));
    out.emplace_back(".pptx", status(flags.has_pptx, "HAS_PPTX", "python-pptx"));
    out.emplace_back(".rtf", status(flags.has_striprtf, "HAS_STRIPRTF", "striprtf"));
    out.emplace_back(".epub", "supported");
    for (const char* ext : {".odt", ".ods", ".odp"}) out.emplace_back(ext, status(flags.has_odf, "HAS_ODF", "odfpy"));
    out.emplace_back(".eml", "supported");
    out.emplace_back(".msg", status(flags.has_olefile, "HAS_OLEFILE", "olefile"));
    out.emplace_back(".mbox", "supported");
    const std::string pictures = ocr_status(flags);
    for (auto ext : image_extensions()) out.emplace_back(std::string(ext), pictures);
    out.emplace_back(".zip", "supported");
    return out;
}

std::string format_listing(std::vector<std::pair<std::string, std::string>> formats) {
    // Code-point order of UTF-8 text is its byte order.
    std::sort(formats.begin(), formats.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ready;
    std::vector<std::pair<std::string, std::string>> missing;
    for (auto& entry : formats) {
        // Only the prefix is tested, so "supported (Tesseract)" and "supported (basic)" both count
        // as ready.
        if (entry.second.starts_with("supported")) ready.push_back(entry.first);
        else missing.push_back(std::move(entry));
    }
    std::string out = "\nReady to search (" + std::to_string(ready.size()) + " formats):\n";
    out += "  " + text::join(ready, "  ") + "\n";
    if (!missing.empty()) {
        out += "\nInstall to unlock (" + std::to_string(missing.size()) + " more):\n";
        for (const auto& [ext, why] : missing) {
            std::string padded = ext;
            // Pads by code points to 8 columns. For example, ".docx" has 5 code points and gets 3
            // spaces, while a suffix of 8 or more gets none.
            const std::size_t width = text::code_point_count(ext);
            if (width < 8) padded.append(8 - width, ' ');
            out += "  " + padded + " -> " + why + "\n";
        }
    }
    return out;
}

// Length is counted in code points, and the preview is the first 500 code points, so
// code_point_substr cuts on code points rather than bytes.
std::string reading_report(const ReadResult& result) {
    return "Format: " + result.format_name + "\nLength: " +
           std::to_string(text::code_point_count(result.text)) + " chars\nPreview: " +
           text::code_point_substr(result.text, 0, 500) + "\n";
}

std::string script_usage() {
    return "VEXO Universal Document Reader\n"
           "  python -m vexo_retrieval.readers --formats      Show supported formats\n"
           "  python -m vexo_retrieval.readers <file>         Test reading a file\n";
}

}  // namespace vexo::readers
