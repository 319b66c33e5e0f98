/*
 * Binds the ingest chunking routines for Python, converting each str to a UTF-32 string on the way
 * in and back to str on the way out. chunk_text is the public entry point; the underscored
 * functions expose its individual steps. _emit_chunk keeps a caller-owned dict as the entity
 * window: it loads the dict into an EntityWindow, updates that window with the new chunk's names,
 * and writes the result back into the same dict, so the dict carries the window from one call to
 * the next.
 */
#include "chunker/module.hpp"
#include "py_text.hpp"

#include "ingest/chunking.hpp"

#include "py_string.hpp"
#include <nanobind/stl/vector.h>

namespace vexo::chunker_binding {

namespace {

using ingest::EntityWindow;
using ingest::TextChunk;
using py::from_u32;
using py::to_u32;

nb::dict chunk_to_dict(const TextChunk& chunk) {
    nb::dict d;
    d["text"] = from_u32(chunk.text);
    d["char_start"] = chunk.char_start;
    d["line_start"] = chunk.line_start;
    return d;
}

nb::list chunk_text(nb::handle text, long target_tokens, long overlap_tokens) {
    // The text is converted while the GIL is still held, because the conversion reads the Python
    // object.
    std::u32string source = to_u32(text);
    std::vector<TextChunk> chunks;
    {
        nb::gil_scoped_release unlocked;
        chunks = ingest::chunk_text(source, target_tokens, overlap_tokens);
    }
    nb::list out;
    for (const auto& chunk : chunks) out.append(chunk_to_dict(chunk));
    return out;
}

nb::list split_long_paragraph(nb::handle text, long target_tokens, long overlap_tokens) {
    nb::list out;
    // Unlike chunk_text, this split runs with the GIL held.
    for (const auto& piece : ingest::split_long_paragraph(to_u32(text), target_tokens, overlap_tokens)) {
        nb::dict d;
        d["text"] = from_u32(piece);
        out.append(d);
    }
    return out;
}

nb::list strings_to_list(const std::vector<std::u32string>& strings) {
    nb::list out;
    for (const auto& s : strings) out.append(from_u32(s));
    return out;
}

EntityWindow window_from_dict(nb::dict window) {
    EntityWindow out;
    // A value that is not an integer raises while it is cast.
    for (auto [name, index] : window) out[to_u32(name)] = nb::cast<long long>(index);
    return out;
}

// Brings the caller's dict in line with the updated window, in place.
void sync_window(nb::dict window, const EntityWindow& updated) {
    // Stale keys are gathered first because a dict must not change size while it is being
    // iterated.
    nb::list stale;
    for (auto [name, index] : window)
        if (!updated.count(to_u32(name))) stale.append(name);
    for (auto name : stale) PyDict_DelItem(window.ptr(), name.ptr());
    // The same dict object is updated in place, so a caller holding it sees the new window.
    for (const auto& [name, index] : updated) window[from_u32(name)] = index;
}

void emit_chunk(nb::list parts, long long char_start, nb::list chunks, std::vector<std::size_t> line_starts,
                nb::dict entity_window) {
    std::vector<std::u32string> part_texts;
    for (auto part : parts) part_texts.push_back(to_u32(part));
    std::u32string text = ingest::join_chunk_parts(part_texts);
    nb::dict chunk;
    chunk["text"] = from_u32(text);
    chunk["char_start"] = char_start;
    chunk["line_start"] = ingest::line_at_char(line_starts, char_start);
    chunks.append(chunk);
    EntityWindow window = window_from_dict(entity_window);
    // The chunk is appended first, so its index is len(chunks) - 1; the third chunk emitted, for
    // example, records its names under index 2.
    ingest::update_entity_window(window, ingest::extract_entity_names(text),
                                 static_cast<long long>(nb::len(chunks)) - 1);
    sync_window(entity_window, window);
}

nb::str make_context_prefix(nb::dict entity_window) {
    return from_u32(ingest::make_context_prefix(window_from_dict(entity_window)));
}

nb::tuple entity_sort_key(nb::handle item) {
    // Larger values sort first and ties fall back to the name: ("Alice", 3) gives (-3, "Alice"),
    // which sorts before (-1, "Bob").
    return nb::make_tuple(-nb::borrow(item[1]), nb::borrow(item[0]));
}

nb::frozenset context_stop_set() {
    nb::list words;
    for (const auto& w : ingest::context_stop_words()) words.append(nb::str(w.c_str()));
    return nb::frozenset(words);
}

}  // namespace

void register_chunking(nb::module_& m) {
    nb::module_ re = nb::module_::import_("re");
    // The first pattern splits after `.`, `!` or `?` followed by whitespace; the second matches
    // capitalised words of three or more letters.
    m.attr("_SENTENCE_RE") = re.attr("compile")(R"((?<=[.!?])\s+)");
    m.attr("_PROPER_NOUN_RE") = re.attr("compile")(R"(\b([A-Z][a-z]{2,})\b)");
    m.attr("_CONTEXT_STOP") = context_stop_set();
    m.attr("_ENTITY_WINDOW_DEPTH") = ingest::kEntityWindowDepth;

    m.def("chunk_text", &chunk_text, nb::arg("text"), nb::arg("target_tokens") = ingest::kDefaultTargetTokens,
          nb::arg("overlap_tokens") = ingest::kDefaultOverlapTokens,
          "Cut a document's text into overlapping chunks of about target_tokens words.");
    m.def("_split_long_paragraph", &split_long_paragraph, nb::arg("text"), nb::arg("target_tokens"),
          nb::arg("overlap_tokens"));
    m.def("_emit_chunk", &emit_chunk, nb::arg("parts"), nb::arg("char_start"), nb::arg("chunks"),
          nb::arg("line_starts"), nb::arg("entity_window"));
    m.def("_extract_entity_names", [](nb::handle text) { return strings_to_list(ingest::extract_entity_names(to_u32(text))); },
          nb::arg("text"));
    m.def("_make_context_prefix", &make_context_prefix, nb::arg("entity_window"));
    m.def("_entity_sort_key", &entity_sort_key, nb::arg("item"));
    m.def("_estimate_tokens", [](nb::handle text) { return ingest::estimate_tokens(to_u32(text)); }, nb::arg("text"));
    m.def("_build_line_starts", [](nb::handle text) { return ingest::build_line_starts(to_u32(text)); },
          nb::arg("text"));
    m.def("_line_at_char", &ingest::line_at_char, nb::arg("line_starts"), nb::arg("char_offset"));
}

}  // namespace vexo::chunker_binding
