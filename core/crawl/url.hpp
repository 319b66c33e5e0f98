// URLs as the crawl reads them: split into scheme, network location (as written), path, query and
// fragment; a reference resolved against a base by RFC 3986; and put back together.
#pragma once

#include <string>
#include <string_view>

namespace vexo::crawl {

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
// The extension of a path's last segment, from its last dot, leading dots not counting
// ("a.tar.gz" -> ".gz", ".profile" -> "", "dir/" -> "").
std::string path_extension(std::string_view path);
// The last segment of a path ("" for a path that ends in "/").
std::string_view last_path_segment(std::string_view path);

}  // namespace vexo::crawl
