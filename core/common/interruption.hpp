// Ctrl-C for long work that runs on its caller's thread. The host hears an interrupt only when the
// work gives the thread back, so the work asks instead: while an Interruptible lives on a thread,
// the work's loops call interruption_point(), which asks the scope's question at most ten times a
// second and throws Interrupted once the answer was yes. A point reads the clock (some 20 ns), so
// it goes where a step costs far more: per text, per batch, per row, never per token. The answer
// is kept as the scope's flag: every later point throws too, so the work unwinds to the scope's
// owner, which says what was left undone. Work that must not throw (an SQLite callback) asks
// interruption_requested() and fails its own way.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

namespace vexo {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

class Interruptible {
public:
    static constexpr std::chrono::milliseconds kAskEvery{100};

    // asked: called on this thread, at the first point and then at most once per `every`; true
    // means stop. Empty: nothing asks (the points do nothing).
    explicit Interruptible(std::function<bool()> asked, std::chrono::milliseconds every = kAskEvery);
    ~Interruptible();
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

    bool interrupted() const { return interrupted_; }

private:
    friend bool interruption_requested();
    bool ask();

    std::function<bool()> asked_;
    Interruptible* outer_;
    std::chrono::milliseconds every_;
    std::chrono::steady_clock::time_point next_ask_{};
    bool interrupted_ = false;
};

// Whether the thread's innermost Interruptible was told to stop (asking when its time has come);
// false without one.
bool interruption_requested();
// Throws Interrupted when interruption_requested().
inline void interruption_point() {
    if (interruption_requested()) throw Interrupted();
}

}  // namespace vexo
