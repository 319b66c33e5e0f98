// URLs as this system reads them: split into scheme, network location (as written), path, query
// and fragment; a network location split into user information, host and port; a reference
// resolved against a base by RFC 3986; and put back together. Shared by the crawl, the clone of
// a repository and the store's places of addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::url {

struct UrlParts {
    std::string scheme;  // lower-cased
    std::string netloc;  // user information, host and port exactly as written
    std::string path, query, fragment;
    bool has_netloc = false;  // "//" was written, even with an empty network location
};

UrlParts split_url(std::string_view url);
std::string join_url(const UrlParts& parts);
// The reference resolved against base: an absolute reference keeps its own scheme, network
// location and path; a relative one is merged with the base and its dot segments removed.
std::string resolve_url(std::string_view base, std::string_view reference);
// RFC 3986 section 5.2.4: "." and ".." segments taken out of a path; empty segments (a doubled
// slash) stay, as the server may tell them apart.
std::string remove_dot_segments(std::string_view path);
// The extension of a path's last segment, from its last dot, leading dots not counting
// ("a.tar.gz" -> ".gz", ".profile" -> "", "dir/" -> "").
std::string path_extension(std::string_view path);
// The last segment of a path ("" for a path that ends in "/").
std::string_view last_path_segment(std::string_view path);

// A network location's parts, as written: the user information before the last "@" (none when
// there is no "@"), the host (an IPv6 literal with its brackets), and the port after the last
// colon outside the brackets ("" when none is written).
struct Authority {
    std::optional<std::string> user_information;
    std::string host_and_port;  // what follows the user information
    std::string host, port;
};
Authority split_authority(std::string_view netloc);

// Percent escapes decoded, everywhere in the text (an escape at its very end too); a "%" that
// two hexadecimal digits do not follow stays as it is.
std::string percent_decoded(std::string_view text);
// Percent escapes in one spelling (RFC 3986 section 6.2.2.2): an escape of an unreserved
// character (A-Z a-z 0-9 - . _ ~) is that character, every other escape is kept with upper-case
// hexadecimal digits ("%2f" is "%2F", never "/"); a "%" that two hexadecimal digits do not follow
// stays as it is, and no escape is decoded into one ("%2%66" stays, as "%2f" would be "/").
std::string percent_normalised(std::string_view text);
// Every byte outside ASCII as its escape, upper-case: a client sends "café" as "caf%C3%A9", its
// UTF-8 bytes (the WHATWG URL standard's path and query encoding).
std::string non_ascii_escaped(std::string_view text);
// The address as a client sends it: path and query with non_ascii_escaped, the rest as written.
std::string with_non_ascii_escaped(std::string_view address);

}  // namespace vexo::url
