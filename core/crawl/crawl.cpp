#include "crawl/crawl.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <memory>
#include <set>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "crawl/page_text.hpp"
#include "crawl/url.hpp"

namespace vexo::crawl {

namespace {

bool has_visible_text(std::string_view text) { return !text::strip(text).empty(); }

std::string lowered(const std::string& text) { return text::lower(text); }

struct CrawlState {
    int max_depth, max_pages;
    double timeout;
    const CrawlHooks& hooks;
    std::vector<PageRecord> results;
    std::set<std::string> visited;
    std::deque<std::pair<std::string, int>> queue;

    bool full() const { return static_cast<int>(results.size()) >= max_pages; }

    void handle(const std::string& url, int depth) {
        if (!results.empty() || max_depth > 0)
            hooks.print_line("  Fetching page " + std::to_string(results.size() + 1) + "/" + std::to_string(max_pages) +
                             ": " + url);
        FetchResult response;
        try {
            response = hooks.fetch(url, timeout);
        } catch (const std::exception& error) {
            if (!results.empty()) return;  // once something was kept, a failed link is dropped
            throw CrawlFailed("Failed to fetch " + url + ": " + error.what(), std::current_exception());
        }
        const std::string& final_url = response.final_url;
        if (final_url != url) visited.insert(final_url);
        if (is_file_url(final_url) || is_file_url(url)) {
            keep_file(response);
            return;
        }
        std::string type = lowered(response.content_type);
        if (type.find("html") != std::string::npos || type.empty()) {
            keep_page(response);
            if (depth < max_depth && !full())
                for (const auto& link : extract_links(response.body, final_url, response.content_type))
                    if (!visited.count(link)) queue.emplace_back(link, depth + 1);
        } else if (type.find("text/") != std::string::npos) {
            std::string text = utf8::repaired(response.body);
            if (has_visible_text(text)) results.push_back({final_url, final_url, std::move(text)});
        }
    }

    void keep_file(const FetchResult& response) {
        std::string text = hooks.read_file_url(response.body, response.final_url, response.content_type);
        if (text.empty()) return;
        std::string segment(last_path_segment(split_url(response.final_url).path));
        results.push_back({response.final_url, segment.empty() ? response.final_url : segment, std::move(text)});
    }

    void keep_page(const FetchResult& response) {
        auto [title, text] = strip_html(response.body, response.content_type);
        if (!has_visible_text(text)) return;
        results.push_back({response.final_url, title.empty() ? response.final_url : title, std::move(text)});
    }
};

}  // namespace

std::vector<PageRecord> crawl(const std::string& start_url, int max_depth, int max_pages, double timeout,
                              const CrawlHooks& hooks) {
    CrawlState state{std::clamp(max_depth, 0, kMaxCrawlDepth), std::clamp(max_pages, 1, kMaxCrawlPages), timeout, hooks};
    state.queue.emplace_back(start_url, 0);
    while (!state.queue.empty() && !state.full()) {
        auto [url, depth] = state.queue.front();
        state.queue.pop_front();
        if (!state.visited.insert(url).second) continue;
        state.handle(url, depth);
    }
    return std::move(state.results);
}

namespace {

// A file in the temporary folder, removed when this goes (errors while removing are ignored).
class DownloadedFile {
public:
    DownloadedFile(const std::string& data, const std::string& suffix) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo-download-XXXXXX").string() + suffix;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
        path_ = name.data();
        const char* at = data.data();
        std::size_t left = data.size();
        while (left) {
            ssize_t written = ::write(fd, at, left);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                int error = errno;
                ::close(fd);
                throw std::runtime_error(std::string("cannot write ") + path_ + ": " + std::strerror(error));
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        ::close(fd);
    }
    ~DownloadedFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::string read_downloaded_file(const std::string& data, const std::string& url, const std::string& content_type,
                                 const std::function<std::string(const std::string& path)>& read_path,
                                 const std::function<void(const std::string& line)>& print_line) {
    std::unique_ptr<DownloadedFile> file;  // declared first, so it is removed after the warning line
    try {
        file = std::make_unique<DownloadedFile>(data, download_suffix(url, content_type));
        return read_path(file->path());
    } catch (const std::exception& error) {
        print_line("  Warning: failed to read " + url + ": " + error.what());
        return "";
    }
}

std::string download_suffix(const std::string& url, const std::string& content_type) {
    std::string extension = path_extension(split_url(url).path);
    if (!extension.empty()) return extension;
    return lowered(content_type).find("pdf") != std::string::npos ? ".pdf" : ".txt";
}

}  // namespace vexo::crawl
