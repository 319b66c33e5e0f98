// The gateway's start-up, once per process: the corpus store on the data directory, a wait for
// its first indexing, the term graph attached to it, then the answer composer with the built-in
// model or else the saved provider settings. A composer that cannot be made leaves the gateway
// without one; a model that cannot be configured leaves its reason for the query tool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vexo::gateway {

struct StartUpServices {
    std::function<void(const std::string& data_dir)> open_store;  // and publish it
    std::function<std::optional<bool>()> store_indexing;          // none: the store has no such flag
    std::function<void()> attach_term_graph;
    std::function<void()> make_composer;  // and publish it
    std::function<void()> drop_composer;
    std::function<bool()> builtin_model_ready;
    std::function<void()> configure_builtin;
    std::function<bool()> composer_configured;
    std::function<bool()> has_saved_settings;  // saved settings that name a provider
    std::function<void()> configure_saved;
    std::function<void(const std::optional<std::string>& problem)> note_problem;
    std::function<void()> mark_started;
    std::function<void(const std::string& line)> say;  // one console line of the gateway's own; may be unset
};

// The first indexing is waited for in polls, at most a minute: a store that never finishes must
// not keep the gateway from serving.
inline constexpr int STARTUP_INDEXING_POLLS = 600;
inline constexpr std::chrono::milliseconds STARTUP_INDEXING_POLL{100};

// Whether the start-up makes the answer composer. A process that answers nothing (a command that
// searches, lists or ingests) defers it, and with it the built-in model's load of seconds and a
// gigabyte, until it asks a question.
enum class ComposerStep { Now, Deferred };

void start_up(const StartUpServices& services, ComposerStep composer = ComposerStep::Now);
// The composer step alone, for a gateway started with it deferred.
void set_up_composer(const StartUpServices& services);

}  // namespace vexo::gateway
