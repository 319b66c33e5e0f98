// The tool gateway's rules and the JSON writer, without Python.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/json_writer.hpp"
#include "gateway/gateway.hpp"

namespace gw = vexo::gateway;
namespace jw = vexo::json_writer;

namespace {

void source_names() {
    struct Case {
        const char* path;
        std::optional<std::string> name;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"/data/docs/", std::nullopt, "docs"},       {"/data/a.pdf", std::nullopt, "a.pdf"},
        {"https://h/u/repo.git", std::nullopt, "repo.git"}, {"https://h/page/", std::nullopt, "page"},
        {"/", std::nullopt, "unnamed"},              {"dir\\sub\\", std::nullopt, "dir\\sub"},
        {"/x/y", std::string(""), "y"},              {"/x/y", std::string("given"), "given"},
    };
    for (const auto& c : cases) check(gw::source_name(c.path, c.name) == c.expected, std::string("name of ") + c.path);
}

void weights_from_text() {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"0.5", 0.5}, {" 2 ", 2.0}, {"1e-1", 0.1}, {"+3.", 3.0}, {"-.25", -0.25}, {"1e-400", 0.0},
        {"", std::nullopt}, {".", std::nullopt}, {"abc", std::nullopt}, {"1e", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {"1_0", std::nullopt},
    };
    for (const auto& c : cases) check(gw::weight_from_text(c.text) == c.value, std::string("weight ") + c.text);
    check(!gw::finite(NAN) && !gw::finite(INFINITY) && gw::finite(-1.0) == -1.0, "finite");
}

void texts() {
    check(gw::is_blank(" \t\n\u3000") && !gw::is_blank(" x "), "blank");
    check(gw::cut("h\xC3\xA9llo", 2) == "h\xC3\xA9", "cut counts code points");
    check(gw::report_score(3.14159265) == 3.1416 && gw::report_score(0.00005) == 0.0001, "rounding");
    check(std::string(gw::confidence(3, 5.00004)) == "HIGH" && std::string(gw::confidence(2, 9)) == "MEDIUM" &&
              std::string(gw::confidence(3, 5.0)) == "MEDIUM",
          "confidence");
    check(gw::working_memory_key(gw::session_part(std::nullopt), "k") == "wm:default:k", "working memory key");
    check(gw::unknown_weight_message("x", {"b", "a"}) == "Unknown weight: x. Valid: ['a', 'b']", "unknown weight");
    check(gw::answer_prompt("q", {{"", "t"}}) ==
              "Question: q\n\nContext:\n[1] :\nt\n\nAnswer the question using ONLY the context above. Cite sources "
              "with [N] markers.",
          "prompt with an empty label");
    check(!gw::path_type(std::string("/etc\0/passwd", 12), "github.com"), "a NUL byte names nothing");
    check(gw::path_type("/", "github.com") == std::string("directory"), "root is a directory");
}

void float_reprs() {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},       {0.1, "0.1"},         {-0.0, "-0.0"},    {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
        {123456.789, "123456.789"}, {2.5e300, "2.5e+300"}, {NAN, "NaN"}, {-INFINITY, "-Infinity"},
    };
    for (const auto& c : cases) check(jw::float_repr(c.value) == c.text, std::string("repr ") + c.text);
}

void writer_layout() {
    jw::Writer compact;
    compact.begin_object();
    compact.key("a");
    compact.number(2.0);
    compact.key("b");
    compact.begin_array();
    compact.end_array();
    compact.end_object();
    check(compact.text() == "{\"a\": 2.0, \"b\": []}", "compact layout");

    jw::Writer indented(2);
    indented.begin_array();
    indented.string("\xC3\xA9\t");
    indented.begin_object();
    indented.key("k");
    indented.null();
    indented.end_object();
    indented.end_array();
    check(indented.text() == "[\n  \"\\u00e9\\t\",\n  {\n    \"k\": null\n  }\n]", "indented layout");
}

void home_expansion() {
    setenv("HOME", "/home/ann/", 1);
    check(gw::expand_home("~/notes") == "/home/ann/notes", "~/notes");
    check(gw::expand_home("~") == "/home/ann", "~ alone");
    check(gw::expand_home("/srv/~/x") == "/srv/~/x" && gw::expand_home("notes~") == "notes~", "~ inside kept");
    check(gw::expand_home("~root/x") == "/root/x", "~user");
    check(gw::expand_home("~vexo-no-such-user/x") == "~vexo-no-such-user/x", "unknown user kept");
    check(gw::expand_home("https://h/~ann/") == "https://h/~ann/", "address kept");
    setenv("HOME", "/", 1);
    check(gw::expand_home("~/x") == "/x", "home at the root");
}

}  // namespace

int main() {
    home_expansion();
    source_names();
    weights_from_text();
    texts();
    float_reprs();
    writer_layout();
    return native_test::finish("gateway");
}
