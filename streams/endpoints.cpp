#include "streams/endpoints.hpp"

#include <cstdlib>
#include <string_view>

namespace varo::streams {

namespace {

std::string setting(const char* variable, std::string_view fallback, std::size_t length, std::string_view allowed) {
  const char* v = std::getenv(variable);
  if (v) {
    std::string_view s(v);
    // Only the documented form: the value goes into a request header or form unescaped.
    if (s.size() == length && s.find_first_not_of(allowed) == std::string_view::npos) return std::string(s);
  }
  return std::string(fallback);
}

}  // namespace

const Endpoints& endpoints() {
  static const Endpoints e;
  return e;
}

std::string twitch_client_id() {
  return setting("VARO_STREAMS_TWITCH_CLIENT_ID", "q7m2t9x4c8v1b6n3z5d0w2r8y4p6ha", 30,
                 "abcdefghijklmnopqrstuvwxyz0123456789");
}

std::string douyu_device_id() {
  return setting("VARO_STREAMS_DOUYU_DID", "10000000000000000000000000003306", 32, "0123456789");
}

}  // namespace varo::streams
