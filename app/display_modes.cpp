#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/startup_env.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"

namespace varo::app::startup_env {

std::string display_field() {
  auto conn = platform::x11::Connection::open();
  if (!conn) return "unknown";
  std::vector<std::string> modes;
  for (const auto& m : platform::x11::active_modes(**conn)) {
    if (modes.size() >= 4) break;
    auto text = fmt::format("{}x{}@{}", m.width, m.height, m.refresh_hz);
    if (std::find(modes.begin(), modes.end(), text) == modes.end()) modes.push_back(text);
  }
  if (modes.empty()) return "unknown";
  std::string out;
  for (const auto& m : modes) out += (out.empty() ? "" : " / ") + m;
  return out;
}

}  // namespace varo::app::startup_env
