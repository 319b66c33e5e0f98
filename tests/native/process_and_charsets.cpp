// The outside-program runner's time limit, and charset decoding with replacement.
#include <chrono>
#include <unistd.h>

#include "check.hpp"
#include "common/process.hpp"
#include "readers/charset.hpp"

using namespace vexo;

namespace {

void time_limit() {
    const auto started = std::chrono::steady_clock::now();
    // The child starts a grandchild that would hold the pipes open: the whole group is killed.
    const auto result = process::run({"sh", "-c", "sleep 20 & sleep 20"}, {.timeout_seconds = 0.3});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    check(result.timed_out, "a program past its limit is reported as timed out");
    check(seconds < 5, "the limit ends the wait (took " + std::to_string(seconds) + " s)");

    const auto quick = process::run({"sh", "-c", "printf done"}, {.timeout_seconds = 10});
    check(!quick.timed_out && quick.status == 0 && quick.out == "done", "a quick program runs to its end");
}

// A caller that asks to stop ends the program (and what it started) at the question it answers yes
// to; no question without a StopCheck, and the thread's outer check answers again after an inner one.
void stop_check() {
    int asked = 0;
    process::Result stopped;
    {
        process::StopCheck outer([] { return false; });
        {
            process::StopCheck inner([&] { return ++asked > 1; });
            stopped = process::run({"sh", "-c", "echo started; sleep 60 & sleep 60"});
        }
        const auto after = process::run({"sh", "-c", "printf done"});
        check(!after.stopped && after.out == "done", "the outer check answers again once the inner one is gone");
    }
    check(stopped.stopped && !stopped.timed_out && stopped.status == -9, "a program the caller stops is killed");
    check(asked == 2, "asked until the answer was yes: " + std::to_string(asked));
    const auto unasked = process::run({"sh", "-c", "printf done"});
    check(!unasked.stopped && unasked.status == 0 && unasked.out == "done", "without a check a program runs to its end");
}

// The program's own limits, as the program itself sees them (the shell's ulimit prints KB and
// seconds), and a program that allocates past its limit is refused the memory, not given it.
void own_limits() {
    process::Options options;
    options.limits = {.address_space_bytes = 96ULL << 20, .data_bytes = 64ULL << 20, .cpu_seconds = 7};
    const auto seen = process::run({"sh", "-c", "ulimit -v; ulimit -d; ulimit -t"}, options);
    check(seen.out == "98304\n65536\n7\n", "limits set in the program: " + seen.out);
    const auto greedy = process::run({"python3", "-c", "bytearray(256 << 20)"}, options);
    check(greedy.status != 0 && greedy.err.find("MemoryError") != std::string::npos,
          "an allocation past the limit fails: " + greedy.err);
}

// A program that prints without end costs what standard output may bring, then ends with its
// group; one that prints exactly that much runs to its end whole.
void output_bound() {
    const auto endless =
        process::run({"sh", "-c", "yes abc & yes abc"}, {.timeout_seconds = 60, .max_output_bytes = 10});
    check(endless.output_cut && endless.out == "abc\nabc\nab" && !endless.timed_out,
          "past the bound the output is cut at it: " + endless.out);
    check(endless.status < 0, "and the program is killed: " + std::to_string(endless.status));
    const auto exact = process::run({"sh", "-c", "printf 0123456789"}, {.max_output_bytes = 10});
    check(!exact.output_cut && exact.status == 0 && exact.out == "0123456789", "output of the bound itself is whole");
    const auto over = process::run({"sh", "-c", "printf 0123456789x"}, {.max_output_bytes = 10});
    check(over.output_cut && over.out == "0123456789", "one byte over is cut");
}

// A file past the program's file-size limit is refused to it (EFBIG) and the program says so.
void file_size_bound() {
    process::Options options;
    options.limits.file_bytes = 4096;
    const std::string path = "/tmp/vexo-native-fsize-" + std::to_string(::getpid());
    const auto big = process::run({"sh", "-c", "head -c 4097 /dev/zero > \"$0\"", path}, options);
    check(big.status == 1 && big.err.find("File too large") != std::string::npos,
          "a write past the limit fails: " + big.err);
    const auto fits = process::run({"sh", "-c", "head -c 4096 /dev/zero > \"$0\"", path}, options);
    check(fits.status == 0, "a file of the limit itself is written: " + fits.err);
    ::unlink(path.c_str());
}

void charsets() {
    using readers::decode_charset;
    check(decode_charset("caf\xe9", "ISO-8859-1") == "caf\xc3\xa9", "latin-1 by its standard name");
    check(decode_charset("caf\xe9", "latin_1") == "caf\xc3\xa9", "latin-1 by the host's alias");
    check(decode_charset("\x93q\x94", "windows-1252") == "\xe2\x80\x9cq\xe2\x80\x9d", "windows-1252");
    check(decode_charset("ok \xff", "utf-8") == "ok \xef\xbf\xbd", "bad UTF-8 becomes U+FFFD");
    check(decode_charset("a\x80" "b", "ascii") == "a\xe2\x82\xac" "b", "an ASCII label is windows-1252, as the label table says");
    check(decode_charset("a\x80" "b", "iso646-us") == "a\xef\xbf\xbd" "b", "bytes above 127 in iconv's ASCII become U+FFFD");
    check(decode_charset("\x82\xa0", "shift_jis") == "\xe3\x81\x82", "multi-byte charsets");
    check(decode_charset("\x82", "shift_jis") == "\xef\xbf\xbd", "a cut-off sequence becomes U+FFFD");
    check(decode_charset("\xb0\xa1", "ks_c_5601-1987") == "\xea\xb0\x80", "a mail program's name for EUC-KR");
    bool refused = false;
    try {
        decode_charset("x", "x-martian");
    } catch (const readers::UnknownCharset& error) {
        refused = std::string(error.what()) == "unknown encoding: x-martian";
    }
    check(refused, "an unknown charset name is refused with the host's wording");
    // A name is a charset name only within the longest a charset name can be and of the characters
    // charset names hold; any other is unknown before iconv sees it, and quoted only in part.
    check(readers::is_charset_name(std::string(64, 'a')) && !readers::is_charset_name(std::string(65, 'a')),
          "a charset name is at most 64 bytes");
    check(readers::is_charset_name("  latin-1  ") && readers::is_charset_name("ISO_8859-1:1987"),
          "blanks around a name and the marks of registered names");
    for (const char* name : {"", "utf-8//IGNORE", "latin-1,utf-8", "x[31m", "cafÃ©"})
        check(!readers::is_charset_name(name), std::string("no charset name: ") + name);
    check(decode_charset("café", "  Latin-1  ") == "cafÃ©", "a name with blanks around it");
    std::string message;
    try {
        decode_charset("x", std::string(100000, 'q'));
    } catch (const readers::UnknownCharset& error) {
        message = error.what();
    }
    check(message == "unknown encoding: " + std::string(64, 'q') + "...", "a long name is quoted in part");
    check(readers::decode_utf16le(std::string("h\0i\0!", 5)) == "hi\xef\xbf\xbd", "odd UTF-16 byte");
}

}  // namespace

int main() {
    time_limit();
    stop_check();
    own_limits();
    output_bound();
    file_size_bound();
    charsets();
    return native_test::finish("process and charsets");
}
