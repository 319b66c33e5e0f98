// Slows password guessing: after `allowed_failures` failed sign-ins for one user name, or from one
// client, further attempts are refused for a delay that doubles with each further failure, up to
// `max_delay`. The delay always ends, so the rightful user is never locked out for good.
//
// An attempt takes its place in the counts before its password is checked (reserve): it counts as
// a failure from the start, so attempts sent at once get no more checks than attempts sent one
// after another. A success then clears the name's record and gives the client back the place its
// attempt took, nothing more: a guesser who also holds an account of their own must not wipe
// their client's count by signing in to it between guesses. Times are the caller's clock (seconds).
//
// What it keeps, and why no flood makes it forget a locked name:
// - Names of real users (the caller says which, from the user table): one record each, never
//   dropped to make room. The user table bounds them.
// - Any other name tried (a guess): a record under a digest of the name as the audit log keeps it
//   (cut to a bounded length), in a table of at most `max_records`.
// - Clients: one record per address as the connection share counts them (an IPv6 address by its
//   /64, which one machine commonly holds whole), in a table of at most `max_records`.
// A bounded table that is full makes room by dropping its least useful record: a stale one first
// (quiet for longer than `forget_after`, so worth nothing), else the one with the fewest failures,
// the oldest of those. A blocked record is never dropped: a table full of blocked records refuses
// the attempt (it waits until the first block ends) rather than forgets one. Invariants: a record
// with fewer than `allowed_failures` failures is never blocked; every record of a bounded table is
// in exactly one of its indexes (calm or blocked) under the values it held when indexed.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace vexo::enterprise {

struct ThrottleSchedule {
    int allowed_failures = 5;
    double first_delay = 1.0;      // seconds, after the last allowed failure
    double max_delay = 900.0;
    double forget_after = 3600.0;  // a record this long without a failure starts over
};

// The address a client is counted under, by the sign-in throttle and by every share a server
// keeps per client (connections, MCP sessions): IPv4 as it is (an IPv4-mapped IPv6 address as its
// IPv4 form), IPv6 by its /64 network, which one machine commonly holds whole; any other text (a
// name, "unknown") as it is, cut to a bound.
std::string client_share_key(const std::string& client);

class SignInThrottle {
public:
    static constexpr std::size_t kMaxRecords = 100000;
    explicit SignInThrottle(std::size_t max_records = kMaxRecords) : guesses_(max_records), clients_(max_records) {}

    // Seconds an attempt must wait now, or none when it may go ahead. Counts nothing.
    std::optional<double> wait(const std::string& username, const std::string& client, double now);
    // Seconds the attempt must wait (nothing counted), or none: it may go ahead, and it is
    // counted as a failure of the name and of the client already. `real_user`: the name is a
    // user's (its record is then never dropped).
    std::optional<double> reserve(const std::string& username, const std::string& client, double now,
                                  const ThrottleSchedule& schedule, bool real_user = false);
    // The reserved attempt had the right password.
    void succeeded(const std::string& username, const std::string& client, const ThrottleSchedule& schedule);
    // A sign-in that names nobody (its body is no sign-in at all): a failure of the client. With
    // no room for the client (a table full of blocked records) nothing is counted: such a client
    // gets no password check either.
    void failed_without_name(const std::string& client, double now, const ThrottleSchedule& schedule);

    std::size_t records() const;  // all three kinds together

    struct Record {
        int failures = 0;
        double last_failure = 0;
        double blocked_until = 0;
        // The record as it was before its latest reservation, and the count that reservation
        // left: a success that finds the count unchanged since puts the record back exactly.
        int reserved_at = -1;
        double before_last_failure = 0, before_blocked_until = 0;
        bool indexed_blocked = false;  // which index of its table holds it
    };

private:
    // A bounded table of records with the indexes that find the one to drop in O(log n).
    class Table {
    public:
        explicit Table(std::size_t max) : max_(max) {}
        Record* find(const std::string& key);
        // The key's record, made when missing; null when the table is full of blocked records.
        Record* make(const std::string& key, double now, const ThrottleSchedule& schedule);
        // Changes a record through `change`, keeping the indexes true.
        template <class F>
        void update(const std::string& key, double now, F change);
        void erase(const std::string& key);
        // Seconds until the first blocked record is released (the wait of a refused newcomer).
        double until_room(double now) const;
        std::size_t size() const { return records_.size(); }

    private:
        using Map = std::map<std::string, Record>;
        using Rank = std::tuple<int, double, const std::string*>;  // failures, last failure, key
        using Release = std::pair<double, const std::string*>;      // blocked until, key
        using Age = std::pair<double, const std::string*>;          // last failure, key
        void index(Map::iterator it, double now);
        void unindex(Map::iterator it);
        void release(double now);  // blocks that have ended move to the calm index
        bool drop_one(double now, const ThrottleSchedule& schedule);

        std::size_t max_;
        Map records_;
        std::set<Rank> calm_;
        std::set<Age> calm_by_age_;
        std::set<Release> blocked_;
    };

    std::optional<double> wait_of(const Record* name, const Record* client, double now) const;
    Record* name_record(const std::string& name);
    Record* real_name_record(const std::string& name);

    mutable std::mutex m_;
    std::map<std::string, Record> names_;  // real users' names, as the audit log keeps them
    Table guesses_;                        // other names, by digest
    Table clients_;
};

}  // namespace vexo::enterprise
