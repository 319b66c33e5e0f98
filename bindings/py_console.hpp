// Console lines go through Python's sys.stdout (over MCP stdio the host may have redirected it).
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace vexo::bridge {

inline void write_stdout(std::string_view text, bool flush = false) {
    namespace nb = nanobind;
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(nb::str(text.data(), text.size()));
    if (flush) out.attr("flush")();
}

inline void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_stdout(line);
}

// Holds a Python threading.Lock; acquire() gives up the GIL while it waits.
class PyLockGuard {
public:
    explicit PyLockGuard(nanobind::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~PyLockGuard() { lock_.attr("release")(); }
    PyLockGuard(const PyLockGuard&) = delete;
    PyLockGuard& operator=(const PyLockGuard&) = delete;

private:
    nanobind::object lock_;
};

}  // namespace vexo::bridge
