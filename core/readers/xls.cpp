// Legacy Excel workbooks (.xls, BIFF) over libfreexl: one "[Sheet: name]" block per sheet, every
// row as wide as the sheet. Values are written as the legacy library the format is known by
// gives them: every number as a float (3 is 3.0) and dates as their serial day numbers.
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"

#if VEXO_HAVE_FREEXL
#include <freexl.h>
#endif

#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <stdexcept>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

ReadResult read_xls(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_XLRD", VEXO_HAVE_FREEXL,
    "needs: xlrd (this build lacks the legacy Excel reader: install libfreexl-dev, then re-run scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_xls", {".xls"}, &read_xls}};

#if VEXO_HAVE_FREEXL

struct XlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string freexl_message(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "No such file or directory";
        case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE: return "Unsupported format, or corrupt file: not an Excel workbook";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "Can't find workbook in OLE2 compound document";
        case FREEXL_UNSUPPORTED_CHARSET: return "unsupported character set";
        case FREEXL_CRAFTED_FILE: return "the workbook is damaged or crafted";
        default: return "corrupt workbook (error " + std::to_string(code) + ")";
    }
}

struct Workbook {
    const void* handle = nullptr;
    ~Workbook() {
        if (handle) freexl_close(handle);
    }
};

void check(int rc) {
    if (rc != FREEXL_OK) throw XlsError(freexl_message(rc));
}

// The serial day number of a date the library decoded to text ("YYYY-MM-DD", "HH:MM:SS" or both).
double serial_from_text(std::string_view written, bool epoch_1904) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    double serial = 0;
    const std::string copy(written);
    if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3) {
        const std::int64_t day = days_from_civil(y, mo, d);
        const std::int64_t epoch = epoch_1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
        serial = static_cast<double>(day - epoch);
        // The 1900 system counts a 29 February 1900 that never was: earlier days sit one lower.
        if (!epoch_1904 && day < days_from_civil(1900, 3, 1)) serial -= 1;
    } else if (std::sscanf(copy.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) {
        return 0;
    }
    return serial + (h * 3600 + mi * 60 + s) / 86400.0;
}

std::string cell_text(const FreeXL_CellValue& cell, bool epoch_1904) {
    switch (cell.type) {
        case FREEXL_CELL_INT: return float_text(static_cast<double>(cell.value.int_value));
        case FREEXL_CELL_DOUBLE: return float_text(cell.value.double_value);
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT: return cell.value.text_value ? utf8::repaired(cell.value.text_value) : "";
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            return float_text(cell.value.text_value ? serial_from_text(cell.value.text_value, epoch_1904) : 0.0);
        default: return "";
    }
}

ReadResult read_xls_guarded(const std::string& path, const ReadContext& ctx) {
    // The library opens the file itself; missing files and the size cap are reported first, in
    // the host's words.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {"", "xls_error: " + errno_message(errno, path)};
    if (S_ISDIR(status.st_mode)) return {"", "xls_error: " + errno_message(EISDIR, path)};
    if (static_cast<std::uint64_t>(status.st_size) > ctx.limits.max_file_bytes)
        return {"", "xls_error: " + too_large_message(status.st_size, ctx.limits.max_file_bytes)};
    Workbook book;
    check(freexl_open(path.c_str(), &book.handle));
    unsigned int info = 0;
    check(freexl_get_info(book.handle, FREEXL_BIFF_PASSWORD, &info));
    if (info == FREEXL_BIFF_OBFUSCATED) throw XlsError("Workbook is encrypted");
    check(freexl_get_info(book.handle, FREEXL_BIFF_DATEMODE, &info));
    const bool epoch_1904 = info == FREEXL_BIFF_DATEMODE_1904;
    unsigned int sheets = 0;
    check(freexl_get_info(book.handle, FREEXL_BIFF_SHEET_COUNT, &sheets));
    std::vector<std::string> blocks;
    for (unsigned short index = 0; index < sheets; ++index) {
        const char* name = nullptr;
        check(freexl_get_worksheet_name(book.handle, index, &name));
        check(freexl_select_active_worksheet(book.handle, index));
        unsigned int rows = 0;
        unsigned short columns = 0;
        check(freexl_worksheet_dimensions(book.handle, &rows, &columns));
        std::string block;
        std::vector<std::string> cells(columns);
        for (unsigned int r = 0; r < rows; ++r) {
            bool blank = true;
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue value;
                check(freexl_get_cell_value(book.handle, r, c, &value));
                cells[c] = cell_text(value, epoch_1904);
                if (blank && !text::strip(cells[c]).empty()) blank = false;
            }
            if (blank) continue;
            block.push_back('\n');
            for (unsigned short c = 0; c < columns; ++c) {
                if (c) block += " | ";
                block += cells[c];
            }
        }
        if (block.empty()) continue;
        blocks.push_back("[Sheet: " + (name ? utf8::repaired(name) : std::string()) + "]" + block);
    }
    return {text::join(blocks, "\n\n"), "xls"};
}

#endif

}  // namespace

ReadResult read_xls(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_xlrd) return {"", needs_label("HAS_XLRD")};
#if VEXO_HAVE_FREEXL
    return labelled_read("xls", [&] { return read_xls_guarded(path, ctx); });
#else
    return {"", needs_label("HAS_XLRD")};
#endif
}

}  // namespace vexo::readers
