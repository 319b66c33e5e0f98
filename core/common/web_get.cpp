/*
 * Performs one HTTP or HTTPS GET through libcurl, passing headers and body to a caller's Receiver
 * as they arrive and turning curl's result into a GetOutcome. get sets up an easy handle, points
 * curl's progress, header, body and socket-opening callbacks at two local structs, runs the
 * transfer, and then reads those structs to choose the outcome: a refused address first, then a
 * stop request, then a stall, and only then curl's own error code. Exceptions from the Receiver
 * are caught inside the callbacks so they never cross curl's C frames, and are rethrown once curl
 * returns. A build without libcurl makes get throw.
 */
#include "common/web_get.hpp"

#if VEXO_HAVE_CURL
#include <curl/curl.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/outbound.hpp"

namespace vexo::web {

#if VEXO_HAVE_CURL
namespace {

// Header lines arrive with their CR LF, which this strips along with any spaces and tabs at either
// end.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

using Clock = std::chrono::steady_clock;

// State for one transfer, reached by every callback through curl's user pointer; it holds
// references to get's receiver and stop predicate, so it lives only for the duration of get.
struct Callbacks {
    const Receiver& receiver;
    std::chrono::seconds stall_limit;
    const std::function<bool()>& stop_requested;
    Clock::time_point last_stop_check = Clock::now();
    bool stopped_by_request = false;
    std::exception_ptr failure;  // a callback's exception, rethrown after curl returns
    Clock::time_point last_byte = Clock::now();
    // Transfer totals at the last call; a change in either one counts as progress.
    curl_off_t last_down = 0, last_up = 0;
    bool stalled = false;

    // curl's own low-speed check averages over its whole window, so a server that sends a few
    // bytes and then goes quiet is kept for several seconds past the limit; the clock here
    // restarts at every byte instead.
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* c = static_cast<Callbacks*>(self);
        Clock::time_point now = Clock::now();
        // curl calls this even while idle, so progress is detected by a change in the byte totals,
        // not by the call itself.
        if (down != c->last_down || up != c->last_up) {
            c->last_down = down;
            c->last_up = up;
            c->last_byte = now;
        }
        // Asked at most five times a second: the question may have to wait for another thread.
        if (c->stop_requested && now - c->last_stop_check >= std::chrono::milliseconds(200)) {
            c->last_stop_check = now;
            if (c->stop_requested()) {
                c->stopped_by_request = true;
                return 1;
            }
        }
        // With a 30 s limit, a call 29 s after the last byte goes on and one at 30 s aborts.
        if (now - c->last_byte < c->stall_limit) return 0;
        c->stalled = true;
        return 1;  // aborts the transfer
    }

    void header_line(std::string_view line) {
        // Every response in a redirect chain begins with a status line, so response_start is
        // called once per response.
        if (line.rfind("HTTP/", 0) == 0) {
            if (receiver.response_start) receiver.response_start();
            return;
        }
        std::size_t colon = line.find(':');
        // Lines without a colon, such as the blank line that ends the headers, are skipped; names
        // are lower-cased and values trimmed before the receiver sees them.
        if (colon == std::string_view::npos || !receiver.header) return;
        std::string name(trimmed(line.substr(0, colon)));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        receiver.header(name, trimmed(line.substr(colon + 1)));
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* c = static_cast<Callbacks*>(self);
        c->last_byte = Clock::now();
        try {
            // Returning fewer bytes than were given makes curl stop with a write error; this
            // happens when the receiver returns false or throws.
            return c->receiver.body(std::string_view(data, size * count)) ? size * count : 0;
        } catch (...) {
            c->failure = std::current_exception();
            return 0;
        }
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* c = static_cast<Callbacks*>(self);
        c->last_byte = Clock::now();
        try {
            c->header_line(std::string_view(data, size * count));
            return size * count;
        } catch (...) {
            c->failure = std::current_exception();
            return 0;
        }
    }
};

// Checks the address curl is about to connect to (the first request's and every redirect's,
// after resolving), so what is checked is what is reached.
struct AddressCheck {
    const outbound::Policy* policy;
    std::optional<std::string> refused;

    // Returning CURL_SOCKET_BAD makes curl fail the connection; the refusal text is kept so get
    // can report it instead of curl's generic error.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
        auto* check = static_cast<AddressCheck*>(self);
        if (auto why = outbound::refusal(*check->policy, &address->addr)) {
            check->refused = std::move(why);
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype, address->protocol);
    }
};

void initialise_once() {
    static std::once_flag once;
    // curl_global_init must run before any handle is used and is not thread-safe, so call_once
    // runs it only once across threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace
#endif

GetOutcome get(const GetOptions& options, const Receiver& receiver) {
#if !VEXO_HAVE_CURL
    throw std::runtime_error("this build has no HTTP client (libcurl was not found when it was built)");
#else
    initialise_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start an HTTP client");
    CURL* h = curl.get();
    // The stall limit is at least one second, so a zero or negative stall_seconds cannot abort
    // every transfer at once.
    Callbacks callbacks{receiver, std::chrono::seconds(std::max(1L, options.stall_seconds)), options.stop_requested};
    char error_text[CURL_ERROR_SIZE] = {0};
    // A header with no value, such as "Accept:", removes the one curl would send by default.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept:"),
                                                                      curl_slist_free_all);
    if (options.decode_content) {
        // Decoding on, the header that would ask for encodings off: a server that encodes anyway
        // is read, and none is invited to send what this client could not undo.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_slist_append(headers.get(), "Accept-Encoding:");
    }
    curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Redirects are followed up to max_redirects, and both the first request and every redirect
    // are limited to http and https.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_ms);
    // Progress callbacks are off by default; turning them on is what makes on_progress run, and
    // with it the stall and stop checks.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Callbacks::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
    if (options.total_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.total_ms);
    if (options.max_declared_bytes > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_declared_bytes));
    // Keeps curl from using signals for its timeouts, which matters when transfers run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A status of 400 or above ends the transfer as CURLE_HTTP_RETURNED_ERROR, reported below as
    // HttpError.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &callbacks);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &callbacks);
    // Without an outbound policy no socket callback is installed, and curl connects as it would by
    // default, proxies included.
    AddressCheck address_check{outbound::current(), std::nullopt};
    if (address_check.policy) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &AddressCheck::open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &address_check);
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy would connect on our behalf, unchecked
    }
    CURLcode code = curl_easy_perform(h);
    // A receiver's exception is rethrown before any outcome is read, so the caller sees it rather
    // than the write error curl reported.
    if (callbacks.failure) std::rethrow_exception(callbacks.failure);

    GetOutcome outcome;
    // Status, redirect count and final URL are read for every outcome, failures included.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &outcome.redirects);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    outcome.final_url = effective ? effective : "";
    if (code == CURLE_OK) return outcome;
    outcome.error = error_text[0] ? error_text : curl_easy_strerror(code);
    // Each of these aborts comes back from curl as a generic connect or callback error, so the
    // flags set by the callbacks are checked before the code, in this order.
    if (address_check.refused) {
        outcome.error = *address_check.refused;
        outcome.result = GetOutcome::Failed;
        return outcome;
    }
    if (callbacks.stopped_by_request) {
        outcome.result = GetOutcome::Interrupted;
        return outcome;
    }
    if (callbacks.stalled) {
        outcome.result = GetOutcome::TimedOut;
        outcome.error = "no data for " + std::to_string(callbacks.stall_limit.count()) + " s";
        return outcome;
    }
    switch (code) {
        case CURLE_HTTP_RETURNED_ERROR: outcome.result = GetOutcome::HttpError; break;
        case CURLE_OPERATION_TIMEDOUT: outcome.result = GetOutcome::TimedOut; break;
        case CURLE_FILESIZE_EXCEEDED: outcome.result = GetOutcome::TooLarge; break;
        case CURLE_BAD_CONTENT_ENCODING: outcome.result = GetOutcome::BadEncoding; break;
        // Only a body receiver that returned false gets here, since a thrown exception was already
        // rethrown above.
        case CURLE_WRITE_ERROR: outcome.result = GetOutcome::Stopped; break;
        default: outcome.result = GetOutcome::Failed; break;
    }
    return outcome;
#endif
}

}  // namespace vexo::web
