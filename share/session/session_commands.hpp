#pragma once
// The bodies of the share commands that start, stop, read and steer the one running session.
// The command table binds them (share/commands.cpp); tools/varo-share runs the same bodies.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/session/session.hpp"
#include "share/session/status.hpp"

namespace varo::share::commands {

using ojson = nlohmann::ordered_json;

runtime::Task<Result<ojson>> share_start(nlohmann::json request);
runtime::Task<ojson> share_stop();
ojson share_status();
Status share_request_keyframe();
Status share_set_bitrate(std::uint8_t layer, std::uint32_t bitrate);
Result<ojson> share_retarget(const nlohmann::json& request);
Result<ojson> share_retry_public_link();
runtime::Task<Result<ojson>> share_rotate_public_link();

// Puts a message on the session's video control channel; "采集会话已结束" once the pump is gone.
Status send_video_control(ShareSession& session, VideoPumpCommand message);

// The room and access code as they go into links and the viewer page: 1–64 and 1–128 characters
// of letters, digits, "-", "." and "_".
Status check_room(std::string_view room);
Status check_access_code(std::string_view code);
std::string generated_room(std::uint64_t sub_second_ns);

// Ends a running session at once (application quit); false when none was running.
bool stop_active_session_now();

}  // namespace varo::share::commands
