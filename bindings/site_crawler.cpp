// vexo_retrieval.site_crawler: fetching pages and linked files, their text and links, and the
// breadth-first crawl. The work is in core/crawl; this module converts values, maps fetch
// failures to the host's usual exceptions, and reads downloaded documents through the readers
// module (loaded at its first use).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include "py_string.hpp"
#include "py_text.hpp"
#include <nanobind/stl/vector.h>

#include <functional>

#include "crawl/crawl.hpp"
#include "crawl/page_text.hpp"
#include "common/address_place.hpp"
#include "store/place.hpp"
#include "py_console.hpp"
#include "py_interrupt.hpp"

namespace nb = nanobind;
namespace crawl = vexo::crawl;
using namespace nb::literals;

namespace {

// Accepts only bytes, bytearray or memoryview and raises TypeError for anything else, str
// included; the data is then copied into a std::string for the core.
std::string bytes_of(nb::handle data) {
    if (!nb::isinstance<nb::bytes>(data) && !PyByteArray_Check(data.ptr()) && !PyMemoryView_Check(data.ptr()))
        throw nb::type_error("a bytes-like object is required");
    // Calling builtins.bytes gives one bytes object for all three kinds, so a single data pointer
    // and size can be read; b keeps that memory alive until the copy below is made.
    nb::bytes b = nb::bytes(nb::module_::import_("builtins").attr("bytes")(data));
    return std::string(static_cast<const char*>(b.data()), b.size());
}

// None means no declared content type; any other value must cast to std::string, or the cast
// throws back to the caller.
std::optional<std::string> optional_text(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return nb::cast<std::string>(value);
}

// Builds the exception without raising it. HTTP status failures become urllib.error.HTTPError,
// timeouts TimeoutError, oversized bodies, bad encodings and bad URLs ValueError, and every other
// kind URLError.
nb::object fetch_exception(const crawl::FetchError& error, const std::string& url) {
    nb::module_ urllib_error = nb::module_::import_("urllib.error");
    switch (error.kind) {
        case crawl::FetchError::HttpStatus: {
            std::string message = error.what();
            // The reason is what follows the first ": " of the message, so "x: y" gives "y"; a
            // message without that separator is used whole.
            std::size_t colon = message.find(": ");
            std::string reason = colon == std::string::npos ? message : message.substr(colon + 2);
            // HTTPError takes (url, code, msg, hdrs, fp); no headers or body stream are kept, so
            // the last two are None.
            return urllib_error.attr("HTTPError")(url, error.status, reason, nb::none(), nb::none());
        }
        case crawl::FetchError::Timeout: return nb::borrow(PyExc_TimeoutError)(error.what());
        case crawl::FetchError::TooLarge:
        case crawl::FetchError::BadEncoding:
        case crawl::FetchError::BadUrl: return nb::borrow(PyExc_ValueError)(error.what());
        default: return urllib_error.attr("URLError")(error.what());
    }
}

// Sets the instance, with its own type, as the pending Python error; python_error then carries it
// out through nanobind to the caller.
[[noreturn]] void raise_object(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_interrupt() {
    // A KeyboardInterrupt already set by the signal handler is kept as it is; a bare one is set
    // only when nothing is pending.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

// A fetch on the main thread hears Ctrl-C while it waits on the network (the GIL released), and
// ends with the KeyboardInterrupt it raised.
nb::tuple fetch_url(const std::string& url, double timeout) {
    // Declared outside the try so the result outlives the scope in which the GIL is released.
    crawl::FetchResult result;
    // Taken while the GIL is still held; the fetch polls it during its network waits.
    std::function<bool()> interrupted = vexo::bridge::ctrl_c_question();
    try {
        // The guard is destroyed during unwinding, before either handler runs, so both handlers
        // run with the GIL held and can build Python objects.
        nb::gil_scoped_release unlocked;
        result = crawl::fetch_url(url, timeout, crawl::kMaxBodyBytes, interrupted);
    } catch (const crawl::FetchError& error) {
        raise_object(fetch_exception(error, url));
    } catch (const crawl::FetchInterrupted&) {
        raise_interrupt();
    }
    // content_type and final_url become str and the body becomes bytes.
    return nb::make_tuple(nb::bytes(result.body.data(), result.body.size()), result.content_type, result.final_url);
}

nb::tuple strip_html(nb::handle html_bytes, nb::handle content_type) {
    // The input is copied while the GIL is held, so the parse below reads no Python memory.
    std::string data = bytes_of(html_bytes);
    auto type = optional_text(content_type);
    std::pair<std::string, std::string> out;
    {
        nb::gil_scoped_release unlocked;
        out = crawl::strip_html(data, type);
    }
    return nb::make_tuple(out.first, out.second);
}

std::vector<std::string> extract_links(nb::handle html_bytes, const std::string& base_url, nb::handle content_type) {
    std::string data = bytes_of(html_bytes);
    auto type = optional_text(content_type);
    // The release lasts until the function returns; nanobind converts the returned vector to a
    // list afterwards, with the GIL held again.
    nb::gil_scoped_release unlocked;
    return crawl::extract_links(data, base_url, type);
}

// readers.read_file, bound at the moment of use; a failure comes back as its message.
std::string read_path_with_readers(const std::string& path) {
    // Called back from core code that runs with the GIL released, so the lock must be taken here
    // first.
    nb::gil_scoped_acquire held;
    try {
        // The module attribute is looked up on every call, so a rebound readers.read_file is used
        // from its next call.
        nb::object read_file = nb::module_::import_("vexo_retrieval.readers").attr("read_file");
        nb::object result = read_file(path);
        // Only the first item of read_file's result is used, and it must be a str.
        return nb::cast<std::string>(result[0]);
    } catch (nb::python_error& e) {
        // PyExc_Exception matches ordinary errors only; KeyboardInterrupt and SystemExit derive
        // from BaseException alone and take this branch.
        if (!e.matches(PyExc_Exception)) {
            // An interrupt or exit request: left pending, and carried past the crawl's and the
            // download's handlers of ordinary failures (a python_error is a std::exception).
            e.restore();
            throw crawl::FetchInterrupted{};
        }
        // The core receives only str() of the Python exception; its type and traceback are not
        // carried over.
        throw std::runtime_error(nb::cast<std::string>(nb::str(e.value())));
    }
}

// Lets core callbacks that run without the GIL print through the console bridge.
void print_line_with_gil(const std::string& line) {
    nb::gil_scoped_acquire held;
    vexo::bridge::print_line(line);
}

std::string read_file_url(nb::handle data, const std::string& url, const std::string& content_type) {
    std::string body = bytes_of(data);
    try {
        nb::gil_scoped_release unlocked;
        // read_downloaded_file calls back into Python only through the two callbacks, and each of
        // them takes the GIL itself.
        return crawl::read_downloaded_file(body, url, content_type, read_path_with_readers, print_line_with_gil);
    } catch (const crawl::FetchInterrupted&) {
        raise_interrupt();
    }
}

// The failure's cause is rethrown to find its kind. A fetch failure maps as in fetch_url, but
// against the start address with its fragment and user information removed; any other
// std::exception becomes a RuntimeError.
[[noreturn]] void raise_crawl_failure(const crawl::CrawlFailed& failure, const std::string& start_url) {
    nb::object cause = nb::none();
    try {
        std::rethrow_exception(failure.cause);
    } catch (const crawl::FetchError& error) {
        cause = fetch_exception(error, vexo::url::address_place(start_url));
    } catch (const std::exception& error) {
        cause = nb::borrow(PyExc_RuntimeError)(error.what());
    }
    nb::object error = nb::borrow(PyExc_ValueError)(failure.what());
    // PyException_SetCause steals a reference, hence the extra one taken on cause; the ValueError
    // is raised with the classified failure as its __cause__.
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    raise_object(error);
}

nb::list crawl_site(const std::string& start_url, int max_depth, int max_pages, double timeout) {
    crawl::CrawlHooks hooks;
    std::function<bool()> interrupted = vexo::bridge::ctrl_c_question();
    // Each hook runs inside the core crawl with the GIL released. The fetch hook captures its own
    // copy of the Ctrl-C check, so every page fetch can be interrupted.
    hooks.fetch = [interrupted](const std::string& url, double t) {
        return crawl::fetch_url(url, t, crawl::kMaxBodyBytes, interrupted);
    };
    // Linked files are read as _read_file_url reads them, through the readers module.
    hooks.read_file_url = [](const std::string& data, const std::string& url, const std::string& type) {
        return crawl::read_downloaded_file(data, url, type, read_path_with_readers, print_line_with_gil);
    };
    hooks.print_line = print_line_with_gil;
    std::vector<crawl::PageRecord> pages;
    try {
        nb::gil_scoped_release unlocked;
        pages = crawl::crawl(start_url, max_depth, max_pages, timeout, hooks);
    } catch (const crawl::CrawlFailed& failure) {
        raise_crawl_failure(failure, start_url);
    } catch (const crawl::FetchInterrupted&) {
        raise_interrupt();
    }
    // The records are built only after the whole crawl has returned and the GIL is held again; a
    // crawl that is interrupted or fails returns no pages.
    nb::list out;
    for (auto& page : pages) {
        nb::dict record;
        record["url"] = page.url;
        record["title"] = page.title;
        record["text"] = page.text;
        out.append(record);
    }
    return out;
}

nb::object frozen(const std::vector<std::string>& items) {
    nb::list values;
    // nb::str of a C string decodes it as UTF-8 up to its first null byte.
    for (const auto& item : items) values.append(nb::str(item.c_str()));
    return nb::module_::import_("builtins").attr("frozenset")(values);
}

// The parsers' state, for callers that feed documents themselves.
struct TextExtractor {
    // The same state is passed to every feed call, so parts and title build up across calls on one
    // object.
    crawl::TextExtraction state;
};
struct LinkExtractor {
    // Each feed appends the links it finds to this list.
    std::vector<std::string> links;
};

}  // namespace

NB_MODULE(site_crawler, m) {
    m.attr("_VERSION") = crawl::kCrawlerVersion;
    m.attr("_USER_AGENT") = crawl::kUserAgent;
    m.attr("_MAX_BYTES") = crawl::kMaxBodyBytes;
    // The three frozensets are built once, when the module is imported.
    m.attr("_SKIP_TAGS") = frozen(crawl::skip_tags());
    m.attr("_BLOCK_TAGS") = frozen(crawl::block_tags());
    m.attr("_FILE_EXTENSIONS") = frozen(crawl::file_extensions());

    m.def("fetch_url", &fetch_url, "url"_a, "timeout"_a = 30,
          "GET the URL: (body bytes, content type or '', final URL); a body over 50 MB is refused.");
    m.def("strip_html", &strip_html, "html_bytes"_a, "content_type"_a.none() = nb::none(),
          "(title, visible text) of an HTML document.");
    m.def("extract_links", &extract_links, "html_bytes"_a, "base_url"_a, "content_type"_a.none() = nb::none(),
          "Same-host http(s) links of the page, absolute, without fragments, sorted.");
    m.def("_is_file_url", [](const std::string& url) { return crawl::is_file_url(url); }, "url"_a);
    m.def("crawl", &crawl_site, "start_url"_a, "max_depth"_a = 0, "max_pages"_a = 500, "timeout"_a = 30,
          "Breadth-first crawl from start_url: a list of {url, title, text}.");
    m.def("_read_file_url", &read_file_url, "data"_a, "url"_a, "content_type"_a);
    m.def("_address_place", [](const std::string& address) { return vexo::url::address_place(address); },
          "address"_a, "The address as a page is stored and shown: no fragment or user information.");
    m.def("_is_address", [](nb::handle path) { return vexo::store::is_address(vexo::py::fs_encode(path)); }, "path"_a,
          "Whether a text is a web address rather than a path of this system.");

    // _skip_depth and _in_title expose the parser's position inside skipped elements and the
    // title, read back after a feed.
    nb::class_<TextExtractor>(m, "_TextExtractor")
        .def(nb::init<>())
        .def("feed", [](TextExtractor& t, const std::string& data) { crawl::extract_text(data, t.state); }, "data"_a)
        .def_prop_ro("parts", [](TextExtractor& t) { return t.state.parts; })
        .def_prop_ro("title", [](TextExtractor& t) { return t.state.title; })
        .def_prop_ro("_skip_depth", [](TextExtractor& t) { return t.state.skip_depth; })
        .def_prop_ro("_in_title", [](TextExtractor& t) { return t.state.in_title; });
    nb::class_<LinkExtractor>(m, "_LinkExtractor")
        .def(nb::init<>())
        .def("feed", [](LinkExtractor& l, const std::string& data) { crawl::extract_link_values(data, l.links); }, "data"_a)
        .def_prop_ro("links", [](LinkExtractor& l) { return l.links; });
}
