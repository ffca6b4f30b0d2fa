#include "share/server/http.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/secure.hpp"
#include "core/text.hpp"
#include "share/server/viewer_page.hpp"

namespace varo::share::server {

namespace {

bool iequals(std::string_view a, std::string_view b) { return varo::text::iequals_ascii(a, b); }

// Code points of UTF-8 text; a malformed sequence gives U+FFFD for its first byte.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      f(0xFFFDu);
      ++i;
      continue;
    }
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      f(0xFFFDu);
      ++i;
      continue;
    }
    f(cp);
    i += len;
  }
}

void append_u16_escape(std::string& out, std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

// For a JavaScript string literal inside a script element: everything but a few plain characters
// as \u escapes, so no quote, backslash, line break or "</script" can come through.
std::string js_string_escape(std::string_view s) {
  std::string out;
  for_each_code_point(s, [&](std::uint32_t cp) {
    const bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                       cp == '.' || cp == '_' || cp == '/' || cp == ':' || cp == ' ';
    if (plain) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
      append_u16_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u16_escape(out, 0xD800 + (v >> 10));
      append_u16_escape(out, 0xDC00 + (v & 0x3FF));
    }
  });
  return out;
}

// JSON text placed in a script as an expression: the characters that could end the script
// element or a line as \u escapes (JSON strings keep their meaning).
std::string json_in_script(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      append_u16_escape(out, static_cast<unsigned char>(c));
    } else if (c == '\xE2' && json.substr(i, 2) == "\xE2\x80" && i + 2 < json.size() &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      append_u16_escape(out, json[i + 2] == '\xA8' ? 0x2028 : 0x2029);  // line and paragraph separators
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && iequals(s.substr(at, prefix.size()), prefix);
}

Response text_response(std::string status, std::string body) {
  return Response{std::move(status), "text/plain; charset=utf-8", std::move(body)};
}

Response page_response(const ViewerServerConfig& config) {
  return Response{"200 OK", "text/html; charset=utf-8",
                  render_page(viewer_page_template(), config.room, ice_servers_json(config.ice_server_urls))};
}

}  // namespace

RequestHead read_head(std::string_view bytes) {
  RequestHead h;
  const std::string text = varo::text::lossy_utf8(bytes);
  h.upgrade = varo::text::ascii_lower(text).find("upgrade: websocket") != std::string::npos;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string_view line(text.data() + pos, (last ? text.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      h.request_line = std::string(varo::text::trim_unicode(line));
      first = false;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = varo::text::ascii_lower(varo::text::trim_unicode(line.substr(0, colon)));
      const std::string value(varo::text::trim_unicode(line.substr(colon + 1)));
      if (name == "host" && !h.host) h.host = value;
      else if (name == "origin" && !h.origin) h.origin = value;
    }
    if (last) break;
    pos = nl + 1;
  }
  return h;
}

bool origin_matches_host(const RequestHead& head) {
  if (!head.origin || !head.host) return true;
  std::string_view o = *head.origin;
  if (auto sep = o.find("://"); sep != std::string_view::npos) o.remove_prefix(sep + 3);
  if (auto slash = o.find('/'); slash != std::string_view::npos) o = o.substr(0, slash);
  return iequals(o, *head.host);
}

std::string request_target(std::string_view request_line) {
  const std::string valid = varo::text::lossy_utf8(request_line);
  auto tokens = varo::text::split_unicode_ws(valid);
  if (tokens.size() < 2) return "/";
  return std::string(tokens[1]);
}

bool access_allowed(std::string_view target, const std::optional<std::string>& code) {
  if (!code) return true;
  auto at = target.find("?k=");
  if (at == std::string_view::npos) return false;
  std::string_view given = target.substr(at + 3);
  if (auto amp = given.find('&'); amp != std::string_view::npos) given = given.substr(0, amp);
  return secure::constant_time_equals(given, *code);
}

Response route(std::string_view target, const ViewerServerConfig& config) {
  auto forbidden = [] { return text_response("403 Forbidden", "访问口令不正确"); };
  if (target == "/") return access_allowed(target, config.access_code) ? page_response(config) : forbidden();
  if (target == "/viewer-audio.js")
    return Response{"200 OK", "application/javascript; charset=utf-8", std::string(viewer_audio_script())};
  if (target == "/healthz") return Response{"200 OK", "application/json; charset=utf-8", R"({"ok":true})"};
  const std::string_view path = target.substr(0, target.find('?'));
  const bool room_path = path == "/r/" + config.room;
  const bool short_form = target.size() > 2 && target.starts_with("/r?");
  if (room_path || short_form) return access_allowed(target, config.access_code) ? page_response(config) : forbidden();
  return text_response("404 Not Found", "not found");
}

std::string response_head(const Response& r) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      r.status, r.content_type, r.body.size());
}

std::string ice_servers_json(const std::vector<std::string>& urls) {
  auto list = nlohmann::json::array();
  for (const auto& u : urls) {
    auto t = varo::text::trim_unicode(u);
    if (t.empty()) continue;
    list.push_back({{"urls", {std::string(t)}}});
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string render_page(std::string_view tpl, std::string_view room, std::string_view ice_json) {
  const std::string room_path = "/r/" + std::string(room);
  struct Slot {
    std::string_view name;
    std::string_view value;
    bool json;
  };
  const std::array<Slot, 3> slots{
      {{"__ROOM_PATH__", room_path, false}, {"__ROOM__", room, false}, {"__ICE_SERVERS__", ice_json, true}}};
  std::string out;
  out.reserve(tpl.size() + 256);
  bool in_script = false;
  std::size_t i = 0;
  // One pass: a filled-in value is never scanned again, so it cannot bring in a placeholder.
  while (i < tpl.size()) {
    const Slot* hit = nullptr;
    if (tpl[i] == '_')
      for (const auto& s : slots)
        if (tpl.substr(i, s.name.size()) == s.name) {
          hit = &s;
          break;
        }
    if (hit) {
      if (hit->json) out += in_script ? json_in_script(hit->value) : html_escape(hit->value);
      else out += in_script ? js_string_escape(hit->value) : html_escape(hit->value);
      i += hit->name.size();
      continue;
    }
    if (tpl[i] == '<') {
      if (!in_script && starts_with_ci(tpl, i, "<script")) in_script = true;
      else if (in_script && starts_with_ci(tpl, i, "</script")) in_script = false;
    }
    out.push_back(tpl[i]);
    ++i;
  }
  return out;
}

}  // namespace varo::share::server

namespace varo::share::commands {

std::vector<std::string> default_ice_servers() {
  return {"stun:stun.l.google.com:3478", "stun:stun.cloudflare.com:3478", "stun:stun.miwifi.com:3478"};
}

}  // namespace varo::share::commands
