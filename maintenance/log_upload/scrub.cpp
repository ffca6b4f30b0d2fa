// The masking of log text before it leaves the machine. Every pass reads the output of the one
// before and is linear in the text.
#include <algorithm>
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

bool ieq_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  return true;
}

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

// Replaces the name after each of `prefixes` (up to the first of `stops`) with "[用户名]". The
// prefixes match in any case ("c:\users\" as "C:\Users\"); "?" in one stands for any drive letter.
std::string user_name_pass(std::string_view text, std::initializer_list<std::string_view> prefixes,
                           std::string_view stops, bool empty_gets_marker) {
  const auto prefix_at = [&](std::size_t at, std::string_view p) {
    if (at + p.size() > text.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const char c = text[at + k];
      if (p[k] == '?' ? !std::isalpha(static_cast<unsigned char>(c))
                      : std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(p[k])))
        return false;
    }
    return true;
  };
  std::string out;
  std::size_t cursor = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    bool drive = false;
    for (auto p : prefixes)
      if (prefix_at(i, p)) {
        len = p.size();
        drive = p.front() == '?';
        break;
      }
    // A drive letter stands alone: "xC:\Users\" is part of a longer word.
    if (len == 0 || (drive && i > 0 && is_ascii_alnum(text[i - 1]))) {
      ++i;
      continue;
    }
    const auto name_end = value_end(text, i + len, stops);
    out.append(text.substr(cursor, i + len - cursor));
    if (name_end > i + len || empty_gets_marker) {
      out += "[用户名]";
      cursor = name_end;
    } else {
      cursor = i + len;
    }
    i = std::max(cursor, i + len);
  }
  out.append(text.substr(cursor));
  return out;
}

// The superuser's home names the account as a home under /home would: "/root", "\/root" of an
// escaped JSON string, as a whole path segment that starts a path. One after a word or a mask
// ("/root/root", "[IP已脱敏]/root") is a folder inside a path, left as the first round left it.
std::string root_home_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find("/root"); at != std::string_view::npos; at = text.find("/root", at + 1)) {
    const std::size_t e = at + 5;
    if (e < text.size() && !one_of(text[e], std::string_view("\t\n\r \"'/\\:;,)]}", 14))) continue;
    if (at > 0 && (is_ascii_alnum(text[at - 1]) || one_of(text[at - 1], "._-]"))) continue;
    out.append(text.substr(cursor, at + 1 - cursor));
    out += "[用户名]";
    cursor = e;
  }
  out.append(text.substr(cursor));
  return out;
}

bool space_or_quote(char c) { return one_of(c, std::string_view("\t\n\r \"'<>", 8)); }

// "scheme://user:pass@host" keeps the scheme and host. The user name ends at ":" or "@"; a
// password may hold "/" (it is not yet the path: the "@" comes after it).
std::string credentials_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (;;) {
    const auto at = text.find("://", cursor);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + 3;
    std::size_t i = start;
    while (i < text.size() && !space_or_quote(text[i]) && !one_of(text[i], ":/?#@")) ++i;
    if (i < text.size() && text[i] == ':') {
      std::size_t p = i + 1;
      while (p < text.size() && !space_or_quote(text[p]) && !one_of(text[p], "?#@")) ++p;
      if (p < text.size() && text[p] == '@' && p > i + 1) i = p;
    }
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

bool user_char(char c) { return is_ascii_alnum(c) || one_of(c, "._-+%~"); }

// "user:password@host" without a scheme (a proxy setting, a connection string): the user name and
// password go, the host stays. The host must look like one (a dot in it, or localhost), so that a
// time or a C++ scope before an "@" stays.
std::string bare_credentials_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < cursor) continue;
    std::size_t h = at + 1;
    while (h < text.size() && (is_ascii_alnum(text[h]) || text[h] == '.' || text[h] == '-')) ++h;
    const auto host = text.substr(at + 1, h - at - 1);
    const bool localhost = host.size() == 9 && ieq_at(host, 0, "localhost");
    if (host.empty() || (host.find('.') == std::string_view::npos && !localhost)) continue;
    std::size_t s = at;
    while (s > cursor && !space_or_quote(text[s - 1]) && !one_of(text[s - 1], "@=([{,")) --s;
    const auto token = text.substr(s, at - s);
    const auto colon = token.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size()) continue;
    if (token.find("//") != std::string_view::npos) continue;  // a URL: the pass above had it
    if (!std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(colon), user_char)) continue;
    if (colon == 6 && ieq_at(token, 0, "mailto")) continue;  // an address, which the e-mail pass masks
    out.append(text.substr(cursor, s - cursor));
    out += "[凭据已脱敏]";
    cursor = at;
  }
  out.append(text.substr(cursor));
  return out;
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

constexpr std::string_view kMask = "[已脱敏]";

// Whether what stands at `at` is already masked: masking it again would take the mask for a value.
bool masked_at(std::string_view text, std::size_t at) { return text.substr(at, kMask.size()) == kMask; }

// Values of parameters whose name ends in key, token, auth, password, pwd, secret, signature or
// sig ("api_key=…", "access_token=…", "X-Amz-Signature=…"), every occurrence; and of the query
// parameters of a login or a signed address whose plain names mean something else in a log line
// ("?code=…" of an authorization answer, "&session=…", where "code=-352" of an API answer stays).
std::string named_value_pass(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kSuffixes{"key", "token",  "auth",      "password", "passwd",
                                                             "pwd", "secret", "signature", "sig"};
  static constexpr std::array<std::string_view, 2> kQueryNames{"code", "session"};
  // Names an account or a session wherever it stands; its value is one word ("user_id=1）").
  static constexpr std::array<std::string_view, 7> kIdNames{"user_id",   "userid",     "user-id",   "uid",
                                                            "sessionid", "session_id", "session-id"};
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') continue;
    std::size_t b = i;
    while (b > cursor && ident_char(text[b - 1])) --b;
    bool named = false, id = false;
    for (auto s : kSuffixes)
      if (i - b >= s.size() && ieq_at(text, i - s.size(), s)) named = true;
    if (b > 0 && one_of(text[b - 1], "?&"))
      for (auto n : kQueryNames)
        if (i - b == n.size() && ieq_at(text, b, n)) named = true;
    for (auto n : kIdNames)
      if (i - b == n.size() && ieq_at(text, b, n)) id = true;
    // The answer of a Digest authorization, quoted ("response=\"6629…\"").
    const bool digest = i - b == 8 && ieq_at(text, b, "response") && i + 1 < text.size() && text[i + 1] == '"';
    if (!named && !id && !digest) continue;
    std::size_t start = i + 1, end;
    if (digest) {
      start = i + 2;
      end = value_end(text, start, std::string_view("\"\n\r", 3));
    } else if (id) {
      end = start;
      while (end < text.size() && ident_char(text[end])) ++end;
    } else {
      end = value_end(text, start, std::string_view("\t\n\r \"&')", 8));
    }
    if (end == start || masked_at(text, start)) continue;
    out.append(text.substr(cursor, start - cursor));
    out += kMask;
    cursor = end;
    i = end - 1;
  }
  out.append(text.substr(cursor));
  return out;
}

bool ends_with_word(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && ieq_at(name, name.size() - suffix.size(), suffix);
}

bool cookie_name(std::string_view name) { return ends_with_word(name, "cookie") || ends_with_word(name, "cookies"); }

bool secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kSuffixes{
      "key", "token",         "auth",   "password", "passwd",    "secret",     "signature",
      "pwd", "authorization", "userid", "user_id",  "sessionid", "session_id", "session-id"};
  for (auto suffix : kSuffixes)
    if (ends_with_word(name, suffix)) return true;
  return cookie_name(name);
}

// Header lines name their secrets with a compound word (X-Api-Key, X-Upload-Token, Authorization);
// a bare word ending in "key" is mostly a setting.
bool header_name(std::string_view name) {
  if (!ends_with_word(name, "key")) return true;
  return name.find_first_of("-_") != std::string_view::npos || (name.size() == 6 && ieq_at(name, 0, "apikey"));
}

// Secrets written as members ("token":"…", 'token': '…' of a script's dictionary, \"apiKey\":
// \"…\" inside a logged string) or as header lines (X-Api-Key: …, Authorization: Basic …, Cookie:
// …, Set-Cookie: …): the value goes, the name and its quotes stay.
std::string member_and_header_pass(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < cursor) continue;
    std::size_t b = colon;
    while (b > cursor && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    char quote = 0;
    bool escaped_quotes = false;
    if (b > cursor && (text[b - 1] == '"' || text[b - 1] == '\'')) {
      quote = text[b - 1];
      --b;
      if (quote == '"' && b > cursor && text[b - 1] == '\\') --b, escaped_quotes = true;
    }
    const std::size_t name_end = b;
    while (b > cursor && ident_char(text[b - 1])) --b;
    const auto name = text.substr(b, name_end - b);
    if (name.empty() || !secret_name(name)) continue;
    const bool cookie = cookie_name(name);
    if (quote) {
      // The opening quote must stand right before the name.
      if (escaped_quotes ? (b < cursor + 2 || text.substr(b - 2, 2) != "\\\"") : (b == cursor || text[b - 1] != quote))
        continue;
    } else if (!header_name(name)) {
      continue;  // "hotkey: Ctrl+F10" is a setting, not a secret
    } else if (b > cursor && !one_of(text[b - 1], std::string_view(" \t\n\r{,;(['", 11))) {
      continue;  // part of a longer word or an address ("https:")
    } else if (!cookie && (colon + 1 >= text.size() || (text[colon + 1] != ' ' && text[colon + 1] != '\t'))) {
      continue;  // a header line has a space after its colon
    }
    std::size_t v = colon + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::size_t start = v, end = v;
    if (text.substr(v, 2) == "\\\"") {
      start = v + 2;
      end = text.find("\\\"", start);
      if (end == std::string_view::npos) end = value_end(text, start, std::string_view("\n\r", 2));
    } else if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      const char q = text[v];
      start = v + 1;
      end = start;
      while (end < text.size() && text[end] != q && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
    } else if (quote) {
      end = value_end(text, v, std::string_view("\t\n\r ,}]", 7));
    } else {
      end = value_end(text, v, std::string_view("\n\r\"'", 4));
      // "Authorization: Basic …" keeps its scheme word, as a bearer token does; other headers have
      // none, so their whole value goes.
      std::size_t word = v;
      while (word < end && std::isalpha(static_cast<unsigned char>(text[word]))) ++word;
      if (ends_with_word(name, "authorization") && word > v && word < end && text[word] == ' ') start = word + 1;
      // A Digest answer quotes its parts (username="…", response="…"): all of the line goes.
      if (start > v && word - v == 6 && ieq_at(text, v, "digest"))
        end = value_end(text, start, std::string_view("\n\r", 2));
    }
    if (end <= start || masked_at(text, start)) continue;
    out.append(text.substr(cursor, start - cursor));
    out += kMask;
    cursor = end;
    colon = end - 1;
  }
  out.append(text.substr(cursor));
  return out;
}

bool base64url_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// A JSON web token standing alone ("eyJhbGciOi….eyJzdWIiOi….sig"): its header and payload are
// base64 of JSON objects, so both open with "eyJ".
std::string jwt_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    if (at < cursor || (at > 0 && base64url_char(text[at - 1]))) continue;
    std::size_t e = at;
    while (e < text.size() && base64url_char(text[e])) ++e;
    if (e >= text.size() || text[e] != '.' || text.substr(e + 1, 3) != "eyJ") continue;
    e += 1;
    while (e < text.size() && base64url_char(text[e])) ++e;
    if (e >= text.size() || text[e] != '.') continue;
    e += 1;
    while (e < text.size() && base64url_char(text[e])) ++e;
    out.append(text.substr(cursor, at - cursor));
    out += kMask;
    cursor = e;
  }
  out.append(text.substr(cursor));
  return out;
}

// A query inside a percent-encoded address ("?next=https%3A%2F%2Fh%2Fcb%3Ftoken%3Dabc%26x%3D1"):
// "%3D" stands for "=" and "%26" for "&", so the names of the named-value pass are looked for
// between them.
std::string encoded_value_pass(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kSuffixes{"key",    "token",     "auth",      "password", "passwd",
                                                              "pwd",    "secret",    "signature", "sig",      "user_id",
                                                              "userid", "sessionid", "session_id"};
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (text[i] != '%' || !ieq_at(text, i + 1, "3d")) continue;
    std::size_t b = i;
    while (b > cursor && ident_char(text[b - 1])) --b;
    if (b >= 1 && text[b - 1] == '%' && i - b > 2) b += 2;  // "%3Ftoken": the name starts after "%3F"
    const auto name = text.substr(b, i - b);
    bool named = name == "uid" || name == "UID";
    for (auto s : kSuffixes) named = named || ends_with_word(name, s);
    if (!named) continue;
    std::size_t end = i + 3;
    while (end < text.size() && !one_of(text[end], std::string_view("\t\n\r \"&')", 8)) &&
           !(text[end] == '%' && ieq_at(text, end + 1, "26")))
      ++end;
    if (end == i + 3 || masked_at(text, i + 3)) continue;
    out.append(text.substr(cursor, i + 3 - cursor));
    out += kMask;
    cursor = end;
    i = end - 1;
  }
  out.append(text.substr(cursor));
  return out;
}

bool local_char(char c) { return is_ascii_alnum(c) || one_of(c, "._%+-"); }

// The length of the character of a domain at `at` (0: none). A domain may be written in any
// script ("例子.中国", "müller.de"); the punctuation of a sentence after it is no part of it.
std::size_t domain_char_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c)) || c == '.' || c == '-' ? 1 : 0;
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(text[at + k]);
    if ((t & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  const bool punctuation = (cp >= 0xA0 && cp <= 0xBF) || (cp >= 0x2000 && cp <= 0x206F) ||
                           (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                           (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
                           (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
  return punctuation ? 0 : n;
}

std::string email_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < cursor) continue;
    std::size_t b = at;
    while (b > cursor && local_char(text[b - 1])) --b;
    std::size_t e = at + 1;
    while (e < text.size())
      if (const auto n = domain_char_at(text, e)) e += n;
      else break;
    while (e > at + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;
    const auto domain = text.substr(at + 1, e - at - 1);
    const auto dot = domain.rfind('.');
    bool tld_ok = dot != std::string_view::npos && dot > 0 && domain.size() - dot - 1 >= 2;
    if (tld_ok)
      for (char c : domain.substr(dot + 1))
        tld_ok = tld_ok && (std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80);
    if (b == at || !tld_ok) continue;
    out.append(text.substr(cursor, b - cursor));
    out += "[邮箱已脱敏]";
    cursor = e;
  }
  out.append(text.substr(cursor));
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "version 1.2.3.4", "v: 10.0.0.1", "版本 1.2.3.4": a dotted version number, not an address.
bool after_version_word(std::string_view text, std::size_t at) {
  std::size_t e = at;
  while (e > 0 && one_of(text[e - 1], " \t:=")) --e;
  std::size_t b = e;
  while (b > 0 && std::isalpha(static_cast<unsigned char>(text[b - 1]))) --b;
  const auto word = text.substr(b, e - b);
  for (std::string_view w : {"version", "ver", "v", "rev", "build"})
    if (word.size() == w.size() && ieq_at(word, 0, w)) return true;
  for (std::string_view w : {"版本", "版本号"})
    if (e >= w.size() && text.substr(e - w.size(), w.size()) == w) return true;
  return false;
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t d = i;
    int value = 0;
    while (d < s.size() && digit(s[d]) && d - i < 4) value = value * 10 + (s[d++] - '0');
    if (d == i || d - i > 3 || value > 255) return false;
    ++parts;
    if (d == s.size()) break;
    if (s[d] != '.') return false;
    i = d + 1;
  }
  return parts == 4;
}

// One to eight groups of up to four hex digits, at most one "::", an IPv4 tail allowed. One
// written in letters alone needs a single colon somewhere ("fdab:cdef::abcd"), so that C++ scopes
// such as "dead::beef" stay. Loopback stays, as in IPv4.
bool valid_ipv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos || s == "::1" || s == "::") return false;
  if (std::none_of(s.begin(), s.end(), digit)) {
    bool single = false;
    for (std::size_t k = 0; k < s.size(); ++k)
      single = single || (s[k] == ':' && (k == 0 || s[k - 1] != ':') && (k + 1 == s.size() || s[k + 1] != ':'));
    if (!single) return false;
  }
  const auto dbl = s.find("::");
  if (dbl != std::string_view::npos && s.find("::", dbl + 1) != std::string_view::npos) return false;
  std::size_t groups = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':') {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < s.size() && s[e] != ':') ++e;
    const auto g = s.substr(i, e - i);
    if (g.find('.') != std::string_view::npos) {
      if (e != s.size() || !valid_ipv4(g)) return false;
      groups += 2;
    } else {
      if (g.size() > 4 || !std::all_of(g.begin(), g.end(), hex_digit)) return false;
      ++groups;
    }
    i = e;
  }
  // A lone colon at either end is not an address ("a:" or ":b"); "::" at either end is.
  if ((s.front() == ':' && s.substr(0, 2) != "::") || (s.back() == ':' && s.substr(s.size() - 2) != "::")) return false;
  if (s.find(":::") != std::string_view::npos) return false;
  return dbl == std::string_view::npos ? groups == 8 : groups < 8;
}

std::string ipv6_pass(std::string_view text) {
  std::string out;
  std::size_t cursor = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!(hex_digit(c) || c == ':') ||
        (i > 0 && (is_ascii_alnum(text[i - 1]) || text[i - 1] == '.' || text[i - 1] == '_'))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && (hex_digit(text[e]) || text[e] == ':' || text[e] == '.')) ++e;
    while (e > i && text[e - 1] == '.') --e;  // a sentence's full stop
    const bool bounded = e == text.size() || !(is_ascii_alnum(text[e]) || text[e] == '_');
    if (bounded && valid_ipv6(text.substr(i, e - i))) {
      out.append(text.substr(cursor, i - cursor));
      out += "[IP已脱敏]";
      cursor = e;
    }
    i = std::max(e, i + 1);
  }
  out.append(text.substr(cursor));
  return out;
}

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
    const bool bounded = ok && (p == text.size() || (!is_ascii_alnum(text[p]) &&
                                                     !(text[p] == '.' && p + 1 < text.size() && digit(text[p + 1]))));
    if (!bounded) {
      while (i < text.size() && (digit(text[i]) || text[i] == '.')) ++i;
      continue;
    }
    if (first != 127 && !after_version_word(text, i)) {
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

namespace {

std::string scrub_pass(std::string_view text) {
  auto s = tunnel_pass(text);
  s = pass_phrase_pass(s);
  // Windows homes, Wine's drive of the Linux home, each also JSON-escaped ("C:\\Users\\…").
  s = user_name_pass(s, {"?:\\users\\", "?:/users/", "?:\\\\users\\\\", "?:\\home\\", "?:/home/", "?:\\\\home\\\\"},
                     std::string_view("\t\n\r \"'/\\", 8), true);
  // Linux homes, also with escaped slashes ("\/home\/carol\/"), and those outside /home.
  s = user_name_pass(s, {"/home/", "/home\\/", "/run/media/", "/run\\/media\\/"}, std::string_view("\t\n\r \"'/\\", 8),
                     false);
  s = root_home_pass(s);
  s = credentials_pass(s);
  s = bare_credentials_pass(s);
  s = bearer_pass(s);
  s = named_value_pass(s);
  s = member_and_header_pass(s);
  s = jwt_pass(s);
  s = encoded_value_pass(s);
  s = email_pass(s);
  s = ipv6_pass(s);
  return ipv4_pass(s);
}

}  // namespace

// A mask can bring together what stood apart (an IPv4 part masked out of something that was no
// address leaves an IPv6 address behind), so the scrub goes again until nothing changes: what is
// sent holds nothing that a scrub would still mask. Each round only masks, so this ends within a
// few rounds; the limit keeps it linear whatever the text.
std::string scrub(std::string_view text) {
  auto s = scrub_pass(text);
  for (int round = 0; round < 4; ++round) {
    auto again = scrub_pass(s);
    if (again == s) break;
    s = std::move(again);
  }
  return s;
}

}  // namespace varo::log_upload
