#pragma once
// The tunnel program's log as this program reads it: the message of a line, the public address a
// line announces, and the short, throttled summary that is relayed to the application log once the
// tunnel runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varo::share::tunnel {

// The domain under which the quick-tunnel service publishes its links (a test seam in test builds:
// VARO_TEST_TUNNEL_DOMAIN).
std::string quick_tunnel_domain();
// The service's own API host, as an https address.
std::string quick_tunnel_api_origin();

// Exactly one label of ASCII letters, digits or "-" before ".<domain>"; the service's own labels
// ("api", "www", "update", "developers") never count.
bool is_public_tunnel_host(std::string_view host, std::string_view domain);

// The line's "message" when it is a JSON object with a non-empty text "message"; else the line.
std::string tunnel_log_message(std::string_view line);

// The public address ("https://" + host) that one message announces, if any.
std::optional<std::string> announced_address(std::string_view message, std::string_view domain);

// Runs of white space become one blank, the ends are trimmed, and more than 300 characters are cut
// to 300 followed by "…".
std::string compact_log_text(std::string_view text);

// Every host under the tunnel domain in the text replaced by "[隧道地址已脱敏]": relayed lines never
// carry the public address.
std::string redact_tunnel_hosts(std::string_view text, std::string_view domain);

struct LogThrottle {
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint32_t logged = 0;
  std::uint32_t suppressed = 0;
};

// The text to log for one line of a running tunnel, or none for an unimportant or throttled line
// (at most 20 lines per 60-second window).
std::optional<std::string> describe_tunnel_log_line(LogThrottle& throttle, std::string_view line,
                                                    std::chrono::steady_clock::time_point now);

}  // namespace varo::share::tunnel
