// The breadth-first crawl of one site: the start page, then the same-host links of every page
// above the depth limit, one request after another, keeping each page's or downloaded file's text.
// A page is kept once: addresses are compared by their place (url::address_place), records carry
// it, and a page whose text was kept under another address is neither kept nor searched for links
// again. The site is the host the start address led to; a link that redirects elsewhere ends there.
// A name and password in the start address go with every fetch of its site (its scheme, host and
// port, whatever a link's spelling) and with no other, whatever a link itself carries.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crawl/fetch.hpp"

namespace vexo::crawl {

inline constexpr int kMaxCrawlDepth = 3;
inline constexpr int kMaxCrawlPages = 5000;
// No page is fetched once a crawl has run this long; the fetch under way keeps its own bounds.
inline constexpr double kCrawlTimeLimitSeconds = 1800;

struct PageRecord {
    std::string url, title, text;
};

struct CrawlHooks {
    std::function<FetchResult(const std::string& url, double timeout)> fetch;
    // The text of a downloaded document (bytes, final URL, content type); "" when nothing was read.
    std::function<std::string(const std::string& data, const std::string& url, const std::string& content_type)>
        read_file_url;
    std::function<void(const std::string& line)> print_line;
    std::function<double()> now;  // seconds on a steady clock; the process's when empty
    double time_limit = kCrawlTimeLimitSeconds;
};

// Thrown when a fetch fails before any record was kept; cause is the fetch's own error.
class CrawlFailed : public std::runtime_error {
public:
    CrawlFailed(const std::string& message, std::exception_ptr cause)
        : std::runtime_error(message), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

std::vector<PageRecord> crawl(const std::string& start_url, int max_depth, int max_pages, double timeout,
                              const CrawlHooks& hooks);

// The text of a downloaded document: written to a temporary file with the document's suffix (a
// text file served with a charset as the text of that charset, behind a UTF-8 mark, so that the
// readers read it as the header declares), read by read_path, and removed whatever happens. A failure prints the warning line and gives "".
std::string read_downloaded_file(const std::string& data, const std::string& url, const std::string& content_type,
                                 const std::function<std::string(const std::string& path)>& read_path,
                                 const std::function<void(const std::string& line)>& print_line);

// The temporary file suffix for a downloaded document: the URL path's extension as written, else
// ".pdf" for a PDF content type, else ".txt".
std::string download_suffix(const std::string& url, const std::string& content_type);

}  // namespace vexo::crawl
