#include "platform/net_adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>

namespace varo::platform::net {

namespace {
struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
}  // namespace

std::vector<Adapter> adapters() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  // The interface index is the system's adapter order; the names come back once per address.
  std::map<unsigned, Adapter> by_index;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    auto& entry = by_index[index];
    entry.friendly_name = a->ifa_name;
    entry.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) entry.ipv4.emplace_back(text);
  }
  std::vector<Adapter> out;
  out.reserve(by_index.size());
  for (auto& [index, adapter] : by_index) out.push_back(std::move(adapter));
  return out;
}

}  // namespace varo::platform::net
