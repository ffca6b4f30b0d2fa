// libFuzzer target (scripts/fuzz account_service_requests): the local account service's reading of
// requests fed arbitrary bytes, split into method, path, Authorization value and body at the first
// three line breaks. One service lives for the whole run, so sequences of requests build up state.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/account_service/local_accounts.hpp"

namespace {

struct Run {
  Run() {
    std::string templ = (std::filesystem::temp_directory_path() / "account-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) __builtin_trap();
    folder = templ;
    varo::account_service::Options o;
    o.folder = folder;
    o.hash_rounds = 1;
    auto opened = varo::account_service::LocalAccounts::open(o);
    if (!opened) __builtin_trap();
    accounts.emplace(std::move(*opened));
  }
  ~Run() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  std::optional<varo::account_service::LocalAccounts> accounts;
};

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Run run;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto method = take_line(rest);
  const auto path = take_line(rest);
  const auto auth = take_line(rest);
  const auto reply = run.accounts->handle(method, path, auth, rest, 1'800'000'000);
  // Every answer is a JSON object the client can read; an error answer names its code.
  const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) __builtin_trap();
  if (reply.status >= 400 && !(doc.contains("error") && doc["error"].is_string())) __builtin_trap();
  return 0;
}
