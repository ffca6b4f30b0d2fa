#pragma once
// Every web-view window of the program runs with the same browser argument, so loopback addresses
// are reached directly even when a system proxy is set.
#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app::webview {

using shell::bypass_loopback_proxy;

}  // namespace varo::app::webview
