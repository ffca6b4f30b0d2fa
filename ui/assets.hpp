#pragma once
// The web UI built into the program: one read-only table of Brotli-compressed files, and the page
// server that answers a request path of the application origin from it (content types, the content
// security policy with a fresh style nonce per page, fallback to the main page). Nothing is read
// from disk at run time.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::ui::assets {

// The security policy of the embedded pages (one line, exactly as the window shell sends it).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
    "http://asset.localhost https: data: blob:; media-src 'self' https: blob:; font-src 'self' data:; connect-src "
    "'self' ipc: http://ipc.localhost http://streampreview.localhost; object-src 'none'; base-uri 'self'; "
    "form-action 'self'";

// What the build writes into the nonce attribute of every inline style element of a page.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VARO_STYLE_NONCE__";

struct Response {
  int status = 200;
  std::map<std::string, std::string> headers;  // always "Content-Type"; pages also the policy
  std::string body;
};

// Answers a request path ("/", "/index.html", "/assets/index-abcd1234.js?x=1", …). Pages carry
// `policy` with this response's style nonce added.
Response serve(std::string_view request_path, std::string_view policy = kContentSecurityPolicy);

// The table key a request path resolves to, or the "asset not found: …" error.
Result<std::string> resolve(std::string_view request_path);

// The decompressed bytes of one entry ("/index.html").
Result<std::string> read(std::string_view key);

// Keys of every entry, sorted.
std::vector<std::string> keys();
// Total Brotli-compressed bytes of all entries.
std::size_t stored_bytes();

// The content type of an entry from its signature (WebP, PNG, JPEG) or its name.
std::string content_type(std::string_view key, std::string_view bytes);

// The policy with "'nonce-<nonce>'" added to its style-src directive.
std::string policy_with_nonce(std::string_view policy, std::string_view nonce);

// A fresh random nonce (base64 of 16 random bytes).
std::string make_nonce();

}  // namespace varo::ui::assets
