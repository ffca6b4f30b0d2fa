#pragma once
// Which addresses a client that fetches addresses taken from outside answers (a playlist's
// variant line, a play address) may reach: public ones only. Loopback, private, link-local,
// shared, multicast and reserved ranges would let such an answer reach this machine or its LAN.
#include <string>
#include <string_view>

struct sockaddr;

namespace varo::net {

// A public unicast address (IPv4, IPv6, or IPv4-mapped IPv6).
bool is_public_address(const sockaddr* address);
// The same for an address literal ("10.0.0.1", "::1", "[::1]"); false for text that is none.
bool is_public_literal(std::string_view literal);
// Whether the host of a URL may be asked at all: not "localhost" or a name below it, and an
// address literal only when public. Names are checked again by address when connecting.
bool host_may_be_public(std::string_view host);

}  // namespace varo::net
