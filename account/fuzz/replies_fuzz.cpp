// libFuzzer target (scripts/fuzz account_replies): the readers of outside input of the account
// feature fed arbitrary bytes: the stored "account.json" text, the service's "/me" and "/login"
// replies, its error replies and the system's os-release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/api_client.hpp"
#include "account/session_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = read_session_text(text)) {
    // What was read writes back to a text that reads the same.
    auto again = read_session_text(serialize_session(*s));
    if (!again || !(*again == *s)) __builtin_trap();
  }
  (void)decode_me(text);
  if (auto login = decode_login(text); login && login->token.size() > size) __builtin_trap();
  (void)decode_value(text);
  const auto code = error_code_of(text);
  if (error_text(500, code).empty()) __builtin_trap();
  if (!os_label_from(text).starts_with("linux")) __builtin_trap();
  return 0;
}
