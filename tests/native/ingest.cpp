// Core checks of the chunker and the process runner, without Python.
#include "check.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "ingest/chunking.hpp"
#include "ingest/ingest.hpp"

#include <cstdio>
#include <string>
#include <system_error>


static void chunks_of_worked_example() {
    std::u32string text = vexo::text::decode_utf8(
        "Kestrel Bay lies north of Tolland.\nBoats leave at dawn.\n\n"
        "The harbour office keeps a ledger. Fees are paid at Kestrel Bay.\n\nTolland sends grain.\n");
    auto chunks = vexo::ingest::chunk_text(text, 12, 3);
    check(chunks.size() == 3, "three chunks");
    if (chunks.size() != 3) return;
    check(chunks[1].char_start == 41 && chunks[1].line_start == 2, "chunk 1 starts at 41 on line 2");
    check(chunks[2].char_start == 106 && chunks[2].line_start == 4, "chunk 2 starts at 106 on line 4");
    check(vexo::text::encode_utf8(chunks[2].text).rfind("[Context: Fees, Kestrel Bay, Boats, Tolland]", 0) == 0,
          "chunk 2 context line");
}

static void repository_names() {
    using vexo::ingest::repository_name;
    check(repository_name("https://h/org/tool.git") == "tool", "tool.git");
    check(repository_name("https://h/org/tool//") == "tool", "trailing slashes");
    check(repository_name("https://h/org/tool.GIT") == "tool.GIT", ".GIT kept");
    check(repository_name("tool") == "tool", "no slash");
    check(repository_name("///").empty(), "only slashes");
}

static void process_runner() {
    auto r = vexo::process::run({"sh", "-c", "printf out; printf err >&2; read x || echo no-input; exit 7"});
    check(r.status == 7, "exit status");
    check(r.out == "outno-input\n" && r.err == "err", "captured streams, empty input");
    r = vexo::process::run({"sh", "-c", "printf \"$VEXO_PROBE\""}, {{"VEXO_PROBE", "set"}});
    check(r.out == "set", "environment override");
    r = vexo::process::run({"sh", "-c", "kill -TERM $$"});
    check(r.status == -15, "signal as negative status");
    bool thrown = false;
    try {
        vexo::process::run({"vexo-no-such-program"});
    } catch (const std::system_error&) {
        thrown = true;
    }
    check(thrown, "missing program throws");
}

int main() {
    chunks_of_worked_example();
    repository_names();
    process_runner();
    return native_test::finish("ingest");
}
