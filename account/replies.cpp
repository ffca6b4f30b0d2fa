#include "account/api_client.hpp"

#include <sstream>

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/text.hpp"

// The readers of what the account service answers and of the system's os-release; free of the
// network so they can be fed arbitrary bytes.
namespace varo::account {

using ojson = nlohmann::ordered_json;

namespace {

Result<ojson> strict_object(std::string_view body) {
  auto doc = jsonutil::parse_strict(body);
  if (!doc) return fail(doc.error());
  if (!doc->value.is_object()) return fail("expected an object");
  return std::move(doc->value);
}

Result<const ojson*> member(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

std::string os_value(std::string_view os_release, std::string_view key) {
  std::istringstream in{std::string(os_release)};
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    auto t = text::trim_ascii(line);
    if (!t.starts_with(key) || t.size() <= key.size() || t[key.size()] != '=') continue;
    std::string v = text::trim_ascii(std::string_view(t).substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    found = std::string(text::trim_unicode(v));
  }
  // A value that does not fit the 63 characters a label part may have counts as absent.
  if (text::char_count(found) > 63) return {};
  return found;
}

}  // namespace

Result<ojson> decode_value(std::string_view body) {
  auto doc = jsonutil::parse_strict(body);
  if (!doc) return fail(doc.error());
  return std::move(doc->value);
}

Result<MeBody> decode_me(std::string_view body) {
  auto obj = VARO_TRY(strict_object(body));
  MeBody me;
  me.user_id = VARO_TRY(jsonutil::read_i64(*VARO_TRY(member(obj, "user_id")), " at `user_id`"));
  me.email = VARO_TRY(jsonutil::read_string(*VARO_TRY(member(obj, "email")), " at `email`"));
  me.membership_level =
      VARO_TRY(jsonutil::read_string(*VARO_TRY(member(obj, "membership_level")), " at `membership_level`"));
  me.membership_expires_at =
      VARO_TRY(jsonutil::read_i64(*VARO_TRY(member(obj, "membership_expires_at")), " at `membership_expires_at`"));
  if (auto it = obj.find("avatar"); it != obj.end()) me.avatar = VARO_TRY(jsonutil::read_string(*it, " at `avatar`"));
  return me;
}

Result<LoginBody> decode_login(std::string_view body) {
  auto obj = VARO_TRY(strict_object(body));
  LoginBody login;
  login.token = VARO_TRY(jsonutil::read_string(*VARO_TRY(member(obj, "token")), " at `token`"));
  // A blank token would be sent as an empty Bearer credential on every later request.
  if (text::trim_unicode(login.token).empty()) return fail("empty value at `token`");
  login.user_id = VARO_TRY(jsonutil::read_i64(*VARO_TRY(member(obj, "user_id")), " at `user_id`"));
  login.expires_at = VARO_TRY(jsonutil::read_i64(*VARO_TRY(member(obj, "expires_at")), " at `expires_at`"));
  return login;
}

std::string error_code_of(std::string_view body) {
  auto doc = jsonutil::parse_strict(body);
  if (!doc || !doc->value.is_object()) return "unknown";
  auto it = doc->value.find("error");
  if (it == doc->value.end() || !it->is_string()) return "unknown";
  return it->get<std::string>();
}

std::string error_text(std::uint16_t status, std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"invalid_credentials", "邮箱或密码错误。"},
      {"account_disabled", "该账号已被停用。"},
      {"unauthorized", "登录状态已失效，请重新登录。"},
      {"user_not_found", "账号不存在。"},
      {"email_exists", "该邮箱已注册，请直接登录。"},
      {"invalid_email", "邮箱格式不正确。"},
      {"password_length", "密码长度不符合要求（8–128 位）。"},
      {"code_invalid", "验证码不正确或已过期。"},
      {"code_exhausted", "验证码错误次数过多，请重新获取。"},
      {"send_failed", "验证码邮件发送失败，请稍后重试。"},
      {"send_disabled", "验证码发送暂不可用，请稍后再试。"},
      {"resend_too_frequent", "发送过于频繁，请稍后再试。"},
      {"rate_limited", "操作过于频繁，请稍后再试。"},
  };
  for (const auto& [c, t] : kTexts)
    if (c == code) return std::string(t);
  return fmt::format("请求失败（{}）：{}", status, code);
}

std::string os_label_from(std::string_view os_release) {
  const std::string id = os_value(os_release, "ID");
  const std::string version = os_value(os_release, "VERSION_ID");
  if (id.empty()) return "linux";
  if (version.empty()) return "linux " + id;
  return fmt::format("linux {}/{}", id, version);
}

}  // namespace varo::account
