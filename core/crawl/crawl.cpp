#include "crawl/crawl.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <memory>
#include <set>

#include "common/beneath.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "crawl/page_text.hpp"
#include "common/address_place.hpp"
#include "common/url.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"

namespace vexo::crawl {

namespace {

bool has_visible_text(std::string_view text) { return !text::strip(text).empty(); }

std::string lowered(const std::string& text) { return text::lower(text); }

// The text of a kept record, as a key: a second address that gives the same page adds nothing.
std::size_t text_key(const std::string& text) { return std::hash<std::string>{}(text) ^ text.size(); }

struct CrawlState {
    int max_depth, max_pages;
    double timeout;
    const CrawlHooks& hooks;
    std::vector<PageRecord> results;
    std::set<std::string> visited;  // places (url::address_place) of the addresses fetched or reached
    std::set<std::string> kept_places;
    std::set<std::size_t> kept_texts;
    std::string site;  // the host (and port) the start address led to; a link led elsewhere ends there
    std::deque<std::pair<std::string, int>> queue;
    // The name and password the start address gave, and the site they were given for.
    std::string start_site;
    std::optional<std::string> credentials;

    bool full() const { return static_cast<int>(results.size()) >= max_pages; }

    void handle(const std::string& address, int depth) {
        const std::string shown = url::address_place(address);  // never the user information
        if (!results.empty() || max_depth > 0)
            hooks.print_line("  Fetching page " + std::to_string(results.size() + 1) + "/" + std::to_string(max_pages) +
                             ": " + shown);
        FetchResult response;
        try {
            response = hooks.fetch(fetched_as(address), timeout);
        } catch (const std::exception& error) {
            if (!results.empty()) return;  // once something was kept, a failed link is dropped
            throw CrawlFailed("Failed to fetch " + shown + ": " + error.what(), std::current_exception());
        }
        const std::string reached = response.final_url;  // the base of the page's links
        const std::string final_place = url::address_place(reached);
        visited.insert(final_place);
        std::string host = url::split_url(final_place).netloc;
        if (depth == 0) site = host;
        if (host != site || kept_places.count(final_place)) return;  // another site, or a page kept already
        response.final_url = final_place;
        if (is_file_url(final_place) || is_file_url(address)) {
            keep_file(response);
            return;
        }
        std::string type = lowered(response.content_type);
        if (type.find("html") != std::string::npos || type.empty()) {
            if (!keep_page(response)) return;
            if (depth < max_depth && !full())
                for (const auto& link : extract_links(response.body, reached, response.content_type))
                    if (!visited.count(url::address_place(link))) queue.emplace_back(link, depth + 1);
        } else if (type.find("text/") != std::string::npos) {
            std::string text = decoded_plain_text(response.body, response.content_type);
            if (has_visible_text(text)) keep({final_place, final_place, std::move(text)});
        }
    }

    // The address as it is fetched: with the start address's name and password on every page of
    // its site (scheme, host and port, however the link spells them), with none on any other.
    std::string fetched_as(const std::string& address) const {
        std::optional<std::string> wanted = url::site_of(address) == start_site ? credentials : std::nullopt;
        return url::user_information(address) == wanted ? address : url::with_user_information(address, wanted);
    }

    // False when the record's text was kept already under another address.
    bool keep(PageRecord record) {
        if (!kept_texts.insert(text_key(record.text)).second) return false;
        kept_places.insert(record.url);
        results.push_back(std::move(record));
        return true;
    }

    void keep_file(const FetchResult& response) {
        std::string text = hooks.read_file_url(response.body, response.final_url, response.content_type);
        if (text.empty()) return;
        std::string segment(url::last_path_segment(url::split_url(response.final_url).path));
        keep({response.final_url, segment.empty() ? response.final_url : segment, std::move(text)});
    }

    // False for a page kept already under another address; a page without text is not kept but
    // its links are followed.
    bool keep_page(const FetchResult& response) {
        auto [title, text] = strip_html(response.body, response.content_type);
        if (!has_visible_text(text)) return true;
        return keep({response.final_url, title.empty() ? response.final_url : title, std::move(text)});
    }
};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<PageRecord> crawl(const std::string& start_url, int max_depth, int max_pages, double timeout,
                              const CrawlHooks& hooks) {
    CrawlState state{std::clamp(max_depth, 0, kMaxCrawlDepth), std::clamp(max_pages, 1, kMaxCrawlPages), timeout, hooks};
    const std::function<double()> now = hooks.now ? hooks.now : std::function<double()>(steady_seconds);
    const double deadline = now() + hooks.time_limit;
    state.start_site = url::site_of(start_url);
    state.credentials = url::user_information(start_url);
    state.queue.emplace_back(start_url, 0);
    while (!state.queue.empty() && !state.full()) {
        auto [address, depth] = state.queue.front();
        state.queue.pop_front();
        if (!state.visited.insert(url::address_place(address)).second) continue;
        if (now() >= deadline) {
            hooks.print_line("  Crawl time limit of " + std::to_string(static_cast<long>(hooks.time_limit)) +
                             " s reached: kept " + std::to_string(state.results.size()) + " pages");
            break;
        }
        state.handle(address, depth);
    }
    return std::move(state.results);
}

namespace {

// A file in a private folder of its own in the temporary folder, both removed when this goes
// (errors while removing are ignored). It is read beneath that folder (folder()), so a read under a
// caller's guard reaches it and nothing else.
class DownloadedFile {
public:
    DownloadedFile(const std::string& data, const std::string& suffix) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo-download-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
        folder_ = pattern;
        name_ = "download" + suffix;
        path_ = folder_ + "/" + name_;
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            int error = errno;
            ::rmdir(folder_.c_str());
            throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(error));
        }
        const char* at = data.data();
        std::size_t left = data.size();
        while (left) {
            ssize_t written = ::write(fd, at, left);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                int error = errno;
                ::close(fd);
                ::unlink(path_.c_str());
                ::rmdir(folder_.c_str());
                throw std::runtime_error(std::string("cannot write ") + path_ + ": " + std::strerror(error));
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        ::close(fd);
    }
    ~DownloadedFile() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    const std::string& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    std::string folder_, name_, path_;
};

// A text file served with a charset the label table knows is written as the text that charset
// gives it, behind a UTF-8 mark, where that differs from how its bytes read undeclared: the mark
// settles the encoding for whichever reader takes the file, as the header settles it for a page.
// An XML file keeps its bytes: its reader follows its own declaration over a mark.
std::string as_declared(const std::string& data, const std::string& suffix, const std::string& content_type) {
    const std::string lower = lowered(suffix);
    if (!readers::is_text_extension(lower) || lower == ".xml") return data;
    const auto declared = readers::header_declared_charset(content_type);
    if (!declared) return data;
    std::string text = readers::decode_text(data, declared).text;
    if (text == readers::decode_text(data).text) return data;
    return "\xEF\xBB\xBF" + text;
}

}  // namespace

std::string read_downloaded_file(const std::string& data, const std::string& url, const std::string& content_type,
                                 const std::function<std::string(const std::string& path)>& read_path,
                                 const std::function<void(const std::string& line)>& print_line) {
    std::unique_ptr<DownloadedFile> file;  // declared first, so it is removed after the warning line
    try {
        const std::string suffix = download_suffix(url, content_type);
        file = std::make_unique<DownloadedFile>(as_declared(data, suffix, content_type), suffix);
        beneath::Guard own({file->folder()});
        return read_path(own.folders().empty() ? file->path() : own.folders().front().place + "/" + file->name());
    } catch (const std::exception& error) {
        print_line("  Warning: failed to read " + url + ": " + error.what());
        return "";
    }
}

std::string download_suffix(const std::string& address, const std::string& content_type) {
    std::string extension = url::path_extension(url::split_url(address).path);
    if (!extension.empty()) return extension;
    return lowered(content_type).find("pdf") != std::string::npos ? ".pdf" : ".txt";
}

}  // namespace vexo::crawl
