// The masking of log text before it leaves the machine. Every pass reads the output of the one
// before and is linear in the text.
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "maintenance/log_upload/log_upload.hpp"

namespace varo::log_upload {

namespace {

// The domain under which the screen share's public quick tunnels are published.
constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool url_char(char c) { return is_ascii_alnum(c) || one_of(c, "#%&+-./:=?@_~"); }

// Where a value ends: at the first of `stops` at or after `from` (or the end).
std::size_t value_end(std::string_view text, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < text.size() && !one_of(text[i], stops)) ++i;
  return i;
}

std::string tunnel_pass(std::string_view text) {
  if (text.find(kQuickTunnelDomain) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t cursor = 0;
  for (;;) {
    const auto at = text.find(kQuickTunnelDomain, cursor);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kQuickTunnelDomain.size();
    while (end < text.size() && url_char(text[end])) ++end;
    const auto stretch = text.substr(cursor, at - cursor);
    const auto https = stretch.rfind("https://");
    const auto http = stretch.rfind("http://");
    if (https != std::string_view::npos || http != std::string_view::npos) {
      const auto s = std::min(https, http);
      out.append(stretch.substr(0, s));
      out += "[隧道地址已脱敏]";
    } else {
      out.append(stretch);
      out += "[隧道域名已脱敏]";
    }
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

std::string pass_phrase_pass(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == 'k' && i > 0 && i + 1 < text.size() && text[i + 1] == '=' && one_of(text[i - 1], "&?")) {
      out += "k=[已脱敏]";
      i = value_end(text, i + 2, std::string_view("\t\n\r \"&')", 8));
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Replaces the name after each of `prefixes` (up to the first of `stops`) with "[用户名]".
std::string user_name_pass(std::string_view text, std::initializer_list<std::string_view> prefixes,
                           std::string_view stops, bool empty_gets_marker) {
  std::string out;
  std::size_t cursor = 0;
  for (;;) {
    std::size_t best = std::string_view::npos, len = 0;
    for (auto p : prefixes) {
      const auto at = text.find(p, cursor);
      if (at < best) best = at, len = p.size();
    }
    if (best == std::string_view::npos) break;
    const auto name_end = value_end(text, best + len, stops);
    out.append(text.substr(cursor, best + len - cursor));
    if (name_end > best + len || empty_gets_marker) {
      out += "[用户名]";
      cursor = name_end;
    } else {
      cursor = best + len;
    }
  }
  out.append(text.substr(cursor));
  return out;
}

// "scheme://user:pass@host" keeps the scheme and host.
std::string credentials_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (;;) {
    const auto at = text.find("://", cursor);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + 3;
    std::size_t i = start;
    while (i < text.size() && !one_of(text[i], std::string_view("/?#@\t\n\r \"'<>", 13))) ++i;
    out.append(text.substr(cursor, start - cursor));
    if (i < text.size() && text[i] == '@' && i > start) {
      out += "[凭据已脱敏]@";
      cursor = i + 1;
    } else {
      cursor = start;
    }
  }
  out.append(text.substr(cursor));
  return out;
}

bool ieq_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  return true;
}

std::string bearer_pass(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if ((i == 0 || !is_ascii_alnum(text[i - 1])) && ieq_at(text, i, "bearer ")) {
      std::size_t v = i + 7;
      while (v < text.size() && text[v] == ' ') ++v;
      const auto end = value_end(text, v, std::string_view("\t\n\r \"',;)", 9));
      if (end > v) {
        out.append(text.substr(i, v - i));
        out += "[已脱敏]";
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool ident_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// Values of parameters whose name ends in key, token, auth, password or secret ("api_key=…",
// "access_token=…", "auth=…"), every occurrence.
std::string named_value_pass(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kSuffixes{"key", "token", "auth", "password", "secret"};
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') continue;
    std::size_t b = i;
    while (b > cursor && ident_char(text[b - 1])) --b;
    bool named = false;
    for (auto s : kSuffixes)
      if (i - b >= s.size() && ieq_at(text, i - s.size(), s)) named = true;
    if (!named) continue;
    const auto end = value_end(text, i + 1, std::string_view("\t\n\r \"&')", 8));
    if (end == i + 1) continue;
    out.append(text.substr(cursor, i + 1 - cursor));
    out += "[已脱敏]";
    cursor = end;
    i = end - 1;
  }
  out.append(text.substr(cursor));
  return out;
}

bool local_char(char c) { return is_ascii_alnum(c) || one_of(c, "._%+-"); }
bool domain_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

std::string email_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < cursor) continue;
    std::size_t b = at;
    while (b > cursor && local_char(text[b - 1])) --b;
    std::size_t e = at + 1;
    while (e < text.size() && domain_char(text[e])) ++e;
    while (e > at + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;
    const auto domain = text.substr(at + 1, e - at - 1);
    const auto dot = domain.rfind('.');
    bool tld_ok = dot != std::string_view::npos && dot > 0 && domain.size() - dot - 1 >= 2;
    if (tld_ok)
      for (char c : domain.substr(dot + 1)) tld_ok = tld_ok && std::isalpha(static_cast<unsigned char>(c));
    if (b == at || !tld_ok) continue;
    out.append(text.substr(cursor, b - cursor));
    out += "[邮箱已脱敏]";
    cursor = e;
  }
  out.append(text.substr(cursor));
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string ipv4_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0, i = 0;
  while (i < text.size()) {
    if (!digit(text[i]) || (i > 0 && (is_ascii_alnum(text[i - 1]) || text[i - 1] == '.'))) {
      ++i;
      continue;
    }
    // Four dotted numbers of one to three digits, each at most 255.
    std::size_t p = i;
    int parts = 0, first = -1;
    bool ok = true;
    while (parts < 4) {
      std::size_t d = p;
      int value = 0;
      while (d < text.size() && digit(text[d]) && d - p < 4) value = value * 10 + (text[d++] - '0');
      if (d == p || d - p > 3 || value > 255) {
        ok = false;
        break;
      }
      if (parts == 0) first = value;
      ++parts;
      p = d;
      if (parts < 4) {
        if (p < text.size() && text[p] == '.') {
          ++p;
        } else {
          ok = false;
          break;
        }
      }
    }
    const bool bounded = ok && (p == text.size() || (!is_ascii_alnum(text[p]) && !(text[p] == '.' && p + 1 < text.size() && digit(text[p + 1]))));
    if (!bounded) {
      while (i < text.size() && (digit(text[i]) || text[i] == '.')) ++i;
      continue;
    }
    if (first != 127) {
      out.append(text.substr(cursor, i - cursor));
      out += "[IP已脱敏]";
      cursor = p;
    }
    i = p;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace

std::string scrub(std::string_view text) {
  auto s = tunnel_pass(text);
  s = pass_phrase_pass(s);
  s = user_name_pass(s, {"C:\\Users\\", "C:/Users/"}, std::string_view("\t\n\r \"'/\\", 8), true);
  s = user_name_pass(s, {"/home/"}, std::string_view("\t\n\r \"'/\\", 8), false);
  s = credentials_pass(s);
  s = bearer_pass(s);
  s = named_value_pass(s);
  s = email_pass(s);
  return ipv4_pass(s);
}

}  // namespace varo::log_upload
