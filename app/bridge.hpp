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

 private:
  const ui::AppConfig& config_;
  Plugins& plugins_;
  Invoke invoke_;
};

}  // namespace varo::app
