#include "share/server/viewer_page.hpp"

namespace varo::share::server {

namespace {

// A plain page that names the room until the full viewer (video, sound, controls) is served here.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>屏幕共享 · 房间 __ROOM__</title>
</head>
<body data-room-path="__ROOM_PATH__">
<h1>屏幕共享 · 房间 __ROOM__</h1>
<p id="state">正在连接主播…</p>
<script>
window.__share = { room: "__ROOM__", roomPath: "__ROOM_PATH__", iceServers: __ICE_SERVERS__ };
</script>
</body>
</html>
)html";

constexpr std::string_view kAudioScript = "// 观看页面的声音播放脚本\n";

}  // namespace

std::string_view viewer_page_template() { return kPage; }
std::string_view viewer_audio_script() { return kAudioScript; }

}  // namespace varo::share::server
