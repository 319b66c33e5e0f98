// Shared helpers the corpus store relies on: host-style UTC timestamps and atomic file writes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "check.hpp"
#include "common/files.hpp"
#include "common/timestamp.hpp"

namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void timestamps() {
    using namespace std::chrono;
    system_clock::time_point t{seconds{1767225600}};  // 2026-01-01T00:00:00Z
    check(vexo::timestamp::iso_utc(t) == "2026-01-01T00:00:00+00:00", "whole seconds leave out the fraction");
    check(vexo::timestamp::iso_utc(t + microseconds{1234}) == "2026-01-01T00:00:00.001234+00:00",
          "microseconds are six digits");
    check(vexo::timestamp::iso_utc(t - microseconds{1}) == "2025-12-31T23:59:59.999999+00:00",
          "a time just before a whole second");
}

void atomic_writes() {
    auto dir = std::filesystem::temp_directory_path() / ("vexo_native_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "sources.json";
    vexo::files::write_atomic(file.string(), "{\"a\": 1}");
    vexo::files::write_atomic(file.string(), "{}");
    check(read(file) == "{}", "the second write replaces the first");
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    check(entries == 1, "no temporary file is left behind");
    bool raised = false;
    try {
        vexo::files::write_atomic((dir / "missing" / "x.json").string(), "x");
    } catch (const std::system_error&) {
        raised = true;
    }
    check(raised, "a write into a missing directory raises");
    std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
    timestamps();
    atomic_writes();
    return native_test::finish("store helpers");
}
