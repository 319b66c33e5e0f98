/*
 * Counts failed sign-ins per user name and per client share key, and turns counts past the allowed
 * failures into doubling delays. Names of existing users live in names_, other names by digest in
 * guesses_, clients in clients_; guesses_ and clients_ are bounded Tables that drop calm records
 * to make room and never drop a blocked one. reserve counts a failure before the password is
 * checked; succeeded then erases the name's records and gives the client back the place it
 * reserved. The throttle's methods hold m_ around every record they touch.
 */
#include "enterprise/sign_in_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "enterprise/audit.hpp"
#include "enterprise/credentials.hpp"

namespace vexo::enterprise {

namespace {

using Record = SignInThrottle::Record;

// A guessed name is kept by a digest: its text may be long, and nothing reads it back.
std::string guess_key(const std::string& name) { return hash_api_key(audit_text(name)).substr(0, 32); }

// A record with no failures is never stale, whatever its last_failure holds.
bool is_stale(const Record& r, double now, const ThrottleSchedule& schedule) {
    return r.failures > 0 && now - r.last_failure > schedule.forget_after;
}

void fail(Record& r, double now, const ThrottleSchedule& schedule) {
    if (is_stale(r, now, schedule)) r = Record{};
    ++r.failures;
    r.last_failure = now;
    // With allowed_failures 3 and first_delay 2, the third failure blocks for 2 seconds, the
    // fourth for 4, the fifth for 8, until max_delay caps it; the exponent is capped at 60 so pow
    // stays finite.
    int beyond = r.failures - schedule.allowed_failures;  // 0 at the last allowed failure
    if (beyond >= 0) {
        double delay = schedule.first_delay * std::pow(2.0, std::min(beyond, 60));
        r.blocked_until = now + std::min(delay, schedule.max_delay);
    }
}

// A failure counted for an attempt not yet checked, remembering how to give it back.
void fail_reserving(Record& r, double now, const ThrottleSchedule& schedule) {
    // Reset here as well, so the snapshot below holds the reset record's values rather than the
    // stale ones.
    if (is_stale(r, now, schedule)) r = Record{};
    Record before = r;
    fail(r, now, schedule);
    // The count this attempt reached tells give_back whether later failures were counted on top of
    // it.
    r.reserved_at = r.failures;
    r.before_last_failure = before.last_failure;
    r.before_blocked_until = before.blocked_until;
}

// The attempt succeeded: its own place goes back, and nothing else.
void give_back(Record& r, const ThrottleSchedule& schedule) {
    if (r.failures == r.reserved_at) {
        // Nothing counted since this attempt's own place: the record is put back as it was.
        r.last_failure = r.before_last_failure;
        r.blocked_until = r.before_blocked_until;
    } else if (r.failures - 1 < schedule.allowed_failures) {
        r.blocked_until = 0;  // under the allowed failures again; otherwise the later delay stands
    }
    r.failures = std::max(0, r.failures - 1);
    r.reserved_at = -1;
}

}  // namespace

// An IPv4-mapped IPv6 address is keyed by its IPv4 text and any other IPv6 address by its /64
// prefix, so one network shares a record; text that does not parse as IPv6, plain IPv4 included,
// is keyed by its audit text.
std::string client_share_key(const std::string& client) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, client.c_str(), bytes) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char out[INET6_ADDRSTRLEN];
        if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
            return ::inet_ntop(AF_INET, bytes + 12, out, sizeof out);
        std::memset(bytes + 8, 0, 8);
        return std::string(::inet_ntop(AF_INET6, bytes, out, sizeof out)) + "/64";
    }
    return audit_text(client);
}

// ---- a bounded table ----------------------------------------------------------------------------

void SignInThrottle::Table::index(Map::iterator it, double now) {
    // The indexes hold pointers to the keys of records_, so a record is unindexed before it is
    // erased or its indexed fields change.
    Record& r = it->second;
    // Which index holds the record depends on the now it was indexed at, so unindex reads this
    // flag rather than the clock.
    r.indexed_blocked = r.blocked_until > now;
    if (r.indexed_blocked) {
        blocked_.insert({r.blocked_until, &it->first});
    } else {
        calm_.insert({r.failures, r.last_failure, &it->first});
        calm_by_age_.insert({r.last_failure, &it->first});
    }
}

void SignInThrottle::Table::unindex(Map::iterator it) {
    const Record& r = it->second;
    if (r.indexed_blocked) {
        blocked_.erase({r.blocked_until, &it->first});
    } else {
        calm_.erase({r.failures, r.last_failure, &it->first});
        calm_by_age_.erase({r.last_failure, &it->first});
    }
}

void SignInThrottle::Table::release(double now) {
    // Each record whose block has ended is re-indexed with now, which files it as calm, so the
    // loop ends.
    while (!blocked_.empty() && blocked_.begin()->first <= now) {
        auto it = records_.find(*blocked_.begin()->second);
        unindex(it);
        index(it, now);
    }
}

bool SignInThrottle::Table::drop_one(double now, const ThrottleSchedule& schedule) {
    release(now);
    // Blocked records are never dropped: a table holding only blocked ones refuses, and make then
    // returns null.
    if (calm_.empty()) return false;
    // The usual victim has the fewest failures, the oldest last failure among those; but a stale
    // record oldest by age goes first whatever its count, e.g. a stale record of 4 failures before
    // a fresh one of 1.
    const std::string* key = std::get<2>(*calm_.begin());
    if (const std::string* oldest = calm_by_age_.begin()->second; is_stale(records_.at(*oldest), now, schedule))
        key = oldest;
    erase(*key);
    return true;
}

SignInThrottle::Record* SignInThrottle::Table::find(const std::string& key) {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

SignInThrottle::Record* SignInThrottle::Table::make(const std::string& key, double now,
                                                    const ThrottleSchedule& schedule) {
    if (auto* r = find(key)) return r;
    // Full with nothing calm to drop: null, and no record is made.
    if (records_.size() >= max_ && !drop_one(now, schedule)) return nullptr;
    auto it = records_.emplace(key, Record{}).first;
    index(it, now);
    return &it->second;
}

template <class F>
void SignInThrottle::Table::update(const std::string& key, double now, F change) {
    // The key must already be in the table; the record leaves its index before change alters the
    // fields that index is keyed on.
    auto it = records_.find(key);
    unindex(it);
    change(it->second);
    index(it, now);
}

void SignInThrottle::Table::erase(const std::string& key) {
    auto it = records_.find(key);
    if (it == records_.end()) return;
    unindex(it);
    records_.erase(it);
}

double SignInThrottle::Table::until_room(double now) const {
    // Room opens when the earliest block ends; with nothing blocked, one second is answered.
    return blocked_.empty() ? 1.0 : std::max(0.0, blocked_.begin()->first - now);
}

// ---- the throttle -------------------------------------------------------------------------------

std::optional<double> SignInThrottle::wait_of(const Record* name, const Record* client, double now) const {
    // The later blocked_until of the two records decides; none when neither blocks at now, a null
    // record counting as unblocked.
    double until = 0;
    for (const Record* r : {name, client})
        if (r) until = std::max(until, r->blocked_until);
    if (until > now) return until - now;
    return std::nullopt;
}

SignInThrottle::Record* SignInThrottle::name_record(const std::string& name) {
    auto it = names_.find(audit_text(name));
    // A name that is no real user's is looked up by its digest in guesses_; the result may be
    // null.
    return it != names_.end() ? &it->second : guesses_.find(guess_key(name));
}

// A name seen as a guess before its user was made takes its count along.
SignInThrottle::Record* SignInThrottle::real_name_record(const std::string& name) {
    auto [it, made] = names_.try_emplace(audit_text(name));
    // Only a record newly made here takes over the guess's count; one already there keeps its own.
    if (made) {
        std::string guess = guess_key(name);
        if (const Record* before = guesses_.find(guess)) {
            it->second = *before;
            guesses_.erase(guess);
        }
    }
    return &it->second;
}

std::optional<double> SignInThrottle::wait(const std::string& username, const std::string& client, double now) {
    std::lock_guard lock(m_);
    // Only looks: no record is made or changed.
    return wait_of(name_record(username), clients_.find(client_share_key(client)), now);
}

std::optional<double> SignInThrottle::reserve(const std::string& username, const std::string& client, double now,
                                              const ThrottleSchedule& schedule, bool real_user) {
    std::string address = client_share_key(client);
    std::lock_guard lock(m_);
    Record* name = real_user ? real_name_record(username) : name_record(username);
    // An attempt already blocked counts nothing more.
    if (auto seconds = wait_of(name, clients_.find(address), now)) return seconds;
    // Room first, for both, so a refusal leaves nothing counted.
    if (!clients_.make(address, now, schedule)) return clients_.until_room(now);
    std::string guess = real_user ? std::string() : guess_key(username);
    if (!real_user && !guesses_.make(guess, now, schedule)) return guesses_.until_room(now);
    // The name's failure is counted plainly, since succeeded erases the name's records outright;
    // only the client's failure is reserved for give_back.
    if (real_user)
        fail(*name, now, schedule);
    else
        guesses_.update(guess, now, [&](Record& r) { fail(r, now, schedule); });
    clients_.update(address, now, [&](Record& r) { fail_reserving(r, now, schedule); });
    return std::nullopt;
}

void SignInThrottle::succeeded(const std::string& username, const std::string& client,
                               const ThrottleSchedule& schedule) {
    std::string address = client_share_key(client);
    std::lock_guard lock(m_);
    // A sign-in that succeeds forgets every failure of its name, whether held as a real user's or
    // as a guess.
    names_.erase(audit_text(username));
    guesses_.erase(guess_key(username));
    if (Record* r = clients_.find(address)) {
        // Indexed as of the record's own last failure: a block that has ended since moves to the
        // calm index at the table's next look.
        double when = r->last_failure;
        clients_.update(address, when, [&](Record& rec) { give_back(rec, schedule); });
    }
}

void SignInThrottle::failed_without_name(const std::string& client, double now, const ThrottleSchedule& schedule) {
    std::string address = client_share_key(client);
    std::lock_guard lock(m_);
    // With no room in the client table, this failure goes uncounted.
    if (!clients_.make(address, now, schedule)) return;
    clients_.update(address, now, [&](Record& r) { fail(r, now, schedule); });
}

std::size_t SignInThrottle::records() const {
    std::lock_guard lock(m_);
    return names_.size() + guesses_.size() + clients_.size();
}

}  // namespace vexo::enterprise
