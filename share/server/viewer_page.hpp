#pragma once
// The fixed contents the viewer server serves: the viewer page template (with the placeholders
// "__ROOM__", "__ROOM_PATH__" and "__ICE_SERVERS__") and the page's audio script.
#include <string_view>

namespace varo::share::server {

std::string_view viewer_page_template();
// "/viewer-audio.js": the page's PCM player (worklet processor or window class).
std::string_view viewer_audio_script();
// The page's sound: the choice between the track and the data channel, the data-channel frames,
// the audio output and the sound controls; the viewer page inlines it.
std::string_view viewer_sound_script();

}  // namespace varo::share::server
