#pragma once
// A local account service: the account API the client speaks (codes, registration, sign-in,
// password reset, the profile and avatar, sign-out, the settings snapshot), for a machine that
// cannot reach the maker's service. Its accounts live in one file of its own folder; passwords are
// kept as salted PBKDF2 hashes and session tokens as their SHA-256 only, so the file gives neither
// away. There is no mail: every code it issues goes to the `on_code` callback (the program prints
// it in the terminal that started it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::account_service {

struct Reply {
  unsigned status = 200;
  std::string body;  // JSON text
};

struct Options {
  std::filesystem::path folder;  // holds "accounts.json"
  // When set, every code request issues this code (one the starter already printed).
  std::optional<std::string> fixed_code;
  std::function<void(std::string_view purpose, std::string_view email, std::string_view code)> on_code;
  // PBKDF2 rounds; tests lower it.
  unsigned hash_rounds = 120000;
};

inline constexpr std::string_view kFileName = "accounts.json";
inline constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;
inline constexpr std::int64_t kCodeSeconds = 15 * 60;
inline constexpr std::int64_t kResendSeconds = 10;
inline constexpr int kCodeTries = 5;
inline constexpr std::size_t kMaxSettingsBytes = 256 * 1024;

class LocalAccounts {
 public:
  // Reads the folder's file (none yet: no accounts). A file that cannot be read is an error: the
  // service never starts over it and loses nobody's account.
  static Result<LocalAccounts> open(Options options);

  // One request: method, the path under the API base ("/login"), the Authorization header's
  // value, the body and the time (Unix seconds).
  Reply handle(std::string_view method, std::string_view path, std::string_view authorization, std::string_view body,
               std::int64_t now);

 private:
  explicit LocalAccounts(Options options) : options_(std::move(options)) {}
  struct Code {
    std::string code;
    std::int64_t issued = 0;
    int wrong = 0;
  };
  Status save();
  Reply request_code(const std::string& purpose, const nlohmann::json& body, std::int64_t now);
  std::optional<Reply> check_code(const std::string& purpose, const std::string& email, const std::string& code,
                                  std::int64_t now);
  nlohmann::json* user_by_email(const std::string& email);
  nlohmann::json* user_by_token(std::string_view authorization, std::int64_t now);
  std::string hash_password(std::string_view password, std::string_view salt_hex) const;

  Options options_;
  nlohmann::json data_;
  std::map<std::string, Code> codes_;  // purpose + "\n" + lower-case e-mail
};

}  // namespace varo::account_service
