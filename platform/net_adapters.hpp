#pragma once
// The machine's network adapters as the share view lists them: each adapter's shown name, whether it
// is operationally up, and its IPv4 addresses, in the system's adapter order.
#include <string>
#include <vector>

namespace varo::platform::net {

struct Adapter {
  std::string friendly_name;      // UTF-8; empty when the system gives none
  bool up = false;                // administratively up and carrying traffic
  std::vector<std::string> ipv4;  // dotted decimal, in the system's order
};

// Empty when the table cannot be read (never an error: a machine without adapters looks the same).
std::vector<Adapter> adapters();

}  // namespace varo::platform::net
