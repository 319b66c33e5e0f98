// What the CorpusStore extensions in this folder share: the instance's connection and locks.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <memory>
#include <string>
#include <utility>

#include "py_console.hpp"
#include "sqlite_bridge.hpp"

namespace vexo::corpus_store_binding {

namespace nb = nanobind;

// The corpus_store module, set once when it loads: the extensions read its `_orb` (the outside
// pipeline) and `_running_watchers` at each call, so a caller who rebinds them is obeyed.
inline nb::handle& store_module() {
    static nb::handle module;
    return module;
}
inline nb::object orb() { return store_module().attr("_orb"); }
inline nb::module_ json_module() { return nb::module_::import_("json"); }
// str(value) as UTF-8.
// str(value) as UTF-8, a file name's surrogate escapes as its own bytes.
inline std::string text_of(nb::handle value) { return bridge::utf8_of(nb::str(value)); }

inline std::shared_ptr<sql::Connection> connection_of(nb::handle self) {
    return nb::cast<std::shared_ptr<sql::Connection>>(self.attr("_db"));
}

// Runs op with the store's _db_lock held and the GIL released; the lock is released however op ends.
template <class Op>
auto under_db_lock(nb::handle self, Op&& op) {
    bridge::PyLockGuard lock(self.attr("_db_lock"));
    nb::gil_scoped_release unlocked;
    return op();
}

// Runs op with the GIL released.
template <class Op>
auto without_gil(Op&& op) {
    nb::gil_scoped_release unlocked;
    return op();
}

// Adds a method to the class: fn takes the instance as a plain handle first.
template <class Fn, class... Extra>
void add_method(nb::handle cls, const char* name, Fn&& fn, const Extra&... extra) {
    nb::cpp_function_def(std::forward<Fn>(fn), nb::scope(cls), nb::name(name), nb::is_method(), extra...);
}

}  // namespace vexo::corpus_store_binding
