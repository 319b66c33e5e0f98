// store_memory, recall_memory, the working-memory tools and the source-authority tools.
#include "gateway/gateway.hpp"
#include "gateway/tool_steps.hpp"
#include "gateway/tools.hpp"

namespace vexo::gateway {

namespace {

// The session part of a working-memory key: "default" for no session id.
std::string session_of(const TextArg& session_id) {
    // A session id that arrived with no UTF-8 form is refused before any key is built; a null or
    // empty id becomes the "default" session.
    require_utf8(session_id, "Session id");
    return session_part(session_id.is_text() ? std::optional<std::string>(session_id.text) : std::nullopt);
}

// The binding marks such an argument instead of refusing it, so the refusal comes here, after the
// start-up has run.
void require_utf8(const PassedArg& arg, const char* what) {
    if (arg.invalid_text) throw ToolError(invalid_text_message(what));
}

}  // namespace

StoredMemory store_memory(Services& services, const TextArg& text, const PassedArg& tags, const PassedArg& session_id) {
    // The start-up runs before any argument check, so a bad argument is reported only after it.
    start_up(services);
    const std::string& memory = required_text(text, MEMORY_TEXT_EMPTY, "Memory text");
    require_utf8(tags, "Tag");
    require_utf8(session_id, "Session id");
    StoredMemory out;
    // The store's new id is used at once to ask which memories this one supersedes; the returned
    // text is only a preview of STORED_PREVIEW_CHARS code points.
    out.memory_id = services.store.store_memory(memory, tags.value, session_id.value);
    out.stored = cut(memory, STORED_PREVIEW_CHARS);
    out.supersedes = services.store.supersedes(out.memory_id);
    return out;
}

Carried recall_memory(Services& services, const TextArg& query, CountArg limit, const PassedArg& tags) {
    // Alone among these tools it uses start_up_current, which also takes in what other processes
    // committed, since recall reads the stored memories.
    start_up_current(services);
    const std::string& text = required_text(query, QUERY_EMPTY, "Query");
    require_utf8(tags, "Tag");
    // A larger limit is cut to MAX_RECALL_LIMIT rather than refused.
    return services.store.recall(text, bounded(limit, MAX_RECALL_LIMIT, "limit"), tags.value);
}

WorkingMemory set_working_memory(Services& services, const TextArg& key, const TextArg& value,
                                 const TextArg& session_id) {
    start_up(services);
    const std::string& name = required_text(key, KEY_EMPTY, "Key");
    require_utf8(value, "Value");
    WorkingMemory out{name, session_of(session_id), std::nullopt};
    // The key and the session are checked before the value's type, so a missing key is reported
    // ahead of a non-text value.
    if (!value.is_text()) throw ArgumentTypeError("Value must be text");
    // The full value is stored; only the copy returned to the caller is cut to the preview length.
    services.store.set_config(working_memory_key(out.session_id, name), value.text);
    out.value = cut(value.text, STORED_PREVIEW_CHARS);
    return out;
}

WorkingMemory get_working_memory(Services& services, const TextArg& key, const TextArg& session_id) {
    start_up(services);
    const std::string& name = required_text(key, KEY_EMPTY, "Key");
    WorkingMemory out{name, session_of(session_id), std::nullopt};
    out.value = services.store.config(working_memory_key(out.session_id, name));
    return out;
}

void set_source_authority(Services& services, const TextArg& source_file, std::optional<double> weight,
                          const TextArg& category) {
    start_up(services);
    // Unlike the other tools' checks, whitespace alone is a file name here.
    if (source_file.kind == TextArg::Kind::Null || (source_file.is_text() && source_file.text.empty()))
        throw ToolError(SOURCE_FILE_REQUIRED);
    require_utf8(source_file, "source_file");
    require_utf8(category, "Category");
    // A missing weight is refused here, which is why it can be dereferenced when the authority is
    // stored.
    if (auto problem = authority_weight_problem(weight)) throw ToolError(*problem);
    if (!source_file.is_text()) throw ArgumentTypeError("source_file must be text");
    if (!category.is_text()) throw ArgumentTypeError("category must be text");
    services.store.set_authority(source_file.text, *weight, category.text);
}

Carried get_authority_summary(Services& services) {
    start_up(services);
    return services.store.authority_summary();
}

}  // namespace vexo::gateway
