// The enterprise layer's credential formats and route decisions, without Python or a database.
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "enterprise/access.hpp"
#include "enterprise/credentials.hpp"
#include "enterprise/session_book.hpp"

namespace ent = vexo::enterprise;

namespace {

// Runs the enterprise layer's plain functions through check() in separate groups. The groups cover
// text encodings, credential shapes, path normalisation and route classification, the cross-site
// test, and the session book's sweeping and per-user cap. The groups share no state. Only inside
// session_book do later checks depend on the exact order of the begin, use and end calls before
// them. main runs every group and returns what native_test::finish gives for "enterprise".
void encodings() {
    check(ent::base64url("") == "", "base64url of nothing");
    // One input byte gives two characters and no '=' padding, so the output is not filled out to
    // four-character groups.
    check(ent::base64url("f") == "Zg", "base64url pads nothing");
    // These bytes make the output use the two symbols where the URL alphabet differs from plain
    // base64.
    check(ent::base64url("\xfb\xff") == "-_8", "base64url URL alphabet");
    check(ent::to_hex("\x01\xab") == "01ab", "hex");
    // Uppercase hex digits are read back, though to_hex writes lowercase.
    check(ent::from_hex("01AB") == "\x01\xab", "hex back");
    bool refused = false;
    try {
        // 'g' is no hex digit, so this call must throw std::invalid_argument instead of returning
        // anything.
        ent::from_hex("0g");
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    check(refused, "bad hex refused");
}

void formats() {
    std::string key = ent::new_api_key("default");
    // For org id "default" the key starts with "vexo_", then the org id's first four characters
    // and an underscore, and it has 53 characters in all.
    check(key.size() == 53 && key.rfind("vexo_defa_", 0) == 0, "key form");
    check(ent::new_api_key("ab").rfind("vexo_ab_", 0) == 0, "short org id kept whole");
    // This org id is four code points in six bytes, and all of it is kept, so the cut counts code
    // points.
    check(ent::new_api_key("\xc3\xa9t\xc3\xa9s").rfind("vexo_\xc3\xa9t\xc3\xa9s_", 0) == 0, "four characters, not bytes");
    check(ent::key_prefix(key) == key.substr(0, 16), "prefix");
    check(ent::new_session_token().size() == 43, "token length");
    check(ent::new_user_id().size() == 21, "user id length");
    // Covers equal text, one differing byte, and a length mismatch, which must also count as
    // unequal.
    check(ent::constant_time_equal("abc", "abc") && !ent::constant_time_equal("abc", "abd") &&
              !ent::constant_time_equal("abc", "ab"),
          "constant-time compare");
}

void routes() {
    check(ent::normalize_path("/") == "/", "root stays");
    check(ent::normalize_path("/a//") == "/a", "trailing slashes go");
    // A path made only of slashes normalises to empty, unlike the single "/" root, which stays.
    check(ent::normalize_path("//").empty(), "only slashes");
    // One exempt route, one table entry needing editor, and the ranks viewer 0 < editor 1 < admin
    // 2.
    ent::RoutePolicy policy;
    policy.exempt = {{"GET", "/health"}};
    policy.permissions = {{{"POST", "/ingest"}, "editor"}};
    policy.ranks = {{"viewer", 0}, {"editor", 1}, {"admin", 2}};
    // The trailing slash is normalised away before the lookup, so "/health/" matches the exempt
    // GET /health.
    check(ent::classify(policy, "GET", "/health/").gate == ent::Gate::Exempt, "exempt");
    check(ent::classify(policy, "POST", "/admin/bootstrap").gate == ent::Gate::Bootstrap, "bootstrap");
    check(ent::classify(policy, "POST", "/ingest").required_role == "editor", "table");
    // "/adminx" needs admin too, so the admin rule is a plain string prefix, not a whole path
    // segment.
    check(ent::classify(policy, "GET", "/adminx").required_role == "admin", "admin prefix");
    // A route in neither the table nor the admin prefix falls back to viewer.
    check(ent::classify(policy, "GET", "/other").required_role == "viewer", "default viewer");
    // Requiring editor while holding admin gives no refusal, because rank 2 is at least rank 1.
    check(!ent::role_refusal(policy, "editor", "admin", "admin"), "higher rank passes");
    // Requiring admin while holding editor is refused, because rank 1 < 2; the refusal carries
    // both an error text and a detail text.
    auto refused = ent::role_refusal(policy, "admin", "editor", "editor");
    check(refused && refused->error == "Requires 'admin' role. You have 'editor'." &&
              refused->detail == "forbidden (need admin, have editor)",
          "refusal texts");
    // "root" is absent from ranks, so it ranks -1, below viewer's 0, and is refused even the
    // lowest requirement.
    check(ent::role_refusal(policy, "viewer", std::string("root"), "root").has_value(), "unknown role ranks -1");
}

void same_origin() {
    const char* own = "http://127.0.0.1:8080";
    // GET is let through even with a foreign Origin and a cross-site fetch header.
    check(!ent::cross_site("GET", "http://evil", "cross-site", own), "reads are not checked");
    check(ent::cross_site("POST", "http://evil", std::nullopt, own), "other origin");
    // With no Origin, a same-site fetch header still counts as cross-site for a write.
    check(ent::cross_site("DELETE", std::nullopt, "same-site", own), "sibling site");
    // An uppercase scheme together with a same-origin header is not flagged.
    check(!ent::cross_site("POST", "HTTP://127.0.0.1:8080", "same-origin", own), "same origin");
    // Without either header there is nothing to judge by, so the write is not flagged.
    check(!ent::cross_site("PATCH", std::nullopt, std::nullopt, own), "no browser headers");
}

}  // namespace

// Expired sessions go earliest first, a bounded number per new session; a user past the cap
// loses the least recently used, whatever the clock did meanwhile.
void session_book() {
    ent::SessionBook book;
    const std::size_t sweep = ent::SessionBook::kSweepPerSession;
    for (std::size_t i = 0; i < 2 * sweep; ++i)
        book.begin("old" + std::to_string(i), "user" + std::to_string(i), 10.0 + i, 0.0);
    // begin returns the tokens it ended. Here it ends only kSweepPerSession of the expired
    // sessions, earliest expiry first.
    auto ended = book.begin("new", "b", 1000.0, 500.0);
    check(ended.size() == sweep && ended.front() == "old0" && ended.back() == "old" + std::to_string(sweep - 1),
          "one sign-in frees the earliest expired sessions, a bounded number");
    check(book.size() == sweep + 1, "the rest wait for the next sign-in");
    // The second sign-in sweeps the remaining old sessions, which leaves only "new" and "newer".
    check(book.begin("newer", "b", 1000.0, 500.0).size() == sweep && book.size() == 2, "the next one frees them");

    ent::SessionBook capped;
    // Later sessions expiring earlier (the wall clock set back): still the oldest ends first.
    for (std::size_t i = 0; i < ent::SessionBook::kMaxPerUser; ++i)
        capped.begin("s" + std::to_string(i), "u", 1000.0 - i, 0.0);
    // One past the cap ends s0, the first begun, even though s0 expires latest.
    ended = capped.begin("last", "u", 2000.0, 0.0);
    check(ended == std::vector<std::string>{"s0"}, "past the cap the user's oldest unused session ends");
    capped.use("s1");
    capped.use("s2");
    // Use order is s1, s2, then s1 again, so s2 is now less recent than s1. s3 onward were never
    // used after they began.
    capped.use("s1");
    // s3 was begun before s4 and the rest and never used, so it is the least recent.
    check(capped.begin("then", "u", 2000.0, 0.0) == std::vector<std::string>{"s3"}, "used sessions are passed over");
    capped.use("gone");  // a token the book never held, or no longer holds, changes nothing
    capped.use("s0");
    // Each of these begins ends one of s4 onward, oldest first. That leaves s1, s2, "last", "then"
    // and the t sessions.
    for (std::size_t i = 4; i < ent::SessionBook::kMaxPerUser; ++i) capped.begin("t" + std::to_string(i), "u", 2000.0, 0.0);
    check(capped.begin("after", "u", 2000.0, 0.0) == std::vector<std::string>{"last"},
          "a beginning counts as a use: begun before the other two were used, it goes first");
    // s2's last use came before s1's second use, so s2 is now the least recent.
    check(capped.begin("next", "u", 2000.0, 0.0) == std::vector<std::string>{"s2"}, "then the least recently used");
    capped.end("s1");
    check(capped.begin("again", "u", 2000.0, 0.0).empty(), "a session ended elsewhere leaves room");
    check(capped.size() == ent::SessionBook::kMaxPerUser, "the cap holds");
}

int main() {
    session_book();
    encodings();
    formats();
    routes();
    same_origin();
    return native_test::finish("enterprise");
}
