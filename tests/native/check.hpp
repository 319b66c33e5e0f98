// The native tests' harness: check() records a failure without stopping, finish() reports and
// gives the program's exit status.
#pragma once

#include <cstdio>
#include <string>

namespace native_test {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

inline int finish(const char* suite) {
    if (failures) return 1;
    std::printf("%s: ok\n", suite);
    return 0;
}

}  // namespace native_test

using native_test::check;
