// The built-in viewer page, compiled into the program.
#pragma once

#include <string_view>

namespace pagora {

// The whole page: HTML with its style and script inline.
std::string_view viewer_page_html();

}  // namespace pagora
