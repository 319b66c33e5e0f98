#include "enterprise/admin_page.hpp"

namespace vexo::enterprise {

namespace {
// The page lives in its own file so that it reads (and diffs) as HTML.
constexpr std::string_view kPage =
#include "enterprise/admin_page.html.inc"
    ;
}  // namespace

std::string_view admin_page() { return kPage; }

}  // namespace vexo::enterprise
