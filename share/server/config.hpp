#pragma once
// What one session's viewer server is built from: the room, its access code, the ICE servers the
// page is given, and where to listen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varo::share {

struct ViewerServerConfig {
  std::string room;
  std::optional<std::string> access_code;
  std::vector<std::string> ice_server_urls;
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 0;
  bool loopback = true;  // also listen on 127.0.0.1 when the bind address does not cover it
};

}  // namespace varo::share
