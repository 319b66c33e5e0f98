/*
 * Splits URLs into scheme, network location, path, query and fragment, puts them back together,
 * and resolves a reference against a base. split_url cleans the input, then takes the parts off
 * its front and back in a fixed order, and join_url writes them back in the reverse order.
 * resolve_url splits both addresses, fills the parts the reference leaves out from the base, and
 * merges relative paths through remove_dot_segments. Smaller helpers take apart an authority, read
 * a path's last segment and extension, and rewrite percent escapes and non-ASCII bytes;
 * with_non_ascii_escaped uses split_url and join_url so that only path, query and fragment get
 * escaped.
 */
#include "common/url.hpp"

#include <algorithm>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace vexo::url {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// What a URL parser drops before reading: leading C0 controls and spaces, and tabs and line
// breaks anywhere.
std::string cleaned(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
    std::string out;
    for (std::size_t i = start; i < url.size(); ++i)
        if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n') out += url[i];
    return out;
}

}  // namespace

// Walks the path one segment at a time: ".." pops the last kept segment (never past the root) and
// "." drops itself, so "/a/b/../c/./" keeps a, c and the trailing empty segment, giving "/a/c/".
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute) start = 1;
    bool ends_in_directory = false;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        bool last = slash == std::string_view::npos;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            // A trailing ".." or "." still names a directory, so the result must end in a slash:
            // "/a/b/.." gives "/a/".
            ends_in_directory = last;
        } else if (segment == ".") {
            ends_in_directory = last;
        } else {
            kept.push_back(segment);
            ends_in_directory = false;
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    // After the last kept segment, even an empty one ("/a//." is "/a//", never "/a/").
    if (ends_in_directory && (!kept.empty() || out.empty())) out += '/';
    return out;
}

UrlParts split_url(std::string_view raw) {
    std::string url = cleaned(raw);
    UrlParts parts;
    std::size_t colon = url.find(':');
    // A scheme must begin with a letter and hold only scheme characters up to the first colon;
    // otherwise the colon stays in the path, as in "a/b:c".
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(url[i]);
        if (scheme) {
            parts.scheme = text::lower(url.substr(0, colon));
            url = url.substr(colon + 1);
        }
    }
    // The network location runs from "//" to the first "/", "?" or "#"; has_netloc records the
    // "//" even when nothing follows it.
    if (url.compare(0, 2, "//") == 0) {
        std::size_t end = url.find_first_of("/?#", 2);
        parts.netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        parts.has_netloc = true;
        url = end == std::string::npos ? std::string() : url.substr(end);
    }
    // The fragment is cut off before the query, so a "?" inside the fragment stays part of it.
    std::size_t hash = url.find('#');
    if (hash != std::string::npos) {
        parts.fragment = url.substr(hash + 1);
        url.resize(hash);
    }
    std::size_t question = url.find('?');
    if (question != std::string::npos) {
        parts.query = url.substr(question + 1);
        url.resize(question);
    }
    parts.path = url;
    return parts;
}

std::string join_url(const UrlParts& parts) {
    std::string url = parts.path;
    bool web = parts.scheme == "http" || parts.scheme == "https";
    // The "//" is written when a network location exists or was parsed, and for http and https
    // even without one; a path lacking a leading slash gets one so it cannot run into the host.
    if (!parts.netloc.empty() || parts.has_netloc || (web && url.compare(0, 2, "//") != 0)) {
        if (!url.empty() && url[0] != '/') url = "/" + url;
        url = "//" + parts.netloc + url;
    }
    if (!parts.scheme.empty()) url = parts.scheme + ":" + url;
    if (!parts.query.empty()) url += "?" + parts.query;
    if (!parts.fragment.empty()) url += "#" + parts.fragment;
    return url;
}

std::string resolve_url(std::string_view base_text, std::string_view reference) {
    if (base_text.empty()) return std::string(reference);
    if (reference.empty()) return std::string(base_text);
    UrlParts base = split_url(base_text);
    UrlParts ref = split_url(reference);
    // A reference without a scheme borrows the base's, so only a different scheme that is actually
    // written ends the resolution early.
    if (ref.scheme.empty()) ref.scheme = base.scheme;
    if (ref.scheme != base.scheme) return std::string(reference);  // another scheme: taken as written
    if (ref.has_netloc) return join_url(ref);
    ref.netloc = base.netloc;
    ref.has_netloc = base.has_netloc;
    if (ref.path.empty()) {
        ref.path = base.path;
        if (ref.query.empty()) ref.query = base.query;
        return join_url(ref);
    }
    if (ref.path[0] == '/') {
        ref.path = remove_dot_segments(ref.path);
        return join_url(ref);
    }
    std::string merged;
    if (base.has_netloc && base.path.empty())
        merged = "/" + ref.path;
    else {
        std::size_t slash = base.path.rfind('/');
        // Otherwise the reference replaces everything after the base's last slash: "c" against
        // "/a/b" gives "/a/c"; a base path with no slash contributes nothing.
        merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    }
    ref.path = remove_dot_segments(merged);
    if (ref.path.empty()) ref.path = "/";
    return join_url(ref);
}

std::string_view last_path_segment(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string path_extension(std::string_view path) {
    std::string_view segment = last_path_segment(path);
    std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return "";
    // Dots before the first other character only mark a hidden name, so "..." and ".profile" have
    // no extension, while "..a.b" gives ".b".
    std::size_t first_other = segment.find_first_not_of('.');
    if (first_other == std::string_view::npos || dot < first_other) return "";  // only leading dots
    return std::string(segment.substr(dot));
}

Authority split_authority(std::string_view netloc) {
    Authority out;
    // The last "@" is the separator, so an "@" inside the user information stays there: "a@b@host"
    // gives user information "a@b".
    std::size_t at = netloc.rfind('@');
    if (at != std::string_view::npos) {
        out.user_information = std::string(netloc.substr(0, at));
        netloc = netloc.substr(at + 1);
    }
    out.host_and_port = std::string(netloc);
    // A colon counts as the port separator only when it comes after any "]", so "[::1]" has no
    // port and "[::1]:80" has port "80".
    std::size_t bracket = netloc.rfind(']');
    std::size_t colon = netloc.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        out.port = std::string(netloc.substr(colon + 1));
        netloc = netloc.substr(0, colon);
    }
    out.host = std::string(netloc);
    return out;
}

namespace {

using text::hex_digit_value;

// The byte an escape at i stands for, or -1 when no escape stands there.
int escaped_byte(std::string_view text, std::size_t i) { return text[i] == '%' ? text::hex_byte_at(text, i + 1) : -1; }

bool is_unreserved(int byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int byte = escaped_byte(text, i);
        if (byte < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(byte);
        // Skips the two hexadecimal digits the escape used; a "%" not followed by two such digits
        // was copied above as a plain byte.
        i += 2;
    }
    return out;
}

std::string percent_normalised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t lone_percent = std::string::npos;  // where a "%" that begins no escape was written
    for (std::size_t i = 0; i < text.size(); ++i) {
        int byte = escaped_byte(text, i);
        // A hexadecimal digit decoded just after a lone "%" would make an escape that was not there.
        bool makes_escape = byte >= 0 && hex_digit_value(static_cast<char>(byte)) >= 0 &&
                            lone_percent != std::string::npos && lone_percent + 2 >= out.size();
        // For "%2%66" the first "%" is lone and "2" follows it, so decoding "%66" to "f" would
        // spell "%2f"; that escape is kept as "%66".
        if (byte < 0) {
            // Its position in the output is recorded so the next one or two decoded characters can
            // be checked against it.
            if (text[i] == '%') lone_percent = out.size();
            out += text[i];
        } else if (is_unreserved(byte) && !makes_escape) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += '%';
            // Reserved bytes, and escapes that would form a new escape, are rewritten with
            // upper-case digits, so "%2f" becomes "%2F".
            text::append_hex(out, std::string(1, static_cast<char>(byte)), text::HexCase::upper);
            i += 2;
        }
    }
    return out;
}

std::string non_ascii_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each byte at 0x80 or above is escaped on its own, so a two-byte UTF-8 character becomes
        // two escapes.
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            continue;
        }
        out += '%';
        text::append_hex(out, std::string_view(&c, 1), text::HexCase::upper);
    }
    return out;
}

std::string with_non_ascii_escaped(std::string_view address) {
    // An all-ASCII address skips the split and join, which would drop an empty query or fragment
    // and so lose a trailing "?" or "#".
    if (std::all_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(address);  // as written, to the last "?" or "#"
    // Scheme and network location are rebuilt as written; path, query and fragment are escaped.
    UrlParts parts = split_url(address);
    parts.path = non_ascii_escaped(parts.path);
    parts.query = non_ascii_escaped(parts.query);
    parts.fragment = non_ascii_escaped(parts.fragment);
    return join_url(parts);
}

}  // namespace vexo::url
