// Project configuration: named text entries of project_config, read afresh at every call.
#include "py_string.hpp"

#include "corpus_store/instance_state.hpp"
#include "corpus_store/memories.hpp"
#include "store/project_config.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
using bridge::from_python;
using bridge::to_python;

// Keys under which the instructions text and the LLM config JSON live in project_config;
// get_project_config and set_project_config with these same keys reach the same entries.
const char* const kInstructions = "instructions";
const char* const kLlmConfig = "llm_config";

// The key is converted while the GIL is held, and only the lookup runs without it. An absent entry
// returns the caller's fallback object as given, so get_project_instructions yields "" and
// get_llm_config yields None.
nb::object read_entry(nb::handle self, nb::handle key, nb::handle fallback) {
    sql::Value k = from_python(key, 1);
    auto conn = connection_of(self);
    auto value = without_gil([&] { return store::ProjectConfig(conn).get(k); });
    return value ? to_python(*value) : nb::borrow(fallback);
}

// The value is converted inside the lock, as the statement binds it.
template <class MakeValue>
void write_entry(nb::handle self, nb::handle key, MakeValue&& make_value) {
    // Order matters: the key and the connection are taken first, then _db_lock. Because `unlocked`
    // is declared after `lock`, it is destroyed first, so the GIL is back before the guard calls
    // release() on the Python lock.
    sql::Value k = from_python(key, 1);
    auto conn = connection_of(self);
    bridge::PyLockGuard lock(self.attr("_db_lock"));
    sql::Value v = make_value();
    nb::gil_scoped_release unlocked;
    store::ProjectConfig(conn).set(k, v);
}

// Stored text that json.loads rejects reads back as None instead of raising. For example,
// "{broken" gives None, while any other Python error propagates.
nb::object get_llm_config(nb::handle self) {
    nb::object text = read_entry(self, nb::str(kLlmConfig), nb::none());
    if (text.is_none()) return text;
    nb::module_ json = nb::module_::import_("json");
    try {
        return json.attr("loads")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        return nb::none();
    }
}

// corpus.db is a plain file that backups copy around: a provider's key is never written into it.
// The caller's map is left as it was; the key lives only in the composer's memory.
nb::object without_secret(nb::handle config) {
    // Only a dict that holds api_key is copied. Anything else, including None, a list or a dict
    // without the key, is stored as the very object passed. The copy is shallow and only the
    // top-level key is dropped.
    if (!nb::isinstance<nb::dict>(config) || !nb::borrow<nb::dict>(config).contains("api_key"))
        return nb::borrow(config);
    nb::object copy = nb::borrow<nb::dict>(config).attr("copy")();
    PyDict_DelItemString(copy.ptr(), "api_key");
    return copy;
}

// json.dumps runs inside write_entry's lock, so a value it cannot serialize raises there and the
// guard still releases the lock. A None config is stored as the text "null", which get_llm_config
// reads back as None.
void set_llm_config(nb::handle self, nb::handle config) {
    nb::object stored = without_secret(config);
    write_entry(self, nb::str(kLlmConfig), [&] {
        return from_python(nb::module_::import_("json").attr("dumps")(stored), 2);
    });
}

}  // namespace

// Methods are attached to the CorpusStore class already on the module, so that class must be
// registered before this runs. The .none() arguments let callers pass None explicitly.
void register_project_config(nb::module_& m) {
    nb::handle cls = m.attr("CorpusStore");
    add_method(cls, "get_project_instructions",
               [](nb::handle self) { return read_entry(self, nb::str(kInstructions), nb::str("")); });
    add_method(
        cls, "set_project_instructions",
        [](nb::handle self, nb::handle text) { write_entry(self, nb::str(kInstructions), [&] { return from_python(text, 2); }); },
        nb::arg("text").none());
    add_method(cls, "get_llm_config", &get_llm_config);
    add_method(cls, "set_llm_config", &set_llm_config, nb::arg("config").none());
    add_method(
        cls, "get_project_config",
        [](nb::handle self, nb::handle key, nb::handle fallback) { return read_entry(self, key, fallback); },
        nb::arg("key").none(), nb::arg("default").none() = nb::none());
    add_method(
        cls, "set_project_config",
        [](nb::handle self, nb::handle key, nb::handle value) {
            write_entry(self, key, [&] { return from_python(value, 2); });
        },
        nb::arg("key").none(), nb::arg("value").none());
}

}  // namespace vexo::corpus_store_binding
