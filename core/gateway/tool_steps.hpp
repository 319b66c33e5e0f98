// Steps every tool shares: the start-up (with what other processes committed, for the tools
// that read the corpus) and the checks of the caller's arguments, which come after the start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/services.hpp"

namespace vexo::gateway {

inline void start_up(Services& services) { services.start(); }

inline void start_up_current(Services& services) {
    services.start();
    if (services.catch_up) services.catch_up();
}

// The text of a required argument: null, empty or only whitespace is refused with `blank`.
const std::string& required_text(const TextArg& arg, const char* blank, const char* what);
// Refuses, by the argument's name, a text with no UTF-8 form; null and other values pass.
void require_utf8(const TextArg& arg, const char* what);
// A count the caller asked for, cut to `most`.
long long bounded(CountArg count, long long most, const char* what);

}  // namespace vexo::gateway
