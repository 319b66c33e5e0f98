// The admin console: one self-contained HTML page (styles and script inline, nothing else
// loaded) that signs in with the session cookie and drives the /admin routes.
#pragma once

#include <string_view>

namespace vexo::enterprise {

// The page text: one constant, the same for every request.
std::string_view admin_page();

}  // namespace vexo::enterprise
