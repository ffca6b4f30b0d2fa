#pragma once
// The viewer server's small HTTP: one request per connection, read from its first bytes; routing
// by the request target; the access code; the Origin/Host rule; the viewer page with its values
// filled in. Pure functions, so every rule can be checked without a socket.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/server/config.hpp"

namespace varo::share::server {

// What the first look at a connection's bytes tells.
struct RequestHead {
  std::string request_line;
  bool upgrade = false;  // "upgrade: websocket" anywhere (ASCII case ignored)
  std::optional<std::string> host;
  std::optional<std::string> origin;
};
RequestHead read_head(std::string_view bytes);

// False when Origin and Host are both present and name different hosts.
bool origin_matches_host(const RequestHead& head);

// The second whitespace-separated token of the request line; "/" when there is none.
std::string request_target(std::string_view request_line);

// The access code check on a target ("?k=" up to the next "&"), compared in constant time.
bool access_allowed(std::string_view target, const std::optional<std::string>& access_code);

struct Response {
  std::string status;
  std::string content_type;
  std::string body;
};

// The response to a plain HTTP request for `target`.
Response route(std::string_view target, const ViewerServerConfig& config);

// The head written before a response's body.
std::string response_head(const Response& r);

// [{"urls":["stun:…"]}, …] with each URL trimmed and empty ones left out.
std::string ice_servers_json(const std::vector<std::string>& urls);

// The viewer page: the template with the room, the room path and the ICE list filled in, each
// escaped for where it stands (HTML text and attributes, or inside a script).
std::string render_page(std::string_view page_template, std::string_view room, std::string_view ice_json);

inline constexpr std::size_t kPeekBytes = 8192;
inline constexpr std::size_t kHeadLimit = 8191;

}  // namespace varo::share::server

namespace varo::share::commands {
// Three public STUN servers of three operators.
std::vector<std::string> default_ice_servers();
}  // namespace varo::share::commands
