// Which addresses a guarded fetch may reach, and the sign-in delay schedule, on a clock of our own.
#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "common/outbound.hpp"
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

void throttle() {
    ent::ThrottleSchedule s{2, 1.0, 4.0, 100.0};
    ent::SignInThrottle t;
    double now = 0;
    for (int i = 0; i < 2; ++i) t.failed("admin", "a", now, s);
    check(!t.wait("admin", "b", now, s), "free failures");
    t.failed("admin", "a", now, s);
    check(t.wait("admin", "b", now, s) == 1.0, "first delay, by name from any client");
    check(t.wait("other", "a", now, s) == 1.0, "and for the client under any name");
    t.failed("admin", "a", now += 1, s);
    check(t.wait("admin", "a", now, s) == 2.0, "doubles");
    t.failed("admin", "a", now += 2, s);
    t.failed("admin", "a", now += 4, s);
    check(t.wait("admin", "a", now, s) == 4.0, "capped");
    check(!t.wait("admin", "a", now + 4, s), "the delay ends");
    t.failed("admin", "a", now += 500, s);
    check(!t.wait("admin", "a", now, s), "a quiet record starts over");
    t.succeeded("admin", "a");
    check(!t.wait("admin", "a", now, s), "a success clears");
}

}  // namespace

int main() {
    addresses();
    throttle();
    return native_test::finish("outbound and throttle");
}
