#include "platform/shell.hpp"

namespace varo::shell {

bool window_has_bridge(std::string_view label) { return label == "main" || label == "crosshair-overlay"; }

bool is_app_origin(std::string_view url) {
  if (url.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  return url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/';
}

}  // namespace varo::shell
