// CorpusStore's source authority: classification by name patterns, the three writers and the
// three lookups. The SQL and the patterns are in core/store/authority.
#include "corpus_store/authority.hpp"

#include <nanobind/stl/shared_ptr.h>
#include "py_string.hpp"

#include <set>

#include "corpus_store/instance_state.hpp"
#include "store/authority.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::corpus_store_binding::add_method;
using vexo::corpus_store_binding::connection_of;
using vexo::corpus_store_binding::without_gil;
using vexo::store::AuthorityDb;
using vexo::store::AuthorityRow;

namespace {

nb::object g_builtin_patterns;  // the class's own table: classified natively while it is in use

AuthorityDb authority_db(nb::handle self) { return AuthorityDb(connection_of(self)); }

// Writes under the store's database lock, with the GIL released for the statement.
void write_rows(nb::handle self, const std::vector<AuthorityRow>& rows, bool replace) {
    AuthorityDb db = authority_db(self);
    vexo::corpus_store_binding::under_db_lock(self, [&] { replace ? db.set(rows) : db.insert_missing(rows); });
}

nb::tuple classification(const std::string& category, nb::handle weight) {
    return nb::make_tuple(vexo::py::text(category), weight);
}

nb::tuple classify_source(nb::handle self, const std::string& source_file) {
    nb::object table = self.attr("_AUTHORITY_PATTERNS");
    // Native classification runs only when `_AUTHORITY_PATTERNS`, as looked up on `self`, is the
    // very list built at registration. Any other object, even an equal copy, takes the Python loop
    // below.
    if (table.is(g_builtin_patterns)) {
        auto found = vexo::store::classify_source(source_file);
        return classification(found.category, nb::float_(found.weight));
    }
    // A table of the caller's own: its compiled patterns decide.
    std::string text = vexo::store::classification_text(source_file);
    // Patterns are searched against the text that `classification_text` derives from the path, not
    // against the raw path.
    nb::str subject(text.c_str(), text.size());
    for (nb::handle row : table) {
        // The first row whose compiled pattern matches wins, and its category and weight are
        // returned as the row holds them, unconverted.
        if (!row[0].attr("search")(subject).is_none()) return nb::make_tuple(row[1], row[2]);
    }
    // With no matching row, the result is category "general" with weight 1.0, as a tuple of str
    // and float.
    return classification("general", nb::float_(1.0));
}

void set_authority(nb::handle self, const std::string& source_file, double weight, const std::string& category) {
    // A single row with `replace` set, so an existing weight and category for this file are
    // overwritten.
    write_rows(self, {{source_file, weight, category}}, true);
}

void set_authority_bulk(nb::handle self, nb::dict classifications) {
    // An empty dict returns before the database lock is taken.
    if (nb::len(classifications) == 0) return;
    std::vector<AuthorityRow> rows;
    for (auto [path, pair] : classifications) {
        // The whole dict is checked while `rows` is built, so a bad pair raises before anything is
        // written. The pair is (category, weight), but `AuthorityRow` is (path, weight, category):
        // `{"a.md": ("docs", 0.5)}` becomes `{"a.md", 0.5, "docs"}`.
        if (nb::len(pair) != 2) throw nb::value_error("each classification must be a (category, weight) pair");
        rows.push_back({vexo::bridge::utf8_of(path), nb::cast<double>(pair[1]), nb::cast<std::string>(pair[0])});
    }
    write_rows(self, rows, true);
}

nb::dict auto_classify_all(nb::handle self) {
    AuthorityDb db = authority_db(self);
    std::vector<std::string> files = without_gil([&] { return db.chunk_source_files(); });
    nb::dict counts;
    std::vector<std::pair<std::string, nb::tuple>> found;
    // Looked up as an attribute, so a `classify_source` replaced on the instance or a subclass is
    // the one used.
    nb::object classify = self.attr("classify_source");
    for (const auto& file : files) {
        nb::tuple result = nb::cast<nb::tuple>(classify(vexo::bridge::py_str(file)));
        nb::object category = result[0];
        // Every chunk source file is counted, including those already classified, so the counts
        // describe the whole corpus.
        counts[category] = nb::cast<long long>(counts.attr("get")(category, 0)) + 1;
        found.emplace_back(file, result);
    }
    std::vector<std::string> classified = without_gil([&] { return db.classified_files(); });
    std::set<std::string> existing(classified.begin(), classified.end());
    std::vector<AuthorityRow> rows;
    for (const auto& [file, result] : found)
        if (!existing.count(file))
            rows.push_back({file, nb::cast<double>(result[1]), nb::cast<std::string>(result[0])});
    // Only files with no authority row yet are written, and with `insert_missing`. If files a and
    // b exist and a was set by hand, both are counted but only b is written, and a keeps its
    // weight.
    if (!rows.empty()) write_rows(self, rows, false);
    return counts;
}

double get_authority(nb::handle self, const std::string& source_file) {
    AuthorityDb db = authority_db(self);
    return without_gil([&] { return db.weight(source_file); });
}

nb::dict get_authority_batch(nb::handle self, nb::handle source_files) {
    nb::dict out;
    // `None` and an empty sequence both give an empty dict without touching the database.
    if (source_files.is_none() || nb::len(source_files) == 0) return out;
    std::vector<std::string> paths;
    for (nb::handle path : source_files) {
        paths.push_back(vexo::bridge::utf8_of(path));
        // Each requested path defaults to 1.0 under the caller's own key, and a duplicate path
        // gets one entry. Weights found in the database then overwrite entries by the path's text.
        if (!out.contains(path)) out[path] = 1.0;
    }
    AuthorityDb db = authority_db(self);
    auto rows = without_gil([&] { return db.weights(paths); });
    for (const auto& [path, weight] : rows) out[vexo::bridge::py_str(path)] = weight;
    return out;
}

nb::dict get_authority_summary(nb::handle self) {
    AuthorityDb db = authority_db(self);
    auto groups = without_gil([&] { return db.summary(); });
    nb::dict out;
    for (const auto& g : groups) {
        nb::dict entry;
        entry["count"] = g.count;
        entry["weight"] = g.weight;
        nb::list examples;
        for (const auto& name : g.examples) examples.append(vexo::bridge::py_str(name));
        entry["examples"] = examples;
        // One entry per category, holding its count, weight and example file names.
        out[vexo::py::text(g.category)] = entry;
    }
    return out;
}

nb::list builtin_pattern_table() {
    // The built-in patterns are compiled with Python's `re` once, at registration.
    nb::object compile = nb::module_::import_("re").attr("compile");
    nb::list table;
    for (const auto& p : vexo::store::authority_patterns())
        table.append(nb::make_tuple(compile(p.pattern), p.category, p.weight));
    return table;
}

}  // namespace

void register_authority(nb::handle store_class) {
    g_builtin_patterns = builtin_pattern_table();
    // The same object is stored in the global and on the class, which is what makes the identity
    // check in `classify_source` hold.
    nb::setattr(store_class, "_AUTHORITY_PATTERNS", g_builtin_patterns);
    add_method(store_class, "classify_source", &classify_source, nb::arg("source_file"));
    add_method(store_class, "set_authority", &set_authority, nb::arg("source_file"), nb::arg("weight"), nb::arg("category"));
    add_method(store_class, "set_authority_bulk", &set_authority_bulk, nb::arg("classifications"));
    add_method(store_class, "auto_classify_all", &auto_classify_all);
    add_method(store_class, "get_authority", &get_authority, nb::arg("source_file"));
    // `.none()` lets `None` through to `get_authority_batch`, which answers it with an empty dict.
    add_method(store_class, "get_authority_batch", &get_authority_batch, nb::arg("source_files").none());
    add_method(store_class, "get_authority_summary", &get_authority_summary);
    // `release()` gives up the global's reference without a decrement, so its destructor at
    // process end touches no Python object after the interpreter is gone.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { g_builtin_patterns.release(); }));
}
