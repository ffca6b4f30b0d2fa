#pragma once
// The command bridge between the pages and the program: decodes a page's call, applies the
// calling window's permissions and hands it to the shell's plugins or the command dispatcher.
// Byte arguments travel from the page as {"__bytes_b64__": "<base64>"}, which the dispatcher reads.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/plugins.hpp"
#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app {

class Bridge {
 public:
  using Invoke = std::function<bool(CommandCall&)>;
  Bridge(const ui::AppConfig& config, Plugins& plugins, Invoke invoke);

  // A message from a page (shell thread).
  void handle(shell::BridgeMessage message);
  // One call as a page of `window_label` at `page_url` makes it; `reply` settles it.
  void call(const std::string& window_label, const std::string& page_url, const std::string& name, json args,
            std::map<std::string, std::string> headers, std::function<void(Result<json>)> reply);

  static std::string reply_text(const Result<json>& r);

 private:
  const ui::AppConfig& config_;
  Plugins& plugins_;
  Invoke invoke_;
};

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
