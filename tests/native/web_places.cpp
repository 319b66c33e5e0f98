// The place of a web address, and the crawl's own rules (one copy of a page, the site it stays on,
// its time limit) over a fake fetch and a clock of our own.
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "crawl/crawl.hpp"
#include "common/address_place.hpp"

namespace crawl = vexo::crawl;
using vexo::url::address_place;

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
        // dot segments go (RFC 3986 5.2.4); a doubled slash stays, the query is the server's
        {"http://h/./ok", "http://h/ok"},
        {"http://h/x/../ok", "http://h/ok"},
        {"http://h/a/b/../../ok", "http://h/ok"},
        {"http://h/../../ok", "http://h/ok"},
        {"http://h/ok/.", "http://h/ok/"},
        {"http://h/ok/..", "http://h/"},
        {"http://h/a/./b/", "http://h/a/b/"},
        {"http://h/.../ok", "http://h/.../ok"},
        {"http://h//ok", "http://h//ok"},
        {"http://h/a//../ok", "http://h/a/ok"},
        {"http://h/a/./b?q=./x/../y#f", "http://h/a/b?q=./x/../y"},
        {"http://h/.", "http://h/"},
        // the port is a number: its zeros are no other port, the default is none
        {"http://h:080/ok", "http://h/ok"},
        {"http://h:0080/ok", "http://h/ok"},
        {"https://h:0443/ok", "https://h/ok"},
        {"http://h:08080/ok", "http://h:8080/ok"},
        {"http://h:443/ok", "http://h:443/ok"},
        {"http://h:00/ok", "http://h:0/ok"},
        {"http://h:x1/ok", "http://h:x1/ok"},  // no number: as written
        {"http://[::1]:80/x", "http://[::1]/x"},
        {"https://[::1]:443/x", "https://[::1]/x"},
        {"http://[::1]:080/x", "http://[::1]/x"},
        {"http://[::1]:/x", "http://[::1]/x"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[FE80::1]:80/x", "http://[fe80::1]/x"},
        // a closing "." or ".." keeps the folder's slash
        {"http://example.org/docs/old/..", "http://example.org/docs/"},
        {"http://example.org/docs/old/.", "http://example.org/docs/old/"},
        {"http://example.org/docs/old/../", "http://example.org/docs/"},
        {"http://example.org/docs/old/..?q=1", "http://example.org/docs/?q=1"},
        {"http://h/a//.", "http://h/a//"},  // the empty segment before it stays: /a// is no /a/
        {"http://h//.", "http://h//"},
        {"http://h/a//..", "http://h/a/"},
        // escapes in one spelling: unreserved characters decoded, others with upper-case digits
        {"http://h/%7Euser/%61b%2dc%2E%5f", "http://h/~user/ab-c._"},
        {"http://h/a%2fb", "http://h/a%2Fb"},       // an escaped slash is no slash
        {"http://h/a%2Fb", "http://h/a%2Fb"},
        {"http://h/%c3%a9t%C3%A9", "http://h/%C3%A9t%C3%A9"},
        {"http://h/a/%2e%2E/b", "http://h/b"},       // "%2E%2E" is a ".." segment
        {"http://h/a/%2e/b", "http://h/a/b"},
        {"http://h/100%/%zz/%4", "http://h/100%/%zz/%4"},  // no escape: as written
        {"http://h/%", "http://h/%"},
        {"http://h/%2%66", "http://h/%2%66"},  // decoding makes no escape that was not there
        {"http://h/%%36%36", "http://h/%%366"},
        {"http://h/%%36%67", "http://h/%%36g"},
        {"http://h/p?q=%7e%2f%3d+%20", "http://h/p?q=~%2F%3D+%20"},
        {"http://%65xample.ORG/x", "http://example.org/x"},
        {"http://ex%c3%a9.org/x", "http://ex%C3%A9.org/x"},
        // IPv6 literals in RFC 5952's form; a zone id as given
        {"http://[0:0:0:0:0:0:0:1]/x", "http://[::1]/x"},
        {"http://[::0001]/x", "http://[::1]/x"},
        {"http://[0000::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[2001:DB8:0:0:0:0:2:1]/x", "http://[2001:db8::2:1]/x"},
        {"http://[2001:db8:0:1:1:1:1:1]/x", "http://[2001:db8:0:1:1:1:1:1]/x"},  // a lone zero stays
        {"http://[2001:0:0:1:0:0:0:1]/x", "http://[2001:0:0:1::1]/x"},            // the longest run
        {"http://[2001:db8:0:0:1:0:0:1]/x", "http://[2001:db8::1:0:0:1]/x"},      // the first of equal runs
        {"http://[::]/x", "http://[::]/x"},
        {"http://[1::]/x", "http://[1::]/x"},
        {"http://[::ffff:c000:0280]/x", "http://[::ffff:192.0.2.128]/x"},
        {"http://[::ffff:192.0.2.128]/x", "http://[::ffff:192.0.2.128]/x"},
        {"http://[::ffff:102:ffff]/x", "http://[::ffff:1.2.255.255]/x"},
        {"http://[::ffff:255.255.255.255]/x", "http://[::ffff:255.255.255.255]/x"},
        {"http://[::1.2.3.4]/x", "http://[::102:304]/x"},
        {"http://[fe80::0001%25Eth0]/x", "http://[fe80::1%25Eth0]/x"},
        {"http://[v1.FUTURE]/x", "http://[v1.future]/x"},  // no IPv6 address: as before
        {"http://[1:2:3:4:5:6:7:8:9]/x", "http://[1:2:3:4:5:6:7:8:9]/x"},
        {"http://[1:2:3:4::5:6:7:8]/x", "http://[1:2:3:4::5:6:7:8]/x"},  // nine groups with the gap
        // a character outside ASCII is its UTF-8 bytes escaped, as a client sends it
        {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
        {"http://h/caf\xC3\xA9?q=\xE2\x82\xAC#\xC3\xA9", "http://h/caf%C3%A9?q=%E2%82%AC"},
        {"http://h/caf%c3%a9", "http://h/caf%C3%A9"},
        {"http://h/\xFF", "http://h/%FF"},  // a byte that is no UTF-8 is escaped as it is
        // a server part no address has is kept as written, never re-read as another
        {"http://h::/", "http://h::/"},
        {"http://H::/", "http://H::/"},
        {"http://h:8080:/x", "http://h:8080:/x"},
        {"http://u:p@h::80/x", "http://h::80/x"},
        {"http://[::1]]/x", "http://[::1]]/x"},
        {"http://a[b/x", "http://a[b/x"},
        {"http://[1:::2]/x", "http://[1:::2]/x"},
        {"http://[12345::]/x", "http://[12345::]/x"},
    };
    for (const auto& [given, place] : cases)
        check(address_place(given) == place, "place of " + given + ": " + address_place(given));
    for (const auto& [given, place] : cases) check(address_place(place) == place, "a place is its own place: " + place);
    // What differs stays apart.
    const std::vector<std::pair<std::string, std::string>> apart = {
        {"http://h/a/b", "http://h/a//b"}, {"http://h/a%2Fb", "http://h/a/b"}, {"http://h/p?q=1", "http://h/p?q=2"},
        {"http://h/p?q=%2F", "http://h/p?q=/"}, {"http://h/a%20b", "http://h/a+b"},
        {"http://[::1]/x", "http://[::2]/x"},   {"http://[fe80::1%25eth0]/x", "http://[fe80::1%25eth1]/x"},
        {"http://h/%7E", "http://h/%7F"},       {"http://h/%2%66", "http://h/%2F"},
        {"http://[1:2:3:4::5:6:7:8]/x", "http://[1:2:3:4:5:6:7:8]/x"}, {"http://h::/", "http://h/"},
        {"http://h:/", "http://h::/"},
    };
    for (const auto& [one, other] : apart)
        check(address_place(one) != address_place(other), "apart: " + one + " and " + other);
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

// A name and password go with every page of the start address's site (scheme, host, port as a
// number), however a link spells it, and with no page of another; a link's own are never used.
void the_credentials_follow_the_site() {
    FakeSite site;
    site.page("http://h/page",
              "<p>private</p><a href='other'>o</a><a href='http://h/third'>t</a><a href='HTTP://H:080/fourth'>f</a>"
              "<a href='http://mallory:x@h/fifth'>m</a><a href='https://h/sixth'>s</a>"
              "<a href='https://bob:pw@h/seventh'>b</a>");
    for (const char* page : {"http://h/other", "http://h/third", "http://h/fourth", "http://h/fifth", "https://h/sixth",
                             "https://h/seventh"})
        site.page(page, std::string("<p>") + page + "</p>");
    crawl::crawl("http://alice:s3cret@h:80/page", 1, 500, 30, site.hooks());
    std::map<std::string, std::string> sent;  // place -> the address fetched
    for (const auto& url : site.fetched) sent[address_place(url)] = url;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"http://h/page", "http://alice:s3cret@h:80/page"},
        {"http://h/other", "http://alice:s3cret@h/other"},
        {"http://h/third", "http://alice:s3cret@h/third"},
        {"http://h/fourth", "http://alice:s3cret@H:080/fourth"},
        {"http://h/fifth", "http://alice:s3cret@h/fifth"},
        {"https://h/sixth", "https://h/sixth"},
        {"https://h/seventh", "https://h/seventh"},
    };
    check(sent.size() == expected.size(), "every page fetched once: " + std::to_string(sent.size()));
    for (const auto& [place, url] : expected)
        check(sent[place] == url, "fetched " + place + " as " + sent[place] + ", not " + url);
    // A name alone (an access token) is the start's user information too.
    FakeSite token;
    token.page("http://h/", "<p>home</p><a href='http://h/next'>n</a>");
    token.page("http://h/next", "<p>next</p>");
    crawl::crawl("http://TOKEN@h/", 1, 500, 30, token.hooks());
    check(token.fetched == std::vector<std::string>{"http://TOKEN@h/", "http://TOKEN@h/next"},
          "a token goes with every page of its site");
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
    the_credentials_follow_the_site();
    the_crawl_stops_at_its_time_limit();
    return native_test::finish("web_places");
}
