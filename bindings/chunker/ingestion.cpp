#include "chunker/module.hpp"
#include "chunker/report.hpp"
#include "py_console.hpp"
#include "py_file_stamps.hpp"
#include "py_interrupt.hpp"
#include "py_text.hpp"
#include "py_walk_selection.hpp"

#include "py_string.hpp"

#include "ingest/chunking.hpp"
#include "ingest/ingest.hpp"
#include "ingest/report.hpp"
#include "store/file_stamps.hpp"
#include "store/folder_walk.hpp"
#include "store/reread.hpp"
#include "store/source_identity.hpp"
#include "store/place.hpp"
#include "readers/context.hpp"
#include "readers/file_bytes.hpp"
#include "readers/plain_text.hpp"
#include "common/beneath.hpp"
#include "common/name_text.hpp"
#include "common/path_text.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vexo::chunker_binding {

namespace {

using py::fs_decode;
using py::fs_encode;
using py::from_u32;
using py::to_u32;

[[noreturn]] void raise_os_error(const std::system_error& e, const std::string& filename) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw nb::python_error();
}

// A path's bytes as the system names the file (os.fsencode): a name that is not UTF-8 keeps its
// own bytes, so its hash, its stored text and its reopening all name that one file.
std::string path_bytes(nb::handle path) { return fs_encode(path); }

// The place a path names (store/place.hpp), as the str the readers and the records take: a file
// is named by its place on every road, so two folders never share a name or an id.
nb::str placed(nb::handle path) {
    std::string text = fs_encode(path);
    // A file pinned for its read is named by the text it was pinned by: placing it again could
    // name another file (a link swapped in), which the read would then open instead.
    if (const beneath::Pinned* pin = beneath::pinned(); pin && pin->path() == text) return nb::str(path);
    std::string place;
    {
        nb::gil_scoped_release unlocked;
        place = store::place_of(text);
    }
    return fs_decode(place);
}

nb::str file_hash(nb::handle path) { return nb::str(ingest::file_hash(path_bytes(path)).c_str()); }

bool is_blank(const std::u32string& text) { return ingest::estimate_tokens(text) == 0; }

// A name as the records, the store and every answer hold it: its text (common/name_text.hpp).
nb::str name_str(std::string_view bytes) { return bridge::py_str(names::name_text(bytes)); }

std::u32string base_name(const std::u32string& path) {
    std::size_t slash = path.rfind(U'/');
    return slash == std::u32string::npos ? path : path.substr(slash + 1);
}

nb::dict make_record(const nb::str& doc_id, const nb::str& title, const ingest::TextChunk& chunk,
                     nb::handle file_path, nb::handle source_name) {
    nb::dict record;
    record["doc_id"] = doc_id;
    record["title"] = title;
    record["text"] = from_u32(chunk.text);
    record["source_file"] = file_path;
    record["source_name"] = source_name;
    record["line"] = chunk.line_start;
    return record;
}

// The reader's label of a read: the second element of its pair, when it is text.
std::string read_label(nb::handle read) {
    if (nb::len(read) < 2) return "no label";
    nb::object label = read[1];
    if (!nb::isinstance<nb::str>(label)) return "no label";
    return nb::cast<std::string>(label);
}

// The file is read by its place's bytes; its records name it by their text. The id's hash is
// taken over the bytes, so a name's id is the same in every version, and a name that is its own
// text keeps the id it always had.
nb::list chunk_file(nb::object given_path, nb::object source_name) {
    nb::object file_path = placed(given_path);
    std::string place = fs_encode(file_path);
    report_starting(place);
    nb::object read = self().attr("read_file")(file_path);
    std::u32string text = to_u32(read[0]);
    nb::list records;
    if (is_blank(text)) {
        report_finished(place, ingest::no_text_reason(read_label(read)));
        return records;
    }
    std::vector<ingest::TextChunk> chunks;
    {
        nb::gil_scoped_release unlocked;
        chunks = ingest::chunk_text(text);
    }
    std::string title = names::name_text(path_text::base_name(place));
    std::string id_stem = ingest::file_hash(place) + ":" + title + ":";
    nb::str source_file = name_str(place), title_str = bridge::py_str(title);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        records.append(make_record(bridge::py_str(id_stem + std::to_string(i)), title_str, chunks[i], source_file, source_name));
    report_finished(place, std::nullopt, ingest::left_out_note(read_label(read)));
    return records;
}

// The crawl is bound at the moment of use: loading the chunker does not load the crawler.
nb::list chunk_web(nb::object url, nb::object source_name, nb::object max_depth, nb::object max_pages) {
    nb::object crawl = nb::module_::import_("vexo_retrieval.site_crawler").attr("crawl");
    nb::object pages = crawl(url, nb::arg("max_depth") = max_depth, nb::arg("max_pages") = max_pages);
    nb::list records;
    for (nb::handle page : pages) {
        nb::object page_url = page["url"];
        nb::object title = page.attr("get")("title");
        if (title.is_none() || !bridge::truthy(title)) title = page_url;
        std::u32string id_stem = text::decode_utf8(ingest::file_hash(path_bytes(page_url)) + ":");
        std::u32string text = to_u32(page["text"]);
        std::vector<ingest::TextChunk> chunks;
        {
            nb::gil_scoped_release unlocked;
            chunks = ingest::chunk_text(text);
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            nb::str doc_id = from_u32(id_stem + text::decode_utf8(std::to_string(i)));
            records.append(make_record(doc_id, nb::str(title), chunks[i], page_url, source_name));
        }
    }
    return records;
}

// "Kind: message" of an error, as UTF-8 whatever the message holds.
std::string error_text(nb::python_error& e) {
    nb::object kind = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__");
    nb::object text = nb::str("{}: {}").attr("format")(kind, e.value());
    nb::bytes utf8 = nb::borrow<nb::bytes>(text.attr("encode")("utf-8", "backslashreplace"));
    return std::string(utf8.c_str(), utf8.size());
}

// Why chunk_file refused a file, as the skipped list tells it: the error's own words (a name is
// never the reason, whatever its encoding).
nb::str skip_reason(nb::python_error& e) { return nb::str(e.value()); }

// Records of one file through the module's chunk_file; an unreadable file gives none, is reported
// with its error, and is added to `skipped` (when the caller gave a list) with the reason.
bool append_file_records(nb::handle chunk_file_fn, nb::handle path, nb::handle source_name, nb::list& docs,
                         nb::handle skipped) {
    try {
        nb::object records = chunk_file_fn(path, source_name);
        for (auto record : records) docs.append(record);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        report_finished(fs_encode(path), error_text(e));
        if (!skipped.is_none()) skipped.attr("append")(nb::make_tuple(name_str(fs_encode(path)), skip_reason(e)));
        return false;
    }
}

// The tree's walk, with what it passed over reported (and added to `skipped` when given a list).
store::WalkResult walk_and_report(const std::string& root, nb::handle skipped) {
    store::WalkSelection selection = py::walk_selection();
    store::WalkResult walk;
    {
        nb::gil_scoped_release unlocked;
        walk = store::walk_tree(root, selection);
    }
    report_expect(walk.documents.size());
    report_passed_over(root, walk.passed_over);
    report_passed_by(walk.passed_by);
    for (const auto& entry : walk.skipped) {
        report_finished(entry.path, entry.reason);  // a file the walk could not take is not silent
        if (!skipped.is_none()) skipped.attr("append")(nb::make_tuple(name_str(entry.path), nb::str(entry.reason.c_str())));
    }
    return walk;
}

// The files of a tree the one walk takes for the given extensions (SKIP_DIRS as the chunker's), in
// walk order, named by their text; nothing is reported.
nb::list walk_files(nb::object dir_path, nb::object extensions) {
    store::WalkSelection selection = py::walk_selection();
    selection.extensions = py::name_set(extensions);
    std::string root = fs_encode(placed(dir_path));
    store::WalkResult walk;
    {
        nb::gil_scoped_release unlocked;
        walk = store::walk_tree(root, selection);
    }
    nb::list out;
    for (const auto& path : walk.documents) out.append(name_str(path));
    return out;
}

nb::tuple chunk_directory(nb::object dir_path, nb::object source_name, nb::object skipped) {
    nb::module_ m = self();
    store::WalkResult walk = walk_and_report(fs_encode(placed(dir_path)), skipped);
    nb::object chunk_file_fn = m.attr("chunk_file");
    nb::list docs;
    for (const auto& path : walk.documents)
        append_file_records(chunk_file_fn, fs_decode(path), source_name, docs, skipped);
    nb::list bib_files;
    for (const auto& path : walk.bibliographies) bib_files.append(fs_decode(path));
    nb::object citations = m.attr("_build_citations")(bib_files, docs);
    return nb::make_tuple(docs, citations);
}

[[noreturn]] void throw_os_error(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw nb::python_error();
}

template <typename F>
void without_gil(F&& work) {
    nb::gil_scoped_release unlocked;
    work();
}

// The store's stamps (their paths as text) as the walk compares them: by the system's bytes.
std::vector<store::FileStamp> stamps_by_bytes(nb::handle stamps) {
    std::vector<store::FileStamp> out = py::file_stamps_from(stamps);
    for (auto& stamp : out) stamp.path = names::name_bytes(stamp.path);
    return out;
}

// A stamp for the store: its path as text.
nb::tuple stamp_for_store(store::FileStamp stamp) {
    stamp.path = names::name_text(stamp.path);
    return py::file_stamp_tuple(stamp);
}

void say_reader_changed(const store::ReadPlan& plan) {
    if (plan.reader_changed) bridge::print_error_line("  " + store::reader_changed_line(plan.reader_changed));
}

// Files kept unread: named, with the stamps they keep.
void append_kept(const std::vector<store::FileStamp>& files, nb::list& kept, nb::list& stamps) {
    for (const auto& st : files) {
        kept.append(name_str(st.path));
        stamps.append(stamp_for_store(st));
    }
}

// Files found unchanged are done: said as read without a problem.
void report_unchanged(const std::vector<store::FileStamp>& files) {
    for (const auto& st : files) {
        report_starting(st.path);
        report_finished(st.path, std::nullopt);
    }
}

// A folder ingested again: the walk of chunk_directory, but the files the plan (store/reread.hpp)
// keeps are not read. `held`: rows are stored under the folder (none: some stamps are). Returns
// (records of the files read, the files kept unread, the stamps of every file the folder now holds
// that was read or kept, the folders that could not be listed), named by their text.
nb::tuple chunk_directory_changes(nb::object dir_path, nb::object source_name, nb::object stamps, nb::object skipped,
                                  nb::object held) {
    std::vector<store::FileStamp> stored = stamps_by_bytes(stamps);
    std::string root = fs_encode(placed(dir_path));
    store::WalkResult walk = walk_and_report(root, skipped);
    const std::string name = nb::cast<std::string>(nb::str(source_name));
    const std::optional<bool> holds = held.is_none() ? std::nullopt : std::optional<bool>(bridge::truthy(held));
    store::Reread plan;
    without_gil([&] { plan = store::plan_folder_reread(root, name, walk, stored, holds); });
    if (plan.refusal) throw_os_error(*plan.refusal);
    nb::object chunk_file_fn = self().attr("chunk_file");
    nb::list docs, kept, new_stamps, unlisted;
    for (const auto& folder : plan.unlisted) {
        report_finished(folder.path, folder.line);
        unlisted.append(name_str(folder.path));
    }
    append_kept(plan.below_unlisted, kept, new_stamps);
    report_unchanged(plan.by_stamps.kept);
    append_kept(plan.by_stamps.kept, kept, new_stamps);
    say_reader_changed(plan.by_stamps);
    for (const auto& path : plan.by_stamps.read) {
        std::optional<store::StampedRead> reading;
        without_gil([&] { reading.emplace(path); });
        const std::size_t before = nb::len(docs);
        bool read = append_file_records(chunk_file_fn, fs_decode(path), source_name, docs, skipped);
        if (read && reading->stamp()) {
            new_stamps.append(stamp_for_store(*reading->stamp()));
        } else if (nb::len(docs) == before) {
            if (auto had = plan.by_stamps.kept_when_unread(path)) {
                kept.append(name_str(path));
                new_stamps.append(stamp_for_store(*had));
            }
        }
    }
    return nb::make_tuple(docs, kept, new_stamps, unlisted);
}

int without_gil_open_error(const std::string& path) {
    nb::gil_scoped_release unlocked;
    return files::open_error(path);
}

// A file ingested again: read only when its stamp says it changed. Returns (its records, the
// file when it was left unread, its stamp).
nb::tuple chunk_file_changes(nb::object given_path, nb::object source_name, nb::object stamps) {
    std::vector<store::FileStamp> stored = stamps_by_bytes(stamps);
    nb::object file_path = placed(given_path);
    std::string path = fs_encode(file_path);
    store::Reread plan;
    without_gil([&] { plan = store::plan_file_reread(path, stored); });
    say_reader_changed(plan.by_stamps);
    nb::list docs, kept, new_stamps;
    report_unchanged(plan.by_stamps.kept);
    append_kept(plan.by_stamps.kept, kept, new_stamps);
    if (!plan.by_stamps.read.empty()) {
        // A single file's failure is the call's, as chunk_file's is. A file that gave no text is a
        // change (its rows go), unless it gave none because it cannot be read now: then the call
        // fails and its rows stay.
        std::optional<store::StampedRead> reading;
        without_gil([&] { reading.emplace(path); });
        nb::object records = self().attr("chunk_file")(file_path, source_name);
        std::optional<store::FileStamp> stamp = reading->stamp();
        reading.reset();  // the look below is at the path as it is now, not at the file read
        if (nb::len(records) == 0)
            if (int error = without_gil_open_error(path)) raise_os_error(std::system_error(error, std::generic_category()), path);
        for (auto record : records) docs.append(record);
        if (stamp) new_stamps.append(stamp_for_store(*stamp));
    }
    return nb::make_tuple(docs, kept, new_stamps);
}

// from vexo_retrieval.citations import <name>
nb::object import_citation_function(nb::module_& citations, const char* name) {
    if (!nb::hasattr(citations, name)) {
        std::string message = std::string("cannot import name '") + name + "' from 'vexo_retrieval.citations'";
        PyErr_SetString(PyExc_ImportError, message.c_str());
        throw nb::python_error();
    }
    return citations.attr(name);
}

// A bibliography's text, read as the text reader reads the same file for its chunks (opened
// beneath the guard, the one decoding decision), so that its entries and its chunks hold the same
// words: decoded alone as UTF-8, a Latin-1 file's authors lost their accented letters here only.
// A file that cannot be read is an OSError, which passes the file over.
nb::str bibliography_text(nb::handle path) {
    const std::string name = fs_encode(path);
    readers::FileBytes file;
    {
        nb::gil_scoped_release unlocked;
        file = readers::read_file_bytes(name, readers::Limits{}.max_file_bytes);
    }
    if (!file.ok) {
        PyErr_SetString(PyExc_OSError, "the bibliography cannot be read");
        throw nb::python_error();
    }
    const std::string text = readers::text_from_bytes(file.bytes, name).text;
    return nb::str(text.data(), text.size());
}

// Entries of one bibliography file, or none when it cannot be opened, read or parsed for an
// operating-system reason.
void append_bib_entries(nb::handle path, nb::handle parse_bibtex, nb::list& entries) {
    try {
        nb::object parsed = parse_bibtex(bibliography_text(path));
        for (auto entry : parsed) entries.append(entry);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

nb::list candidate_files(nb::handle docs) {
    nb::list candidates;
    nb::set seen;
    for (auto doc : docs) {
        nb::object source_file = doc.attr("get")("source_file");
        if (!bridge::truthy(source_file) || seen.contains(source_file)) continue;
        seen.add(source_file);
        candidates.append(source_file);
    }
    return candidates;
}

nb::object build_citations(nb::object bib_files, nb::object docs) {
    nb::module_ citations = nb::module_::import_("vexo_retrieval.citations");
    nb::object parse_bibtex = import_citation_function(citations, "parse_bibtex");
    nb::object match_bib_to_files = import_citation_function(citations, "match_bib_to_files");
    nb::object extract_from_filename = import_citation_function(citations, "extract_from_filename");

    nb::list candidates = candidate_files(docs);
    nb::list entries;
    for (auto path : bib_files) append_bib_entries(path, parse_bibtex, entries);
    nb::object citation_map = nb::dict();
    if (nb::len(entries) && nb::len(candidates)) citation_map = match_bib_to_files(entries, candidates);

    for (auto candidate : candidates) {
        int known = PySequence_Contains(citation_map.ptr(), candidate.ptr());
        if (known < 0) throw nb::python_error();
        if (known) continue;
        nb::object metadata = extract_from_filename(from_u32(base_name(to_u32(candidate))));
        if (bridge::truthy(metadata)) citation_map[candidate] = metadata;
    }
    return citation_map;
}

// A clone started on the main thread asks for Ctrl-C while it waits on git (the GIL released);
// `asked` tells the caller to raise what Python's handler raised.
std::function<bool()> interrupt_question(bool& asked) {
    std::function<bool()> question = bridge::ctrl_c_question();
    if (!question) return {};
    return [question, &asked] { return asked = question(); };
}

nb::object clone_and_chunk(nb::object git_url, nb::object source_name, nb::object clone_dir) {
    std::string url = fs_encode(git_url);
    ingest::check_repository_url(url);
    if (clone_dir.is_none()) {
        std::string name = ingest::repository_name(url);
        ingest::check_repository_name(name, url);
        std::string module_file = fs_encode(self().attr("__file__"));
        std::string base;
        try {
            base = ingest::repos_base_dir(module_file);
        } catch (const std::system_error& e) {
            raise_os_error(e, module_file);
        }
        clone_dir = fs_decode(path_text::join_path(base, ingest::clone_folder_name(url)));
    }
    std::string target = fs_encode(clone_dir);
    double timeout = nb::cast<double>(self().attr("_GIT_TIMEOUT"));
    const ingest::CloneBounds bounds{nb::cast<std::uint64_t>(self().attr("GIT_MAX_FILES")),
                                     nb::cast<std::uint64_t>(self().attr("GIT_MAX_BYTES"))};
    std::optional<ingest::CloneFailure> failure;
    bool interrupted = false;
    std::function<bool()> interrupt = interrupt_question(interrupted);
    try {
        nb::gil_scoped_release unlocked;
        std::optional<process::StopCheck> stop;
        if (interrupt) stop.emplace(interrupt);
        failure = ingest::clone_repository(url, target, timeout, bounds);
    } catch (const std::system_error& e) {
        if (interrupted) throw nb::python_error();
        raise_os_error(e, "git");
    }
    if (interrupted) throw nb::python_error();  // the clone was killed and its folder removed
    if (failure && !failure->refusal.empty()) throw nb::value_error(failure->refusal.c_str());
    if (failure) {
        nb::list command;
        for (const auto& arg : failure->command) command.append(fs_decode(arg));
        auto text_of = [](const std::string& s) { return nb::str(s.data(), s.size()); };
        nb::object subprocess = nb::module_::import_("subprocess");
        nb::object error =
            failure->timed_out
                ? subprocess.attr("TimeoutExpired")(command, timeout, text_of(failure->out), text_of(failure->err))
                : self().attr("_GitCloneError")(failure->status, command, text_of(failure->out), text_of(failure->err));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    // A clone is read beneath its own folder, by its real path: a link in the repository that
    // leads out of it is never followed, whatever guard the call runs under.
    beneath::Guard own({target});
    nb::object walked = own.folders().empty() ? clone_dir : nb::object(fs_decode(own.folders().front().place));
    nb::object result = self().attr("chunk_directory")(walked, source_name);
    return nb::make_tuple(clone_dir, result[0], result[1]);
}

nb::frozenset skip_dirs() {
    nb::list names;
    for (const char* name : store::kSkipDirs) names.append(nb::str(name));
    return nb::frozenset(names);
}

// A failed clone is the CalledProcessError its callers expect (status, command, output), whose
// message is git's own words: the command line says nothing the user can act on.
nb::object git_clone_error_class(nb::handle module) {
    nb::dict body;
    body["__module__"] = module.attr("__name__");
    body["__doc__"] = "A git clone that ended with a non-zero status; its message is git's own.";
    body["__str__"] = nb::cpp_function(
        [](nb::handle self) {
            nb::object err = self.attr("stderr");
            std::string said = nb::isinstance<nb::str>(err) ? nb::cast<std::string>(err) : std::string();
            std::string message = ingest::clone_failure_message(nb::cast<int>(self.attr("returncode")), said);
            return nb::str(message.data(), message.size());
        },
        nb::is_method());
    nb::object base = nb::module_::import_("subprocess").attr("CalledProcessError");
    return nb::module_::import_("builtins").attr("type")("_GitCloneError", nb::make_tuple(base), body);
}

}  // namespace

void register_ingestion(nb::module_& m) {
    m.attr("_GitCloneError") = git_clone_error_class(m);
    m.attr("SKIP_DIRS") = skip_dirs();
    m.def("_file_hash", &file_hash, nb::arg("path"),
          "First 8 hex digits of the MD5 of the path's bytes (its UTF-8 text, or the system's bytes of a name that is not UTF-8).");
    m.def("chunk_file", &chunk_file, nb::arg("file_path"), nb::arg("source_name"),
          "Read one file through read_file and return its chunk records.");
    m.def("chunk_directory", &chunk_directory, nb::arg("dir_path"), nb::arg("source_name"),
          nb::arg("skipped") = nb::none(),
          "Chunk every selected file of a tree; returns (records, citation map). Files passed over (a path "
          "past the system limit, an OS or value error of chunk_file) are appended to "
          "`skipped`, when given a list, as (path, reason).");
    m.def("_walk_files", &walk_files, nb::arg("dir_path"), nb::arg("extensions"),
          "The files of a tree that the ingest's walk takes for these extensions, in walk order.");
    m.attr("_chunk_directory_builtin") = m.attr("chunk_directory");
    m.attr("_chunk_file_builtin") = m.attr("chunk_file");
    m.def("_chunk_file_changes", &chunk_file_changes, nb::arg("file_path"), nb::arg("source_name"), nb::arg("stamps").none());
    m.def("_chunk_directory_changes", &chunk_directory_changes, nb::arg("dir_path"), nb::arg("source_name"),
          nb::arg("stamps") = nb::none(), nb::arg("skipped") = nb::none(), nb::arg("held") = nb::none(),
          "chunk_directory for a folder ingested before: files unchanged since their stamps are not read. "
          "Returns (records of the files read, unchanged files, stamps of the files read or kept, folders that "
          "could not be listed).");
    m.def("chunk_web", &chunk_web, nb::arg("url"), nb::arg("source_name"), nb::arg("max_depth") = 0,
          nb::arg("max_pages") = 500, "Crawls the URL and cuts every page's text into chunk records.");
    m.def("_build_citations", &build_citations, nb::arg("bib_files"), nb::arg("docs"));
    // Seconds a clone may take before git and everything it started are killed.
    m.attr("_GIT_TIMEOUT") = 600.0;
    // What a clone may hold: past either bound it is refused and nothing of it is kept.
    const ingest::CloneBounds bounds;
    m.attr("GIT_MAX_FILES") = bounds.max_files;
    m.attr("GIT_MAX_BYTES") = bounds.max_bytes;
    m.def(
        "_clone_folder_name",
        [](nb::object git_url) {
            std::string url = fs_encode(git_url);
            ingest::check_repository_url(url);
            ingest::check_repository_name(ingest::repository_name(url), url);
            return fs_decode(ingest::clone_folder_name(url));
        },
        nb::arg("git_url"), "The folder a clone of git_url gets: the repository name and a hash of the whole URL.");
    m.def("clone_and_chunk", &clone_and_chunk, nb::arg("git_url"), nb::arg("source_name"),
          nb::arg("clone_dir") = nb::none(),
          "Shallow-clone a git repository (afresh over an earlier clone of it) and chunk it; returns (folder, records, citation map).");
}

}  // namespace vexo::chunker_binding
