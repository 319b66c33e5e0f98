// Which addresses a guarded fetch may reach, and the sign-in delay schedule, on a clock of our own.
#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/outbound.hpp"
#include "enterprise/audit.hpp"
#include "enterprise/ingest_rules.hpp"
#include "enterprise/sign_in_throttle.hpp"

namespace out = vexo::outbound;
namespace ent = vexo::enterprise;

namespace {

bool refused(const out::Policy& policy, const char* address) {
    sockaddr_storage storage{};
    if (std::strchr(address, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
    }
    return out::refusal(policy, reinterpret_cast<sockaddr*>(&storage)).has_value();
}

void addresses() {
    out::Policy none = out::parse_allowance("", "SETTING");
    for (const char* a : {"127.0.0.1", "127.9.9.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                          "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "::1",
                          "fc00::1", "fd12::1", "fe80::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1",
                          "64:ff9b::a00:1"})
        check(refused(none, a), std::string("refused: ") + a);
    for (const char* a : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "100.128.0.1", "192.169.0.1", "2001:4860::8888",
                          "::ffff:8.8.8.8"})
        check(!refused(none, a), std::string("public: ") + a);

    out::Policy some = out::parse_allowance(" 10.0.0.0/8 , ::1,192.168.1.5 ", "SETTING");
    check(!refused(some, "10.200.0.1") && !refused(some, "::1") && !refused(some, "192.168.1.5"), "allowed list");
    check(refused(some, "192.168.1.6") && refused(some, "127.0.0.1"), "outside the list");
    check(!refused(some, "::ffff:10.1.1.1"), "mapped address judged as IPv4");
    check(!refused(out::parse_allowance("1", "SETTING"), "127.0.0.1"), "1 allows all");
    bool bad = false;
    try {
        out::parse_allowance("10.0.0.0/33", "SETTING");
    } catch (const std::invalid_argument& e) {
        bad = std::string(e.what()).find("SETTING") == 0;
    }
    check(bad, "a bad entry names the setting");

    check(!out::current(), "no guard by default");
    {
        out::Guard guard(none);
        check(out::current() != nullptr, "guard open on this thread");
    }
    check(!out::current(), "guard closed");
}

template <class Error, class Fn>
bool throws_naming(Fn fn, const std::string& words) {
    try {
        fn();
    } catch (const Error& e) {
        return std::string(e.what()).find(words) != std::string::npos;
    }
    return false;
}

void endpoints() {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
    };
    for (const Case& c : {Case{"http://models.example/v1", "http", "models.example", 80},
                          Case{"HTTPS://user:pw@models.example:8443/v1?x=1", "https", "models.example", 8443},
                          Case{"http://[::1]:11434", "http", "[::1]", 11434}, Case{"https://[fe80::1]/", "https", "[fe80::1]", 443},
                          Case{"http://127.0.0.1:/x", "http", "127.0.0.1", 80}}) {
        out::Endpoint e = out::http_endpoint(c.url);
        check(e.scheme == c.scheme && e.host == c.host && e.port == c.port, std::string("endpoint of ") + c.url);
    }
    for (const char* bad : {"ftp://models.example/", "models.example:80", "http://", "http:///v1", "http://host:80x/",
                            "http://host:123456/"})
        check(throws_naming<std::invalid_argument>([&] { out::http_endpoint(bad); }, bad), std::string("refused: ") + bad);
    // (refused address, what the refusal names): a password given in it is never part of the message.
    for (const auto& [bad, named] : std::vector<std::pair<std::string, std::string>>{
             {"http://alice:s3cret@host:123456/r.git", "the address: http://host:123456/r.git"},
             {"http://alice:s3cret@/r.git", "the address: http:///r.git"},
             {"ftp://alice:s3cret@host/r", "reached here: ftp://host/r"},
             {"http://alice:s3cret@host:8x/a@b", "the address: http://host:8x/a@b"},
             {"http://@", "no host in the address: http://"}}) {
        check(throws_naming<std::invalid_argument>([&] { out::http_endpoint(bad); }, named), "refusal names " + named);
        check(!throws_naming<std::invalid_argument>([&] { out::http_endpoint(bad); }, "s3cret"), "no password: " + bad);
    }

    // The model's address goes through the same check as fetches.
    ent::IngestRules rules;
    rules.addresses = out::parse_allowance("", "SETTING");
    for (const char* url : {"http://127.0.0.1:11434", "http://localhost:11434", "http://[::1]/", "http://10.0.0.7/",
                            "http://169.254.169.254/latest", "http://0.0.0.0:8080"})
        check(throws_naming<std::runtime_error>([&] { ent::check_model_address(rules, url); }, "(set SETTING to allow it)"),
              std::string("model address refused: ") + url);
    rules.addresses = out::parse_allowance("127.0.0.1", "SETTING");
    ent::check_model_address(rules, "http://127.0.0.1:11434/api");  // allowed by the operator: no throw
    check(throws_naming<std::runtime_error>([&] { ent::check_model_address(rules, "http://[::1]:11434"); }, "::1"),
          "only what is allowed");
}

// A restored place is walked where an ingest of it would read it: inside a root, or an address
// whose host as written the rules allow; a NUL names no file at all.
void restored_places() {
    ent::IngestRules rules;
    rules.roots = {"/srv/shared"};
    struct Case {
        std::string place;
        bool walked;
    };
    const Case cases[] = {
        {"/srv/shared/docs", true},
        {"https://example.org/handbook", true},  // a name: judged when a fetch connects
        {"?/srv/shared/docs", true},             // an old relative place, judged as its text
        {"/etc", false},
        {"/srv/shared/../../etc", false},  // through a folder that does not exist here
        {"/srv/sharedx", false},
        {"?/etc", false},
        {"/srv/shared/\xff\xfe/../../../etc", false},
        {"/srv/shared/caf\xe9.txt", true},  // a name that is not UTF-8 is a name
        {"http://127.0.0.1:8080/admin", false},
        {"http://[::1]/", false},
        {"http://LOCALHOST/x", false},
        {"http://10.1.2.3/", false},
        {"http:///no-host", false},
    };
    for (const auto& c : cases)
        check(ent::restored_place_walked(rules, c.place) == c.walked, "restored place: " + c.place);
    check(!ent::restored_place_walked(ent::IngestRules{}, "/srv/shared/docs"), "no roots: no local place is walked");
    rules.addresses = out::parse_allowance("127.0.0.1", "SETTING");
    check(ent::restored_place_walked(rules, "http://127.0.0.1:8080/admin"), "an address the operator allows");
    check(throws_naming<ent::IngestRefused>([&] { ent::restored_place_walked(rules, std::string("/srv/shared/docs\0/etc", 21)); },
                                            "NUL"),
          "a NUL names no file");
}

void throttle() {
    ent::ThrottleSchedule s{2, 1.0, 4.0, 100.0};
    ent::SignInThrottle t;
    double now = 0;
    check(!t.reserve("admin", "a", now, s), "the first attempt goes ahead");
    check(!t.wait("admin", "b", now), "an allowed failure");
    check(!t.reserve("admin", "a", now, s), "the last allowed attempt goes ahead");
    check(t.wait("admin", "b", now) == 1.0, "after the allowed attempts the first delay, by name from any client");
    check(t.wait("other", "a", now) == 1.0, "and for the client under any name");
    check(t.reserve("admin", "c", now, s) == 1.0, "a waiting attempt is refused");
    check(t.wait("admin", "c", now) == 1.0, "and counts nothing");
    check(!t.reserve("admin", "a", now += 1, s), "after the delay");
    check(t.wait("admin", "a", now) == 2.0, "doubles");
    t.reserve("admin", "a", now += 2, s);
    t.reserve("admin", "a", now += 4, s);
    check(t.wait("admin", "a", now) == 4.0, "capped");
    check(!t.wait("admin", "a", now + 4), "the delay ends");
    t.reserve("admin", "a", now += 500, s);
    check(!t.wait("admin", "a", now), "a quiet record starts over");

    // Attempts that have not finished hold their places: a third at once must wait.
    ent::SignInThrottle burst;
    check(!burst.reserve("admin", "a", now, s) && !burst.reserve("admin", "b", now, s), "two go ahead");
    check(burst.reserve("admin", "c", now, s).has_value(), "the third waits although none has failed yet");

    // A success clears its name and gives back its own place only.
    ent::SignInThrottle u;
    u.reserve("victim", "a", now, s);
    u.reserve("mine", "a", now, s);
    u.succeeded("mine", "a", s);
    check(!u.wait("mine", "a", now), "the success's own place is given back");
    u.reserve("victim2", "a", now, s);
    check(u.wait("mine", "a", now) == 1.0, "the client's count survives a success under another name");
    u.reserve("mine", "b", now, s);
    u.succeeded("mine", "b", s);
    check(u.wait("mine", "a", now) == 1.0, "successes clear names, never the client's failures");
    check(!u.wait("victim3", "b", now), "the other client is free");

    ent::SignInThrottle odd;
    odd.failed_without_name("a", now, s);
    odd.failed_without_name("a", now, s);
    check(odd.wait("anyone", "a", now) == 1.0, "sign-ins that name nobody count against the client");
    check(!odd.wait("anyone", "b", now), "and only the client");

    ent::SignInThrottle names;
    std::string huge(1 << 20, 'n');
    names.reserve(huge, "a", now, s);
    names.reserve(huge + "tail", "b", now, s);
    check(names.wait(huge + "other", "c", now) == 1.0, "names are kept cut, as the audit log keeps them");
    check(!names.wait(huge.substr(0, ent::kAuditTextMaxChars), "c", now), "a name just within the bound is its own");
}

// The bounded tables under floods: a locked real name is never forgotten, the least useful record
// goes first, a table full of blocked records refuses newcomers, IPv6 clients count by their /64.
void throttle_tables() {
    ent::ThrottleSchedule s{2, 1.0, 4.0, 100.0};
    ent::SignInThrottle t(4);
    double now = 0;
    t.reserve("admin", "10.0.0.1", now, s, true);
    t.reserve("admin", "10.0.0.2", now, s, true);
    check(t.wait("admin", "10.0.0.9", now) == 1.0, "the real name is locked");
    for (int i = 0; i < 300; ++i) t.reserve("guess" + std::to_string(i), "10.1.0." + std::to_string(i), now, s);
    check(t.wait("admin", "10.0.0.9", now) == 1.0, "a flood of other names and clients leaves the lock");
    check(t.records() <= 1 + 4 + 4, "the guesses and clients stay within their tables");

    // Least useful first: the client with more failures stays, the one with one failure goes.
    ent::SignInThrottle order(2);
    order.reserve("x1", "10.2.0.1", now, s);
    order.failed_without_name("10.2.0.2", now, s);
    order.failed_without_name("10.2.0.2", now + 0.5, s);  // blocked until 1.5
    order.reserve("x2", "10.2.0.3", now + 0.5, s);        // room by dropping 10.2.0.1
    check(order.wait("y", "10.2.0.2", now + 0.5).has_value(), "the blocked client is kept");
    check(!order.wait("y", "10.2.0.1", now + 0.5) && order.records() <= 4, "the one-failure client went");

    // A table full of blocked clients refuses a newcomer rather than forget one, until a block ends.
    ent::SignInThrottle full(2);
    for (const char* c : {"10.3.0.1", "10.3.0.2"})
        for (int i = 0; i < 2; ++i) full.failed_without_name(c, now, s);
    auto refused = full.reserve("admin", "10.3.0.3", now, s, true);
    check(refused == 1.0, "full of blocked clients: the newcomer waits for the first block to end");
    check(full.wait("z", "10.3.0.1", now) == 1.0 && full.wait("z", "10.3.0.2", now) == 1.0, "and both stay blocked");
    check(!full.reserve("admin", "10.3.0.3", now + 1, s, true), "a block has ended: room again");

    // A stale record (quiet past forget_after) goes before a fresh one with fewer failures.
    ent::SignInThrottle stale(2);
    stale.failed_without_name("10.4.0.1", now, s);
    stale.reserve("q", "10.4.0.2", now + 150, s);
    stale.reserve("q2", "10.4.0.3", now + 150, s);
    check(stale.wait("q", "10.4.0.2", now + 150) == std::nullopt && stale.records() <= 2 + 2,
          "the stale client made the room");

    // Clients are counted as the connection share counts them.
    check(ent::client_share_key("2001:db8:1:2:3:4:5:6") == "2001:db8:1:2::/64", "IPv6 by its /64");
    check(ent::client_share_key("::ffff:10.0.0.1") == "10.0.0.1", "IPv4-mapped as IPv4");
    check(ent::client_share_key("10.0.0.1") == "10.0.0.1" && ent::client_share_key("unknown") == "unknown",
          "others as they are");
    ent::SignInThrottle net;
    net.reserve("a1", "2001:db8::1", now, s);
    net.reserve("a2", "2001:db8::ffff:2", now, s);
    check(net.wait("a3", "2001:db8::3", now) == 1.0, "one /64 is one client");
    check(!net.wait("a3", "2001:db8:0:1::3", now), "the next /64 is another");
}

}  // namespace

int main() {
    addresses();
    endpoints();
    restored_places();
    throttle();
    throttle_tables();
    return native_test::finish("outbound and throttle");
}
