// The place of a web address: the one text under which a page is stored, whichever spelling of
// it was given. Two spellings that reach the same page on the server are one place: the fragment
// never reaches the server, scheme and host are case-blind, the default port is no port, and an
// empty path is the root. User information (a name and password) is never part of a place, so it
// is neither stored nor shown.
#pragma once

#include <string>
#include <string_view>

namespace vexo::store {

// The place of an http or https address; any other text is returned as it is.
std::string address_place(std::string_view address);

}  // namespace vexo::store
