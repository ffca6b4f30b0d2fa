#pragma once
// The fixed contents the viewer server serves: the viewer page template (with the placeholders
// "__ROOM__", "__ROOM_PATH__" and "__ICE_SERVERS__") and the page's audio script.
#include <string_view>

namespace varo::share::server {

std::string_view viewer_page_template();
std::string_view viewer_audio_script();

}  // namespace varo::share::server
