#include "ui/assets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "ui/assets_table.hpp"

namespace varo::ui::assets {

namespace {

const std::unordered_map<std::string_view, const detail::PackedEntry*>& index() {
  static const auto table = [] {
    std::unordered_map<std::string_view, const detail::PackedEntry*> m;
    for (const auto& e : detail::packed_entries()) m.emplace(e.key, &e);
    return m;
  }();
  return table;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const auto& e : detail::packed_entries()) out.emplace_back(e.key);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t stored_bytes() {
  std::size_t n = 0;
  for (const auto& e : detail::packed_entries()) n += e.stored;
  return n;
}

Result<std::string> read(std::string_view key) {
  auto it = index().find(key);
  if (it == index().end()) return fail(fmt::format("asset not found: {}", key));
  const auto& e = *it->second;
  std::string out(e.size, '\0');
  std::size_t n = out.size();
  auto rc = BrotliDecoderDecompress(e.stored, detail::packed_blob() + e.offset, &n,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e.size) return fail(fmt::format("asset corrupt: {}", key));
  return out;
}

Result<std::string> resolve(std::string_view request_path) {
  std::string_view raw = request_path;
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  for (std::string candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if (index().contains(candidate)) return candidate;
  return fail(fmt::format("asset not found: {}", path));
}

std::string content_type(std::string_view key, std::string_view bytes) {
  if (ends_with_ci(key, ".svg")) return "image/svg+xml";
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
  };
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (ends_with_ci(key, ".html")) return "text/html";
  if (ends_with_ci(key, ".js")) return "text/javascript";
  if (ends_with_ci(key, ".css")) return "text/css";
  if (ends_with_ci(key, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string policy_with_nonce(std::string_view policy, std::string_view nonce) {
  std::string out(policy);
  auto at = out.find("style-src");
  if (at == std::string::npos) return out;
  auto end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  out.insert(end, fmt::format(" 'nonce-{}'", nonce));
  return out;
}

std::string make_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Response serve(std::string_view request_path, std::string_view policy) {
  Response r;
  auto key = resolve(request_path);
  if (!key) {
    r.status = 404;
    r.headers["Content-Type"] = "text/plain";
    r.body = key.error();
    return r;
  }
  auto body = read(*key);
  if (!body) {
    r.status = 500;
    r.headers["Content-Type"] = "text/plain";
    r.body = body.error();
    return r;
  }
  r.body = std::move(*body);
  std::string type = content_type(*key, r.body);
  r.headers["Content-Type"] = type;
  if (type == "text/html") {
    std::string nonce = make_nonce();
    replace_all(r.body, kStyleNoncePlaceholder, nonce);
    r.headers["Content-Security-Policy"] = policy_with_nonce(policy, nonce);
  }
  return r;
}

}  // namespace varo::ui::assets
