// The place of a web address: the one text under which a page is stored and shown, whichever
// spelling of it was given. Two spellings that reach the same page on the server are one place:
// the fragment never reaches the server, scheme and host are case-blind, the port is a number
// (the scheme's default, or none, is no port), an empty path is the root, and "." and ".."
// segments are taken out as RFC 3986 says (a doubled slash stays: the server may tell it apart).
// User information (a name and password) is never part of a place, so it is neither stored nor
// shown; it belongs to the site it was given for (site_of), and goes with no other address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::url {

// The place of an http or https address; any other text is returned as it is.
std::string address_place(std::string_view address);

// The site of an http or https address: its place's scheme, host and port ("http://h:8080"), the
// same for every spelling; "" for any other text.
std::string site_of(std::string_view address);

// The user information written in an address, as written (percent escapes kept); none without "@".
std::optional<std::string> user_information(std::string_view address);

// The address with its user information replaced by `info`, or taken out when none is given.
std::string with_user_information(std::string_view address, const std::optional<std::string>& info);

}  // namespace vexo::url
