// Legacy Excel workbooks (.xls, BIFF5 to BIFF8): one "[Sheet: name]" block per worksheet, every
// row as wide as the sheet's widest row of cells. Values are written as the legacy library the
// format is known by gives them: every number as a float (3 is 3.0), dates as their serial day
// numbers, truth values as 1 and 0, error cells as their error codes.
//
// The BIFF records are read by our own reader over our compound-file reader: the C library used
// before overflowed buffers and crashed on damaged files. Every read here is bounds-checked, the
// walk over records is linear, and the text is bounded by the size of the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/compound_file.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

ReadResult read_xls(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{"HAS_XLRD", true, "needs: xlrd"};
const Registration kReader{ReaderEntry{"read_xls", {".xls"}, &read_xls}};

struct XlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Record types (BIFF5 to BIFF8).
enum : std::uint16_t {
    kBof = 0x0809,
    kEof = 0x000A,
    kContinue = 0x003C,
    kCodepage = 0x0042,
    kFilepass = 0x002F,
    kBoundsheet = 0x0085,
    kSst = 0x00FC,
    kLabelSst = 0x00FD,
    kLabel = 0x0204,
    kRString = 0x00D6,
    kNumber = 0x0203,
    kRk = 0x027E,
    kMulRk = 0x00BD,
    kBoolErr = 0x0205,
    kFormula = 0x0006,
    kString = 0x0207,
    kArray = 0x0221,
    kShrFmla = 0x04BC,
    kTableOp = 0x0236,
};

constexpr std::uint16_t kBiff8 = 0x0600, kBiff5 = 0x0500;
constexpr int kMaxColumns = 256;  // BIFF8 sheets end at column IV
constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// One record with the data of the CONTINUE records that follow it; `breaks` are the offsets in
// `data` where each continuation begins (a string split there starts again with a flag byte).
struct Record {
    std::uint16_t type = 0;
    std::string data;
    std::vector<std::size_t> breaks;
};

// Reads the records of a workbook stream in order from any offset.
class Records {
public:
    explicit Records(std::string_view stream, std::size_t at = 0) : stream_(stream), at_(at) {}

    bool next(Record& record) {
        if (at_ + 4 > stream_.size()) return false;
        record.type = u16(at_);
        record.data.assign(body(at_));
        record.breaks.clear();
        at_ += 4 + record.data.size();
        while (at_ + 4 <= stream_.size() && u16(at_) == kContinue) {
            record.breaks.push_back(record.data.size());
            const std::string_view more = body(at_);
            record.data.append(more);
            at_ += 4 + more.size();
        }
        return true;
    }

private:
    std::uint16_t u16(std::size_t at) const {
        return static_cast<unsigned char>(stream_[at]) | (static_cast<unsigned char>(stream_[at + 1]) << 8);
    }
    std::string_view body(std::size_t at) const {
        const std::size_t length = u16(at + 2);
        if (at + 4 + length > stream_.size()) throw XlsError("workbook stream cut short inside a record");
        return stream_.substr(at + 4, length);
    }

    std::string_view stream_;
    std::size_t at_;
};

// Bounds-checked reads from one record's data.
class Reader {
public:
    explicit Reader(const Record& record, std::size_t at = 0) : record_(record), at_(at) {}

    std::uint8_t u8() { return static_cast<unsigned char>(take(1)[0]); }
    std::uint16_t u16() {
        const std::string_view b = take(2);
        return static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8);
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }
    double f64() {
        const std::uint64_t low = u32();
        const std::uint64_t bits = low | (static_cast<std::uint64_t>(u32()) << 32);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    void skip(std::size_t count) { take(count); }
    std::size_t left() const { return record_.data.size() - at_; }

    // `count` characters, one byte (Latin-1) or two (UTF-16) each as `wide` says; where the
    // characters run on into a continuation, that continuation's first byte says it anew.
    std::string characters(std::size_t count, bool wide) {
        std::vector<unsigned short> units;
        while (count > 0) {
            const std::size_t end = segment_end();
            const std::size_t width = wide ? 2 : 1;
            const std::size_t here = std::min(count, (end - at_) / width);
            const std::string_view bytes = take(here * width);
            for (std::size_t i = 0; i < here; ++i) {
                const auto low = static_cast<unsigned char>(bytes[i * width]);
                units.push_back(wide ? static_cast<unsigned short>(low | (static_cast<unsigned char>(bytes[i * 2 + 1]) << 8))
                                     : static_cast<unsigned short>(low));
            }
            count -= here;
            if (count == 0) break;
            if (at_ != end || at_ >= record_.data.size()) throw XlsError("workbook string cut short");
            wide = (u8() & 0x01) != 0;
        }
        return utf8::from_utf16(units.data(), units.size());
    }

private:
    std::string_view take(std::size_t count) {
        if (count > left()) throw XlsError("workbook record cut short");
        const std::string_view out = std::string_view(record_.data).substr(at_, count);
        at_ += count;
        return out;
    }
    std::size_t segment_end() const {
        const auto next = std::upper_bound(record_.breaks.begin(), record_.breaks.end(), at_);
        return next == record_.breaks.end() ? record_.data.size() : *next;
    }

    const Record& record_;
    std::size_t at_;
};

// How the workbook writes its strings: BIFF8 in Unicode, BIFF5 in its code page.
struct Encoding {
    bool biff8 = true;
    std::string codepage = "cp1252";

    std::string bytes_text(std::string_view bytes) const {
        try {
            return decode_charset(bytes, codepage);
        } catch (const UnknownCharset&) {
            return from_windows_1252(bytes);  // as any undeclared 8-bit text
        }
    }
};

std::string biff5_string(Reader& in, bool short_length, const Encoding& encoding) {
    const std::size_t count = short_length ? in.u8() : in.u16();
    std::string bytes;
    bytes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(in.u8()));
    return encoding.bytes_text(bytes);
}

// A string led by its length (one byte or two) and, in BIFF8, its option flags; its rich-text
// runs and phonetic data are passed over.
std::string workbook_string(Reader& in, bool short_length, const Encoding& encoding) {
    if (!encoding.biff8) return biff5_string(in, short_length, encoding);
    const std::size_t count = short_length ? in.u8() : in.u16();
    const std::uint8_t flags = in.u8();
    std::size_t runs = 0, extra = 0;
    if (flags & 0x08) runs = in.u16();
    if (flags & 0x04) extra = in.u32();
    std::string out = in.characters(count, flags & 0x01);
    in.skip(4 * runs);
    in.skip(extra);
    return out;
}

std::string codepage_name(std::uint16_t codepage) {
    switch (codepage) {
        case 367: return "ascii";
        case 1200: return "utf-16-le";
        case 10000:
        case 32768: return "mac-roman";
        case 32769: return "cp1252";
        default: return "cp" + std::to_string(codepage);
    }
}

struct SheetEntry {
    std::string name;
    std::uint32_t offset;
};

struct Globals {
    Encoding encoding;
    std::vector<std::string> shared;
    std::vector<SheetEntry> sheets;
};

std::uint16_t bof_version(const Record& bof) {
    if (bof.type != kBof) throw XlsError("Unsupported format, or corrupt file: Expected BOF record");
    Reader in(bof);
    const std::uint16_t version = in.u16();
    if (version != kBiff8 && version != kBiff5)
        throw XlsError("Unsupported format: only BIFF5 to BIFF8 workbooks are read");
    return version;
}

void read_shared_strings(const Record& sst, const Encoding& encoding, std::vector<std::string>& out) {
    Reader in(sst);
    in.skip(4);  // total references
    const std::uint32_t unique = in.u32();
    // The count is not trusted for a reservation: each string costs at least three bytes.
    for (std::uint32_t i = 0; i < unique; ++i) out.push_back(workbook_string(in, false, encoding));
}

Globals read_globals(std::string_view stream) {
    Globals globals;
    Records records(stream);
    Record record;
    if (!records.next(record)) throw XlsError("Unsupported format, or corrupt file: empty workbook stream");
    globals.encoding.biff8 = bof_version(record) == kBiff8;
    while (records.next(record)) {
        switch (record.type) {
            case kEof: return globals;
            case kFilepass: throw XlsError("Workbook is encrypted");
            case kCodepage: {
                Reader in(record);
                globals.encoding.codepage = codepage_name(in.u16());
                break;
            }
            case kBoundsheet: {
                Reader in(record);
                const std::uint32_t offset = in.u32();
                in.u8();  // visibility: hidden sheets are read too
                const std::uint8_t kind = in.u8();
                std::string name = workbook_string(in, true, globals.encoding);
                if (kind == 0) globals.sheets.push_back({std::move(name), offset});  // worksheets only
                break;
            }
            case kSst:
                if (globals.encoding.biff8) read_shared_strings(record, globals.encoding, globals.shared);
                break;
            default: break;
        }
    }
    throw XlsError("workbook stream ends before its globals do");
}

// RK: a number in 30 bits, an integer or the high bits of a double, perhaps times 100.
double rk_value(std::uint32_t rk) {
    double value;
    if (rk & 0x02) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    return rk & 0x01 ? value / 100 : value;
}

// What reading the sheets may cost: the text written (padding included) and the records walked.
// Each sheet offset is walked once, but crafted offsets can still start inside one another's
// records; walking charges every record, so records that write nothing (BLANK, say) count too.
struct Budget {
    TextBudget written;
    std::uint64_t walk_limit = 0, walked = 0;
    void charge(std::uint64_t bytes) { written.charge(bytes); }
    void walk(const Record& record) {
        walked += 4 + record.data.size();
        if (walked > walk_limit)
            throw XlsError("workbook sheets overlap: more than " + std::to_string(walk_limit) +
                           " bytes of records walked");
    }
};

class SheetCells {
public:
    explicit SheetCells(Budget& budget) : budget_(budget) {}

    void put(std::uint32_t row, std::uint32_t column, std::string text) {
        if (column >= kMaxColumns) throw XlsError("cell column " + std::to_string(column) + " past the last column");
        budget_.charge(text.size());
        rows_ = std::max(rows_, row + 1);
        columns_ = std::max(columns_, column + 1);
        cells_[{row, column}] = std::move(text);
    }

    // The non-blank rows, every one as wide as the widest row.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::vector<const std::string*> row(columns_, nullptr);
        for (auto it = cells_.begin(); it != cells_.end();) {
            const std::uint32_t r = it->first.first;
            std::fill(row.begin(), row.end(), nullptr);
            bool blank = true;
            for (; it != cells_.end() && it->first.first == r; ++it) {
                row[it->first.second] = &it->second;
                if (blank && !text::strip(it->second).empty()) blank = false;
            }
            if (blank) continue;
            budget_.charge(3 * row.size());
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c) line += " | ";
                if (row[c]) line += *row[c];
            }
            out.push_back(std::move(line));
        }
        return out;
    }

private:
    Budget& budget_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> cells_;
    std::uint32_t rows_ = 0, columns_ = 0;
};

// A formula's stored result: a number, or a marker whose first byte says string (in the STRING
// record that follows), truth value, error code or empty string.
void put_formula(const Record& record, Records& records, const Globals& globals, SheetCells& cells) {
    Reader in(record);
    const std::uint16_t row = in.u16(), column = in.u16();
    in.u16();
    Reader result(record, 6);
    const std::uint8_t kind = result.u8();
    result.skip(1);
    const std::uint8_t value = result.u8();
    result.skip(3);
    const std::uint16_t marker = result.u16();
    if (marker != 0xFFFF) {
        Reader number(record, 6);
        return cells.put(row, column, float_text(number.f64()));
    }
    switch (kind) {
        case 0: {
            Record next;
            do {
                if (!records.next(next)) throw XlsError("Expected STRING record; found the end of the sheet");
            } while (next.type == kArray || next.type == kShrFmla || next.type == kTableOp);
            if (next.type != kString) throw XlsError("Expected STRING record; found another record");
            Reader text(next);
            return cells.put(row, column, workbook_string(text, false, globals.encoding));
        }
        case 1:
        case 2: return cells.put(row, column, std::to_string(value));
        case 3: return cells.put(row, column, std::string());
        default: throw XlsError("unexpected special case in FORMULA");
    }
}

std::vector<std::string> read_sheet(std::string_view stream, const SheetEntry& sheet, const Globals& globals,
                                    Budget& budget) {
    if (sheet.offset >= stream.size()) throw XlsError("sheet '" + sheet.name + "' starts past the workbook stream");
    Records records(stream, sheet.offset);
    Record record;
    if (!records.next(record)) throw XlsError("sheet '" + sheet.name + "' is cut short");
    bof_version(record);
    SheetCells cells(budget);
    int nested = 0;  // charts and other substreams embedded in the sheet
    while (records.next(record)) {
        budget.walk(record);
        if (record.type == kBof) {
            ++nested;
            continue;
        }
        if (record.type == kEof) {
            if (nested-- == 0) return cells.lines();
            continue;
        }
        if (nested) continue;
        Reader in(record);
        switch (record.type) {
            case kLabelSst: {
                const std::uint16_t row = in.u16(), column = in.u16();
                in.u16();
                const std::uint32_t index = in.u32();
                if (index >= globals.shared.size()) throw XlsError("list index out of range");
                cells.put(row, column, globals.shared[index]);
                break;
            }
            case kLabel:
            case kRString: {
                const std::uint16_t row = in.u16(), column = in.u16();
                in.u16();
                cells.put(row, column, workbook_string(in, false, globals.encoding));
                break;
            }
            case kNumber: {
                const std::uint16_t row = in.u16(), column = in.u16();
                in.u16();
                cells.put(row, column, float_text(in.f64()));
                break;
            }
            case kRk: {
                const std::uint16_t row = in.u16(), column = in.u16();
                in.u16();
                cells.put(row, column, float_text(rk_value(in.u32())));
                break;
            }
            case kMulRk: {
                const std::uint16_t row = in.u16(), first = in.u16();
                if (in.left() < 2) throw XlsError("workbook record cut short");
                const std::size_t count = (in.left() - 2) / 6;
                for (std::size_t i = 0; i < count; ++i) {
                    in.u16();
                    cells.put(row, first + static_cast<std::uint32_t>(i), float_text(rk_value(in.u32())));
                }
                break;
            }
            case kBoolErr: {
                const std::uint16_t row = in.u16(), column = in.u16();
                in.u16();
                const std::uint8_t value = in.u8();
                in.u8();  // truth value or error code: both are written as their number
                cells.put(row, column, std::to_string(value));
                break;
            }
            case kFormula: put_formula(record, records, globals, cells); break;
            default: break;
        }
    }
    throw XlsError("sheet '" + sheet.name + "' ends without its EOF record");
}

// The workbook stream: inside a compound file, or the whole file when it is a bare BIFF stream.
std::string workbook_stream(const std::string& bytes) {
    if (!bytes.starts_with(kCompoundSignature)) {
        if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == (kBof & 0xFF) &&
            static_cast<unsigned char>(bytes[1]) == (kBof >> 8))
            return bytes;
        throw XlsError("Unsupported format, or corrupt file: not an Excel workbook");
    }
    const CompoundFile file(bytes);
    for (const char* name : {"Workbook", "Book"})
        if (file.has_stream(name)) return file.read_stream(name);
    throw XlsError("Can't find workbook in OLE2 compound document");
}

ReadResult read_xls_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    const std::string stream = workbook_stream(bytes);
    const Globals globals = read_globals(stream);
    // Disjoint sheets walk the stream once; a file whose sheets overlap gets some slack, no more.
    Budget budget{TextBudget(text_budget_bytes(bytes.size(), ctx.limits), "workbook"), 4 * stream.size() + (1ULL << 20)};
    // A sheet offset listed again is the same sheet: its text is written again, not read again.
    std::map<std::uint32_t, std::string> sheet_text;
    std::vector<std::string> blocks;
    for (const SheetEntry& sheet : globals.sheets) {
        auto [known, first] = sheet_text.try_emplace(sheet.offset);
        if (first) {
            known->second = text::join(read_sheet(stream, sheet, globals, budget), "\n");
        } else {
            budget.charge(known->second.size());
        }
        if (!known->second.empty()) blocks.push_back("[Sheet: " + sheet.name + "]\n" + known->second);
    }
    return {text::join(blocks, "\n\n"), "xls"};
}

}  // namespace

ReadResult read_xls(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_xlrd) return {"", needs_label("HAS_XLRD")};
    return labelled_read("xls", [&] { return read_xls_guarded(path, ctx); });
}

}  // namespace vexo::readers
