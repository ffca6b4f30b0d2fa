#pragma once
// The share links the in-app player accepts: exactly the shape this program hands out, rewritten
// into one normal form, the loopback form of a link to this machine's own LAN address, and the
// health probe of a viewer server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::share::player_window {

struct ShareLink {
  std::string scheme;  // "http" or "https"
  std::string host;    // ASCII letters lower-cased
  std::optional<std::uint16_t> port;
  std::string room;
  std::optional<std::string> query;  // "k=" + access code
  std::string normalized;
};

enum class HostKind { Loopback, PrivateLan, QuickTunnel, Rejected };

// The probe's fixed browser identity.
inline constexpr std::string_view kProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

Result<ShareLink> validate_share_link(std::string_view text);
HostKind classify_share_host(std::string_view host);
// For an http link to a private LAN address with a port: that port and the same link on 127.0.0.1.
std::optional<std::pair<std::uint16_t, std::string>> loopback_upgrade_candidate(std::string_view normalized);
std::string origin_of(std::string_view url);
// True when the viewer server does not answer "/healthz" with a 2xx within 3 seconds.
runtime::Task<bool> probe_viewer_page(std::string origin);

// Whether an address (host or origin host) names this machine: loopback, or one of its own
// interface addresses.
bool is_this_machine(std::string_view host);

}  // namespace varo::share::player_window
