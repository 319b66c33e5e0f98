/*
 * Runs the start-up steps in the order they depend on each other. It clears any noted problem,
 * resolves the data directory and notes a literal "~", opens the store, waits for its first
 * indexing, and attaches the term graph. The composer step runs next unless deferred, and then the
 * start-up is marked done. The composer step tries the built-in model first, and tries the saved
 * provider settings only while the composer is still unconfigured.
 */
#include "gateway/start_up.hpp"

#include <thread>

#include "gateway/gateway.hpp"
#include "gateway/services.hpp"

namespace vexo::gateway {

namespace {

// Stops as soon as the store reports it is not indexing or has no such flag; otherwise it waits at
// most 600 polls of 100 ms.
void wait_for_first_indexing(const StartUpServices& s) {
    for (int poll = 0; poll < STARTUP_INDEXING_POLLS; ++poll) {
        std::optional<bool> indexing = s.store_indexing();
        if (!indexing || !*indexing) return;
        std::this_thread::sleep_for(STARTUP_INDEXING_POLL);
    }
}

void try_builtin_model(const StartUpServices& s) {
    try {
        // A model that is not ready is skipped silently, with no problem noted.
        if (s.builtin_model_ready()) s.configure_builtin();
    } catch (const ServiceFailure& failure) {
        s.note_problem(builtin_model_problem(failure.message));
    }
}

void try_saved_settings(const StartUpServices& s) {
    if (!s.has_saved_settings()) return;
    try {
        s.configure_saved();
        // Success clears any problem the built-in attempt noted.
        s.note_problem(std::nullopt);
    } catch (const ServiceFailure& failure) {
        s.note_problem(saved_settings_problem(failure.message));
    }
}

void make_and_configure_composer(const StartUpServices& s) {
    try {
        s.make_composer();
        try_builtin_model(s);
        if (!s.composer_configured()) try_saved_settings(s);
    } catch (const ServiceFailure&) {
        s.drop_composer();
    }
}

}  // namespace

void start_up(const StartUpServices& s, ComposerStep composer) {
    s.note_problem(std::nullopt);
    const std::string dir = data_dir();
    // The note is printed only when there is one and `say` is set.
    if (const auto note = unexpanded_home_note(dir); note && s.say) s.say(*note);
    s.open_store(dir);
    wait_for_first_indexing(s);
    s.attach_term_graph();
    if (composer == ComposerStep::Now) make_and_configure_composer(s);
    s.mark_started();
}

// Clears the noted problem first, as start_up does, so only this attempt's reason remains.
void set_up_composer(const StartUpServices& s) {
    s.note_problem(std::nullopt);
    make_and_configure_composer(s);
}

}  // namespace vexo::gateway
