// The place of a web address, and the crawl's own rules (one copy of a page, the site it stays on,
// its time limit) over a fake fetch and a clock of our own.
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "crawl/crawl.hpp"
#include "store/address_place.hpp"

namespace crawl = vexo::crawl;
using vexo::store::address_place;

namespace {

void places() {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/ok", "http://h/ok"},
        {"http://h/ok#a", "http://h/ok"},
        {"HTTP://LOCALHOST:8080/ok#b", "http://localhost:8080/ok"},
        {"http://h:80/ok", "http://h/ok"},
        {"https://h:443/ok", "https://h/ok"},
        {"https://h:80/ok", "https://h:80/ok"},
        {"http://h:/ok", "http://h/ok"},
        {"http://h", "http://h/"},
        {"http://h?q=1", "http://h/?q=1"},
        {"http://alice:s3cret@host/page", "http://host/page"},
        {"http://alice@Host:8080/page?x#y", "http://host:8080/page?x"},
        {"http://a:b@c@d/p", "http://d/p"},
        {"http://[::1]:8080/p", "http://[::1]:8080/p"},
        {"http://[::1]/p", "http://[::1]/p"},
        {"http://h/Path/Case?Q=A", "http://h/Path/Case?Q=A"},  // path and query are the server's
        {"/some/file#frag", "/some/file#frag"},                // not an address: as it is
        {"ftp://u:p@h/x", "ftp://u:p@h/x"},
    };
    for (const auto& [given, place] : cases)
        check(address_place(given) == place, "place of " + given + ": " + address_place(given));
    for (const auto& [given, place] : cases) check(address_place(place) == place, "a place is its own place: " + place);
}

// A site of fixed responses; a redirect is a response whose final URL differs.
struct FakeSite {
    std::map<std::string, crawl::FetchResult> pages;
    std::vector<std::string> fetched;
    double clock = 0, per_fetch = 0;

    crawl::CrawlHooks hooks() {
        crawl::CrawlHooks h;
        h.fetch = [this](const std::string& url, double) {
            fetched.push_back(url);
            clock += per_fetch;
            auto found = pages.find(address_place(url));  // a server reads any spelling of its pages
            if (found == pages.end()) throw std::runtime_error("HTTP Error 404: Not Found");
            return found->second;
        };
        h.read_file_url = [](const std::string& data, const std::string&, const std::string&) { return data; };
        h.print_line = [this](const std::string& line) { lines.push_back(line); };
        h.now = [this] { return clock; };
        return h;
    }
    void page(const std::string& url, const std::string& html, const std::string& final_url = "") {
        pages[url] = {html, "text/html", final_url.empty() ? url : final_url};
    }
    std::vector<std::string> lines;
};

std::vector<std::string> urls(const std::vector<crawl::PageRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.url);
    return out;
}

void one_copy_per_page() {
    FakeSite site;
    std::string index = "<p>home</p><a href='/index.html'>i</a><a href='/#top'>t</a><a href='/docs/'>d</a>"
                        "<a href='/docs/index.html'>di</a><a href='http://H/docs/'>again</a>";
    site.page("http://h/", index);
    site.page("http://h/index.html", index);
    site.page("http://h/docs/", "<p>docs</p>");
    site.page("http://h/docs/index.html", "<p>docs</p>");
    auto records = crawl::crawl("http://h/", 2, 500, 30, site.hooks());
    check(urls(records) == std::vector<std::string>{"http://h/", "http://h/docs/"}, "each page kept once");
    // /index.html gave the page kept already: its links are not gathered again.
    check(site.fetched == std::vector<std::string>{"http://h/", "http://H/docs/", "http://h/docs/index.html",
                                                   "http://h/index.html"},
          "each address fetched once");
}

void a_redirect_off_the_site_ends_there() {
    FakeSite site;
    site.page("http://h/", "<p>home</p><a href='/away'>a</a><a href='/moved'>m</a>");
    site.page("http://h/away", "<p>elsewhere</p><a href='http://other/deeper'>x</a>", "http://other/landing");
    site.page("http://h/moved", "<p>moved</p>", "http://h/new");
    site.page("http://other/deeper", "<p>deeper</p>");
    auto records = crawl::crawl("http://h/", 3, 500, 30, site.hooks());
    check(urls(records) == std::vector<std::string>{"http://h/", "http://h/new"}, "the other host is not kept");
    check(site.fetched.size() == 3, "nothing of the other host is followed");
    // The start address may lead elsewhere: the site is where it led.
    FakeSite moved;
    moved.page("http://old/", "<p>start</p>", "https://new/");
    moved.page("https://new/a", "<p>a</p>");
    moved.pages["https://new/"] = moved.pages["http://old/"];
    moved.pages["http://old/"].body = "<p>start</p><a href='/a'>a</a>";
    auto kept = crawl::crawl("http://old/", 1, 500, 30, moved.hooks());
    check(urls(kept) == std::vector<std::string>{"https://new/", "https://new/a"}, "a start that moves hosts");
}

void the_user_information_is_never_shown_or_kept() {
    FakeSite site;
    // As the client reports it: the address as given when nothing redirected.
    site.page("http://h/page", "<p>private</p><a href='other'>o</a><a href='http://h/third'>t</a>",
              "http://alice:s3cret@h/page");
    site.page("http://h/other", "<p>other</p>");
    site.page("http://h/third", "<p>third</p>");
    auto records = crawl::crawl("http://alice:s3cret@h/page", 1, 500, 30, site.hooks());
    check(urls(records) == std::vector<std::string>{"http://h/page", "http://h/other", "http://h/third"},
          "records hold the place");
    check(site.fetched.size() == 3 && site.fetched[1] == "http://alice:s3cret@h/other",
          "a relative link is fetched with the credentials it was given");
    for (const auto& line : site.lines) check(line.find("s3cret") == std::string::npos, "shown: " + line);
    FakeSite failing;
    try {
        crawl::crawl("http://alice:s3cret@h/gone#x", 0, 500, 30, failing.hooks());
        check(false, "a failed start raises");
    } catch (const crawl::CrawlFailed& failed) {
        check(std::string(failed.what()) == "Failed to fetch http://h/gone: HTTP Error 404: Not Found",
              std::string("the failure names the place: ") + failed.what());
    }
    check(failing.fetched == std::vector<std::string>{"http://alice:s3cret@h/gone#x"}, "the fetch has what was given");
}

void the_crawl_stops_at_its_time_limit() {
    for (double per_fetch : {0.0, 700.0}) {
        FakeSite site;
        site.per_fetch = per_fetch;
        std::string links;
        for (int i = 0; i < 5; ++i) {
            links += "<a href='/p" + std::to_string(i) + "'>x</a>";
            site.page("http://h/p" + std::to_string(i), "<p>page " + std::to_string(i) + "</p>");
        }
        site.page("http://h/", "<p>home</p>" + links);
        auto records = crawl::crawl("http://h/", 1, 500, 30, site.hooks());
        // 1800 s: the fetches that start before it, at 0, 700 and 1400 s, are the last.
        std::size_t expected = per_fetch == 0 ? 6 : 3;
        check(records.size() == expected, "pages kept within the time limit: " + std::to_string(records.size()));
        bool said = !site.lines.empty() && site.lines.back() == "  Crawl time limit of 1800 s reached: kept 3 pages";
        check(per_fetch == 0 || said, "the limit is said: " + (site.lines.empty() ? "" : site.lines.back()));
    }
    check(crawl::kCrawlTimeLimitSeconds == 1800 && crawl::kTotalTimeouts == 4, "the stated bounds");
}

}  // namespace

int main() {
    places();
    one_copy_per_page();
    a_redirect_off_the_site_ends_there();
    the_user_information_is_never_shown_or_kept();
    the_crawl_stops_at_its_time_limit();
    return native_test::finish("web_places");
}
