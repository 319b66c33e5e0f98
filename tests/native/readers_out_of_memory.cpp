// Running out of memory inside a reader is a failure of that read like any other: the reader gives
// empty text and its status label "<kind>_error: out of memory", worded the same by every reader.
// This program replaces the allocator so that a test can refuse large allocations on demand.
#include "check.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "readers/context.hpp"
#include "readers/extensions.hpp"
#include "readers/labelled_read.hpp"

namespace {

std::atomic<std::size_t> g_refused_from{SIZE_MAX};

void* allocate(std::size_t size) {
    if (size >= g_refused_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// While it lives, every allocation of `bytes` or more fails as an exhausted heap fails.
class RefusedFrom {
public:
    explicit RefusedFrom(std::size_t bytes) { g_refused_from = bytes; }
    ~RefusedFrom() { g_refused_from = SIZE_MAX; }
    RefusedFrom(const RefusedFrom&) = delete;
    RefusedFrom& operator=(const RefusedFrom&) = delete;
};

}  // namespace

// Every form that can pair with another is replaced, so that memory is always released by the
// allocator that gave it (the sanitizer build checks the pairs).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vexo::readers::ReadResult;

// The guard itself: memory running out has one wording, other failures keep their message, a
// finished read passes unchanged and an interrupt is no failure of the file.
void guard_wording() {
    struct Case {
        const char* what;
        std::function<ReadResult()> body;
        ReadResult expected;
    };
    const Case cases[] = {
        {"bad_alloc", []() -> ReadResult { throw std::bad_alloc(); }, {"", "rtf_error: out of memory"}},
        {"array length", []() -> ReadResult { throw std::bad_array_new_length(); }, {"", "rtf_error: out of memory"}},
        {"damaged file", []() -> ReadResult { throw std::runtime_error("unbalanced groups"); },
         {"", "rtf_error: unbalanced groups"}},
        {"finished read", []() -> ReadResult { return {"text", "rtf"}; }, {"text", "rtf"}},
    };
    for (const auto& c : cases) {
        const ReadResult got = vexo::readers::labelled_read("rtf", c.body);
        check(got.text == c.expected.text && got.format_name == c.expected.format_name,
              std::string(c.what) + ": got (" + got.text + ", " + got.format_name + ")");
    }
    bool interrupted = false;
    try {
        vexo::readers::labelled_read("rtf", []() -> ReadResult { throw vexo::readers::ServiceInterrupted{}; });
    } catch (const vexo::readers::ServiceInterrupted&) {
        interrupted = true;
    }
    check(interrupted, "an interrupt passes through the guard");
}

vexo::readers::ReaderFunction reader_named(const std::string& name) {
    for (const auto& entry : vexo::readers::registered_readers())
        if (entry.name == name) return entry.function;
    return nullptr;
}

// Each reader on a file whose bytes it cannot hold: its first large allocation (the file's
// buffer) is refused.
void readers_out_of_memory() {
    struct Case {
        const char* reader;
        const char* file;
        const char* label;
    };
    const Case cases[] = {
        {"read_pdf", "a.pdf", "pdf_error: out of memory"},       {"read_docx", "a.docx", "docx_error: out of memory"},
        {"read_rtf", "a.rtf", "rtf_error: out of memory"},       {"read_eml", "a.eml", "eml_error: out of memory"},
        {"read_mbox", "a.mbox", "mbox_error: out of memory"},    {"read_msg", "a.msg", "msg_error: out of memory"},
        {"read_epub", "a.epub", "epub_error: out of memory"},    {"read_zip", "a.zip", "zip_error: out of memory"},
        {"read_xlsx", "a.xlsx", "xlsx_error: out of memory"},    {"read_pptx", "a.pptx", "pptx_error: out of memory"},
        {"read_odf", "a.odt", "odf_error: out of memory"},       {"read_xls", "a.xls", "xls_error: out of memory"},
        {"read_xml", "a.xml", "xml_error: out of memory"},       {"read_json", "a.json", "json_error: out of memory"},
        {"read_csv_file", "a.csv", "csv_error: out of memory"},
    };
    vexo::readers::ReadContext ctx;
    ctx.flags.has_pypdf = ctx.flags.has_docx = ctx.flags.has_striprtf = ctx.flags.has_olefile = true;
    ctx.flags.has_openpyxl = ctx.flags.has_pptx = ctx.flags.has_odf = ctx.flags.has_xlrd = true;

    const auto folder = std::filesystem::temp_directory_path() / ("vexo_native_oom_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    constexpr std::size_t kFileBytes = 4 << 20;
    const std::string content(kFileBytes, 'a');
    for (const auto& c : cases) {
        const auto reader = reader_named(c.reader);
        check(reader != nullptr, std::string(c.reader) + " is built");
        if (!reader) continue;
        const std::string path = (folder / c.file).string();
        std::ofstream(path, std::ios::binary) << content;
        ReadResult got;
        {
            const RefusedFrom refused(kFileBytes / 4);
            got = reader(path, ctx);
        }
        check(got.text.empty() && got.format_name == c.label,
              std::string(c.reader) + ": got (" + got.text.substr(0, 40) + ", " + got.format_name + ")");
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main() {
    guard_wording();
    readers_out_of_memory();
    return native_test::finish("readers out of memory");
}
