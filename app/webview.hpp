#pragma once
// Every web-view window of the program runs with the same browser argument, so loopback addresses
// are reached directly even when a system proxy is set.
#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app::webview {

// Replaces any browser arguments the window spec carried with the loopback bypass.
inline shell::WindowSpec& bypass_loopback_proxy(shell::WindowSpec& builder) {
  builder.browser_args = std::string(ui::kBypassLoopbackArg);
  return builder;
}

}  // namespace varo::app::webview
