#pragma once
// The page side of the command bridge, which the desktop shell puts into every bridged window and
// the bridge answers through: the page's script, the relay of the program's own script world, the
// frame check and the form of a reply.
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::app {

using json = nlohmann::ordered_json;

// A call's outcome as the page's script reads it: {"ok": true, "value": …} or {"ok": false, "error": …}.
std::string bridge_reply_text(const Result<json>& r);

// The script every app-origin page of a bridged window gets before its own scripts run.
std::string bridge_script(const std::string& window_label);

// The program's own script world in bridged windows: only it holds the message handler.
inline constexpr const char* kBridgeWorld = "varo-bridge";
inline constexpr const char* kBridgeCallEvent = "varo-bridge-call";
inline constexpr const char* kBridgeReplyEvent = "varo-bridge-reply";
// The relay every frame of a bridged window gets in that world: it hands a call made in its frame
// to the program together with what the frame is.
std::string bridge_relay_script();

// The frame a call came from, as the relay saw it.
struct BridgeFrame {
  std::string origin;
  bool top = false;
  std::string url;
};
// Only the top frame of a page the program served itself may call; any other frame of the page
// (a foreign one, or one of an opaque origin) may not, whatever the page's own address.
bool frame_may_call(const BridgeFrame& frame);

}  // namespace varo::app
