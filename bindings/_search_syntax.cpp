// vexo_retrieval._search_syntax: the structured query syntax and the filter and boosts that apply
// a parsed query to a ranked result list (core/query/search_syntax). The result lists, chunk maps
// and callbacks are the caller's Python objects: scores are multiplied with Python's own
// arithmetic and the list is re-sorted in place, as a caller holding those objects expects.
#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <string>
#include <vector>

#include "py_console.hpp"
#include "common/text.hpp"
#include "query/search_syntax.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace q = vexo::query;

namespace {

using vexo::bridge::truthy;
using vexo::bridge::py_str;
using vexo::bridge::text_arg;

// Kept for the life of the process (the module holds them too).
nb::handle g_parsed_query;   // the ParsedQuery dataclass
nb::handle g_negated_score;  // sort key: -result["score"]

nb::list str_list(const std::vector<std::string>& items) {
    nb::list out;
    for (const auto& s : items) out.append(py_str(s));
    return out;
}

// Only phrases, field filters, OR groups and exclusions count; a query made of plain words alone
// gives False.
nb::object has_structure(nb::handle self) {
    for (const char* name : {"phrases", "field_filters", "or_groups", "negated"})
        if (truthy(self.attr(name))) return nb::bool_(true);
    return nb::bool_(false);
}

// The class is built at run time with dataclasses.make_dataclass; each list field has a
// default_factory, so instances never share one default list.
nb::object make_parsed_query_class() {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object builtins = nb::module_::import_("builtins");
    nb::object field = dataclasses.attr("field");
    nb::object list_type = builtins.attr("list"), str_type = builtins.attr("str"), tuple_type = builtins.attr("tuple");
    auto list_of = [&](nb::handle item) { return list_type.attr("__class_getitem__")(item); };
    nb::object list_factory = field("default_factory"_a = list_type);
    nb::list fields;
    fields.append(nb::make_tuple("terms", list_of(str_type), list_factory));
    fields.append(nb::make_tuple("phrases", list_of(str_type), field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("field_filters", list_of(tuple_type.attr("__class_getitem__")(nb::make_tuple(str_type, str_type))),
                                 field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("or_groups", list_of(list_of(str_type)), field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("negated", list_of(str_type), field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("clean_query", str_type, field("default"_a = "")));
    nb::dict ns;
    ns["has_structure"] = builtins.attr("property")(nb::cpp_function(&has_structure, nb::arg("self")),
                                                     "doc"_a = "Phrases, field filters, OR groups or exclusions are present.");
    ns["__doc__"] = "A query compiled into its phrases, field filters, OR groups, exclusions and plain words.";
    // The namespace adds the has_structure property and the docstring to the generated class.
    nb::object cls = dataclasses.attr("make_dataclass")("ParsedQuery", fields, "namespace"_a = ns);
    // Sets the class's reported module to this extension module.
    cls.attr("__module__") = "vexo_retrieval._search_syntax";
    return cls;
}

nb::object parse_query(nb::handle query) {
    // The text is taken while the GIL is still held; only the core parse runs with it released,
    // and every Python object is built after it is taken back.
    std::string text = text_arg(query, "query");
    q::ParsedQuery parsed;
    {
        nb::gil_scoped_release unlocked;
        parsed = q::parse_query(text);
    }
    nb::list filters, groups;
    // Each field filter becomes a (name, value) tuple of str, matching the field's tuple[str, str]
    // annotation.
    for (const auto& [name, value] : parsed.field_filters) filters.append(nb::make_tuple(py_str(name), py_str(value)));
    for (const auto& group : parsed.or_groups) groups.append(str_list(group));
    return g_parsed_query("terms"_a = str_list(parsed.terms), "phrases"_a = str_list(parsed.phrases),
                          "field_filters"_a = filters, "or_groups"_a = groups, "negated"_a = str_list(parsed.negated),
                          "clean_query"_a = py_str(parsed.clean_query));
}

// ---- applying a parsed query --------------------------------------------------------------------

// A chunk field as compared: its value lower-cased, empty when absent, none or empty.
std::string lowered_field(nb::handle chunk, const char* key) {
    // The chunk only needs a get method; any falsy value, such as "", 0 or an empty list, counts
    // the same as a missing key.
    nb::object value = chunk.attr("get")(key);
    if (value.is_none() || !truthy(value)) return "";
    // A non-str value has to supply lower() itself, and its result then goes through text_arg.
    if (!nb::isinstance<nb::str>(value)) value = value.attr("lower")();
    return vexo::text::lower(text_arg(value, key));
}

std::pair<std::string, nb::object> unpack_filter(nb::handle entry) {
    // Any iterable pair is accepted, and the messages match Python's own unpacking errors; for
    // example, a 3-tuple gives "too many values to unpack (expected 2)".
    nb::object items = nb::borrow(PySequence_Fast(entry.ptr(), "cannot unpack a field filter that is not a pair"));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    if (n != 2) {
        std::string msg = n < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(n) + ")"
                                : "too many values to unpack (expected 2)";
        throw nb::value_error(msg.c_str());
    }
    nb::handle name = PySequence_Fast_GET_ITEM(items.ptr(), 0);
    nb::handle value = PySequence_Fast_GET_ITEM(items.ptr(), 1);
    // A name that is not a str is looked up as an empty name.
    return {nb::isinstance<nb::str>(name) ? nb::cast<std::string>(name) : std::string(), nb::borrow(value)};
}

// All filters must hold; a name that chunk_key_of maps to None is skipped, so an unknown field
// never rejects a chunk. The first failing filter rejects it without checking the rest.
bool passes(nb::handle chunk, nb::handle filters) {
    for (nb::handle entry : filters) {
        auto [name, value] = unpack_filter(entry);
        q::ChunkKey key = q::chunk_key_of(name);
        if (key == q::ChunkKey::None) continue;
        std::string compared;
        if (key == q::ChunkKey::Tags) {
            nb::object tags = chunk.attr("get")("tags", "");
            if (!nb::isinstance<nb::str>(tags)) continue;  // a list of tags or none is not compared
            compared = vexo::text::lower(nb::cast<std::string>(tags));
        } else {
            compared = lowered_field(chunk, q::chunk_key_name(key));
        }
        if (!q::contains(compared, text_arg(value, "field filter value"))) return false;
    }
    return true;
}

nb::object apply_field_filters(nb::object results, nb::handle parsed, nb::handle get_chunk_fn) {
    nb::object filters = parsed.attr("field_filters");
    // With nothing to apply, the caller's own results object is returned untouched; otherwise a
    // new list is returned.
    if (!truthy(filters) || get_chunk_fn.is_none() || !truthy(get_chunk_fn)) return results;
    nb::list filtered;
    for (nb::handle result : results) {
        nb::object chunk = get_chunk_fn(result["doc_id"]);
        // A result whose chunk cannot be found is dropped; for example, [a, b, c] with no chunk
        // for b keeps at most [a, c].
        if (chunk.is_none()) continue;
        if (passes(chunk, filters)) filtered.append(result);
    }
    return filtered;
}

// The text a callback gives for a result, lower-cased; empty for none or empty text.
std::string lowered_text(nb::handle get_text_fn, nb::handle result) {
    nb::object text = get_text_fn(result["doc_id"]);
    // A None or empty callback result is compared as empty text.
    if (text.is_none() || !truthy(text)) return "";
    return vexo::text::lower(text_arg(text, "text"));
}

void multiply_score(nb::handle result, nb::handle factor) {
    nb::object score = result["score"];
    // Python's own * is used, so an int score times an int boost stays an int.
    nb::object product = nb::steal(PyNumber_Multiply(score.ptr(), factor.ptr()));
    if (!product.is_valid()) throw nb::python_error();
    result[nb::str("score")] = product;
}

// Sorting on the negated score puts the highest first; list.sort is stable, so equal scores keep
// their order.
void sort_by_score(nb::handle results) { results.attr("sort")("key"_a = g_negated_score); }

std::vector<std::string> text_items(nb::handle items, const char* what) {
    std::vector<std::string> out;
    for (nb::handle item : items) out.push_back(text_arg(item, what));
    return out;
}

nb::object apply_phrase_boost(nb::object results, nb::handle parsed, nb::handle get_text_fn, nb::object boost) {
    nb::object phrases = parsed.attr("phrases");
    if (!truthy(phrases) || get_text_fn.is_none() || !truthy(get_text_fn)) return results;
    // A result is boosted at most once, however many phrases it holds.
    std::vector<std::string> wanted = q::lowered_phrases(text_items(phrases, "phrase"));
    for (nb::handle result : results)
        if (q::holds_a_phrase(wanted, lowered_text(get_text_fn, result))) multiply_score(result, boost);
    sort_by_score(results);
    // Scores are changed in place and the same list is re-sorted and returned.
    return results;
}

nb::object apply_or_boost(nb::object results, nb::handle parsed, nb::handle get_text_fn, nb::handle boost) {
    nb::object groups = parsed.attr("or_groups");
    if (!truthy(groups) || get_text_fn.is_none() || !truthy(get_text_fn)) return results;
    std::vector<std::vector<std::string>> wanted;
    for (nb::handle group : groups) wanted.push_back(text_items(group, "alternative"));
    // The boost is read as a float once; or_factor turns it and each group's match count into that
    // group's multiplier.
    double base = nb::cast<double>(nb::float_(boost));
    for (nb::handle result : results) {
        std::string text = lowered_text(get_text_fn, result);
        for (const auto& group : wanted)
            if (std::size_t matches = q::or_matches(group, text)) multiply_score(result, nb::float_(q::or_factor(matches, base)));
    }
    sort_by_score(results);
    return results;
}

}  // namespace

NB_MODULE(_search_syntax, m) {
    m.doc() = "Structured query syntax: phrases, field filters, OR groups and exclusions, and their use on results.";
    // The handle is released here and kept for the life of the process; the module attribute holds
    // the class too.
    g_parsed_query = make_parsed_query_class().release();
    m.attr("ParsedQuery") = g_parsed_query;
    // The sort key negates through Python's unary minus, so it works for any numeric type a score
    // has.
    g_negated_score = nb::cpp_function([](nb::handle result) {
        nb::object score = result["score"];
        nb::object negated = nb::steal(PyNumber_Negative(score.ptr()));
        if (!negated.is_valid()) throw nb::python_error();
        return negated;
    }).release();

    // The patterns as Python's re would read them, for callers that want to match the same text;
    // parse_query itself scans with the core's linear scanners.
    nb::module_ re = nb::module_::import_("re");
    m.attr("_FIELD") = re.attr("compile")(R"re(\b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+)))re");
    m.attr("_QUOTED") = re.attr("compile")(R"re("([^"]*)")re");
    m.attr("_OR_GROUP") = re.attr("compile")(R"re(\(([^)]+)\))re");
    // Matches a word after "NOT " or straight after "-", at the start of the text or after
    // whitespace.
    m.attr("_NEGATION") = re.attr("compile")(R"re((?:^|\s)(?:NOT\s+|-(?=\w))(\w+))re");

    m.def("parse_query", &parse_query, "query"_a, "Compile a query text into a ParsedQuery.");
    // Without get_chunk_fn, field filters cannot be checked and the results come back unchanged.
    m.def("apply_field_filters", &apply_field_filters, "results"_a, "parsed"_a, "get_chunk_fn"_a = nb::none(),
          "Keep the results whose chunk satisfies every field filter, in their order.");
    // The default boosts are the core's constants, read once when the functions are defined.
    m.def("apply_phrase_boost", &apply_phrase_boost, "results"_a, "parsed"_a, "get_text_fn"_a = nb::none(),
          "boost"_a = q::kPhraseBoost, "Multiply the score of results holding a phrase by boost and re-sort in place.");
    m.def("apply_or_boost", &apply_or_boost, "results"_a, "parsed"_a, "get_text_fn"_a = nb::none(),
          "boost"_a = q::kOrBoost, "Raise the score of results holding OR alternatives and re-sort in place.");
}
