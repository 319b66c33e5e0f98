// The outside-program runner's time limit, and charset decoding with replacement.
#include <chrono>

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

void charsets() {
    using readers::decode_charset;
    check(decode_charset("caf\xe9", "ISO-8859-1") == "caf\xc3\xa9", "latin-1 by its standard name");
    check(decode_charset("caf\xe9", "latin_1") == "caf\xc3\xa9", "latin-1 by the host's alias");
    check(decode_charset("\x93q\x94", "windows-1252") == "\xe2\x80\x9cq\xe2\x80\x9d", "windows-1252");
    check(decode_charset("ok \xff", "utf-8") == "ok \xef\xbf\xbd", "bad UTF-8 becomes U+FFFD");
    check(decode_charset("a\x80" "b", "ascii") == "a\xef\xbf\xbd" "b", "bytes above 127 in ASCII become U+FFFD");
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
    check(readers::decode_utf16le(std::string("h\0i\0!", 5)) == "hi\xef\xbf\xbd", "odd UTF-16 byte");
}

}  // namespace

int main() {
    time_limit();
    stop_check();
    own_limits();
    charsets();
    return native_test::finish("process and charsets");
}
