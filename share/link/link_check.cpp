#include "share/link/link_check.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"
#include "share/link/tunnel_log.hpp"

namespace varo::share::player_window {

namespace {

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exactly four decimal octets 0..255 without leading zeros.
std::optional<std::array<unsigned, 4>> dotted_ipv4(std::string_view host) {
  std::array<unsigned, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    auto part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (!digits_only(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = v;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return out;
}

bool private_lan(std::string_view host) {
  auto ip = dotted_ipv4(host);
  if (!ip) return false;
  [[maybe_unused]] auto [a, b, c, d] = *ip;
  return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

bool room_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool all_room_chars(std::string_view s) {
  for (char c : s)
    if (!room_char(c)) return false;
  return true;
}

}  // namespace

HostKind classify_share_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "localhost") return HostKind::Loopback;
  if (private_lan(host)) return HostKind::PrivateLan;
  auto domain = "." + tunnel::quick_tunnel_domain();
  if (host.size() > domain.size() && host.ends_with(domain)) return HostKind::QuickTunnel;
  return HostKind::Rejected;
}

Result<ShareLink> validate_share_link(std::string_view input) {
  auto text = varo::text::trim_unicode(input);
  if (text.empty()) return fail("链接为空");
  if (text.find('%') != std::string_view::npos) return fail("链接包含编码字符，请粘贴工具箱原样生成的分享链接");
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("链接缺少协议头（应为 http:// 或 https:// 开头）");
  ShareLink link;
  link.scheme = varo::text::ascii_lower(text.substr(0, sep));
  if (link.scheme != "http" && link.scheme != "https")
    return fail(fmt::format("不支持的协议 {}：分享链接只会是 http/https", link.scheme));
  auto rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("链接缺少路径（应有 /r/<房间>）");
  auto authority = varo::text::ascii_lower(rest.substr(0, slash));
  auto remainder = rest.substr(slash + 1);
  if (authority.find('@') != std::string::npos) return fail("链接不应包含用户信息");
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    auto port_text = std::string_view(authority).substr(colon + 1);
    unsigned value = 0;
    if (!digits_only(port_text) || port_text.size() > 5) return fail("端口不合法");
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (value < 1 || value > 65535) return fail("端口不合法");
    link.port = static_cast<std::uint16_t>(value);
    host = std::string_view(authority).substr(0, colon);
  }
  if (classify_share_host(host) == HostKind::Rejected)
    return fail("仅支持本工具箱分享链接：host 须为局域网地址、127.0.0.1 或 *." + tunnel::quick_tunnel_domain());
  link.host = std::string(host);
  auto q = remainder.find('?');
  auto path = remainder.substr(0, q);
  std::optional<std::string_view> query;
  if (q != std::string_view::npos) query = remainder.substr(q + 1);
  if (remainder.find('#') != std::string_view::npos) return fail("链接不应包含 # 片段");
  if (path.size() < 2 || !path.starts_with("r/")) return fail("链接路径应为 /r/<房间>");
  auto room = path.substr(2);
  if (room.ends_with('/')) room.remove_suffix(1);
  if (room.empty() || room.size() > 64 || !all_room_chars(room)) return fail("房间号不合法");
  link.room = std::string(room);
  if (query) {
    if (query->empty() || query->find('&') != std::string_view::npos)
      return fail("链接 query 不合法（只允许 ?k=<口令>）");
    if (query->size() == 1 || !query->starts_with("k=")) return fail("链接 query 只允许 k=<口令>");
    auto code = query->substr(2);
    if (code.empty() || code.size() > 128 || !all_room_chars(code)) return fail("口令不合法");
    link.query = std::string(*query);
  }
  link.normalized = link.scheme + "://" + link.host;
  if (link.port) link.normalized += fmt::format(":{}", *link.port);
  link.normalized += "/r/" + link.room;
  if (link.query) link.normalized += "?" + *link.query;
  return link;
}

std::optional<std::pair<std::uint16_t, std::string>> loopback_upgrade_candidate(std::string_view normalized) {
  auto sep = normalized.find("://");
  if (sep == std::string_view::npos || normalized.substr(0, sep) != "http") return std::nullopt;
  auto rest = normalized.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port_text = authority.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  if (!private_lan(authority.substr(0, colon))) return std::nullopt;
  return std::make_pair(port, fmt::format("http://127.0.0.1:{}/{}", port, tail));
}

std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "http" : std::string(url.substr(0, sep));
  auto rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  return scheme + "://" + std::string(rest.substr(0, rest.find('/')));
}

bool is_this_machine(std::string_view host) {
  if (host == "localhost") return true;
  in_addr want{};
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &want) != 1) return false;
  if ((ntohl(want.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next)
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == want.s_addr;
  ::freeifaddrs(list);
  return found;
}

}  // namespace varo::share::player_window
