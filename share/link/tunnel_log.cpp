#include "share/link/tunnel_log.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace varo::share::tunnel {

namespace {

constexpr std::string_view kDefaultDomain = "trycloudflare.com";

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ascii_punct(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// A JSON object's text field, when it is a non-empty string.
std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto v = it->get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> as_object(std::string_view line) {
  auto trimmed = varo::text::trim_unicode(line);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto j = nlohmann::json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string quick_tunnel_domain() {
#ifdef VARO_TEST_BUILD
  if (const char* d = std::getenv("VARO_TEST_TUNNEL_DOMAIN"); d && *d) return d;
#endif
  return std::string(kDefaultDomain);
}

std::string quick_tunnel_api_origin() { return "https://api." + quick_tunnel_domain(); }

bool is_public_tunnel_host(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  auto suffix = host.substr(host.size() - domain.size());
  if (varo::text::ascii_lower(suffix) != varo::text::ascii_lower(domain)) return false;
  if (host[host.size() - domain.size() - 1] != '.') return false;
  auto label = host.substr(0, host.size() - domain.size() - 1);
  for (char c : label)
    if (!host_char(c) || c == '.') return false;
  auto lower = varo::text::ascii_lower(label);
  return lower != "api" && lower != "www" && lower != "update" && lower != "developers";
}

std::string tunnel_log_message(std::string_view line) {
  if (auto obj = as_object(line))
    if (auto m = text_field(*obj, "message")) return *m;
  return std::string(line);
}

std::optional<std::string> announced_address(std::string_view message, std::string_view domain) {
  auto lower = varo::text::ascii_lower(message);
  std::string_view rest = lower;
  while (!rest.empty() && (ascii_space(rest.front()) || ascii_punct(rest.front()))) rest.remove_prefix(1);
  bool candidate = lower.find("quick tunnel has been created") != std::string::npos ||
                   (count_of(lower, "https://") == 1 && rest.starts_with("https://"));
  if (!candidate) return std::nullopt;
  auto at = lower.find("https://");
  if (at == std::string::npos) return std::nullopt;
  std::string host;
  for (std::size_t i = at + 8; i < lower.size() && host_char(lower[i]); ++i) host.push_back(lower[i]);
  if (!is_public_tunnel_host(host, domain)) return std::nullopt;
  return "https://" + host;
}

std::string compact_log_text(std::string_view text) {
  std::string out;
  for (auto word : varo::text::split_unicode_ws(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  auto cut = varo::text::first_chars(out, 300);
  if (cut.size() < out.size()) return std::string(cut) + "…";
  return out;
}

std::string redact_tunnel_hosts(std::string_view text, std::string_view domain) {
  if (domain.empty()) return std::string(text);
  auto lower = varo::text::ascii_lower(text);
  auto dom = varo::text::ascii_lower(domain);
  std::string out;
  std::size_t copied = 0;
  for (auto pos = lower.find(dom); pos != std::string::npos; pos = lower.find(dom, pos + dom.size())) {
    auto end = pos + dom.size();
    std::size_t start = pos;
    while (start > copied && host_char(lower[start - 1])) --start;
    // Only a host under the domain: something before its dot, and not a longer name going on.
    if (start == pos || lower[pos - 1] != '.' || (end < lower.size() && host_char(lower[end]) && lower[end] != '.'))
      continue;
    if (start >= 8 && lower.compare(start - 8, 8, "https://") == 0) start -= 8;
    out.append(text.substr(copied, start - copied));
    out += "[隧道地址已脱敏]";
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> describe_tunnel_log_line(LogThrottle& throttle, std::string_view line,
                                                    std::chrono::steady_clock::time_point now) {
  std::string level = "info", body;
  if (auto obj = as_object(line)) {
    if (auto l = text_field(*obj, "level")) level = *l;
    auto message = text_field(*obj, "message");
    auto error = text_field(*obj, "error");
    if (message && error) body = fmt::format("{} · {}", *message, *error);
    else if (message || error) body = message ? *message : *error;
    else body = varo::text::trim_unicode(line);
  } else {
    body = varo::text::trim_unicode(line);
  }
  level = varo::text::ascii_lower(level);
  body = compact_log_text(body);
  auto lower = varo::text::ascii_lower(body);
  bool important = level == "warn" || level == "warning" || level == "error" || level == "fatal" || level == "panic" ||
                   any_of(lower, {"websocket", "close", "goaway", "eof", "reset", "cancel", "unregistered",
                                  "registered tunnel connection", "retry", "retrying", "timeout", "deadline",
                                  "connection terminated", "no such host"});
  if (!important) return std::nullopt;
  std::uint32_t carried = 0;
  if (!throttle.window_start || now - *throttle.window_start >= std::chrono::seconds(60)) {
    throttle.window_start = now;
    throttle.logged = 0;
    carried = std::exchange(throttle.suppressed, 0);
  } else if (throttle.logged >= 20) {
    ++throttle.suppressed;
    return std::nullopt;
  }
  ++throttle.logged;
  if (carried > 0) return fmt::format("（上一窗口省略 {} 条）level={} {}", carried, level, body);
  return fmt::format("level={} {}", level, body);
}

}  // namespace varo::share::tunnel
