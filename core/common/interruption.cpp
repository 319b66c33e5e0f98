/*
 * Keeps a per-thread chain of Interruptible scopes: each constructor becomes the innermost and
 * each destructor restores the one it covered, so scopes must end in reverse order.
 */
#include "common/interruption.hpp"

#include <utility>

namespace vexo {

namespace {

thread_local Interruptible* t_innermost = nullptr;

}  // namespace

Interruptible::Interruptible(std::function<bool()> asked, std::chrono::milliseconds every)
    : asked_(std::move(asked)), outer_(t_innermost), every_(every) {
    t_innermost = this;
}

Interruptible::~Interruptible() { t_innermost = outer_; }

bool Interruptible::ask() {
    if (interrupted_ || !asked_) return interrupted_;
    auto now = std::chrono::steady_clock::now();
    // next_ask_ starts at the clock's epoch, so the first point asks at once.
    if (now < next_ask_) return false;
    next_ask_ = now + every_;
    interrupted_ = asked_();
    return interrupted_;
}

bool interruption_requested() { return t_innermost && t_innermost->ask(); }

}  // namespace vexo
