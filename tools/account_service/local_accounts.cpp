#include "tools/account_service/local_accounts.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/io.hpp"
#include "core/secure.hpp"
#include "core/text.hpp"

namespace varo::account_service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Reply error(unsigned status, std::string_view code) { return Reply{status, ojson{{"error", code}}.dump()}; }
Reply ok(const ojson& body) { return Reply{200, body.dump()}; }

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  auto b = secure::random_bytes(bytes);
  return hex(b.data(), b.size());
}

// The text member `key` of a request body; none when it is missing or not text.
std::optional<std::string> text_of(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the client trims (Unicode white space at both ends) it has already trimmed; the service
// trims ASCII space again for clients that do not.
std::string trimmed(const std::optional<std::string>& s) { return s ? text::trim_ascii(*s) : std::string(); }

bool plausible_email(std::string_view e) {
  if (e.size() > 254) return false;
  const auto at = e.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string_view::npos)
    return false;
  if (e.substr(at + 1).find('.') == std::string_view::npos) return false;
  return std::none_of(e.begin(), e.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool password_fits(std::string_view p) {
  const auto n = code_points(p);
  return n >= 8 && n <= 128;
}

std::string key_of(const std::string& purpose, const std::string& email) {
  return purpose + "\n" + text::ascii_lower(email);
}

}  // namespace

Result<LocalAccounts> LocalAccounts::open(Options options) {
  LocalAccounts accounts(std::move(options));
  const auto file = accounts.options_.folder / kFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    accounts.data_ =
        json{{"next_user_id", 1}, {"users", json::array()}, {"sessions", json::array()}, {"settings", json::object()}};
    return accounts;
  }
  auto text = io::read_file(file.c_str());
  if (!text) return fail(fmt::format("无法读取 {}", file.string()));
  auto doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.value("users", json()).is_array() ||
      !doc.value("sessions", json()).is_array() || !doc.value("settings", json()).is_object() ||
      !doc.value("next_user_id", json()).is_number_integer())
    return fail(fmt::format("{} 不是本服务的帐号文件，未作改动", file.string()));
  accounts.data_ = std::move(doc);
  return accounts;
}

Status LocalAccounts::save() {
  atomic_file::Options o;
  o.private_file = true;
  return atomic_file::write_file_atomic(options_.folder / kFileName, data_.dump(1), o);
}

std::string LocalAccounts::hash_password(std::string_view password, std::string_view salt_hex) const {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()),
                    static_cast<int>(options_.hash_rounds), EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

json* LocalAccounts::user_by_email(const std::string& email) {
  const auto want = text::ascii_lower(email);
  for (auto& u : data_["users"])
    if (u.value("email_key", "") == want) return &u;
  return nullptr;
}

json* LocalAccounts::user_by_token(std::string_view authorization, std::int64_t now) {
  constexpr std::string_view bearer = "Bearer ";
  if (!authorization.starts_with(bearer)) return nullptr;
  const auto digest = digest::sha256_hex(authorization.substr(bearer.size()));
  for (const auto& s : data_["sessions"]) {
    if (!secure::constant_time_equals(s.value("token_sha256", ""), digest) || s.value("expires_at", 0LL) <= now)
      continue;
    const auto id = s.value("user_id", 0LL);
    for (auto& u : data_["users"])
      if (u.value("user_id", 0LL) == id) return &u;
  }
  return nullptr;
}

Reply LocalAccounts::request_code(const std::string& purpose, const json& body, std::int64_t now) {
  const auto email = trimmed(text_of(body, "email"));
  if (!plausible_email(email)) return error(400, "invalid_email");
  if (purpose == "register" && user_by_email(email)) return error(409, "email_exists");
  if (purpose == "reset" && !user_by_email(email)) return error(404, "user_not_found");
  auto& slot = codes_[key_of(purpose, email)];
  if (!slot.code.empty() && now - slot.issued < kResendSeconds) return error(429, "resend_too_frequent");
  slot.code = options_.fixed_code ? *options_.fixed_code : secure::random_text(6, "0123456789");
  slot.issued = now;
  slot.wrong = 0;
  if (options_.on_code) options_.on_code(purpose, email, slot.code);
  // There is no mail: the client tells the player where the code is, and for how long it holds.
  return ok(ojson{{"ok", true}, {"delivery", "console"}, {"code_valid_seconds", kCodeSeconds}});
}

std::optional<Reply> LocalAccounts::check_code(const std::string& purpose, const std::string& email,
                                               const std::string& code, std::int64_t now) {
  auto it = codes_.find(key_of(purpose, email));
  if (it == codes_.end() || now - it->second.issued > kCodeSeconds) return error(400, "code_invalid");
  if (!secure::constant_time_equals(it->second.code, code)) {
    if (++it->second.wrong >= kCodeTries) {
      codes_.erase(it);
      return error(400, "code_exhausted");
    }
    return error(400, "code_invalid");
  }
  codes_.erase(it);
  return std::nullopt;
}

Reply LocalAccounts::handle(std::string_view method, std::string_view path, std::string_view authorization,
                            std::string_view body_text, std::int64_t now) {
  json body = body_text.empty() ? json::object() : json::parse(body_text, nullptr, false);
  if (body.is_discarded()) return error(400, "bad_request");
  const bool post = method == "POST";

  if (path == "/verify-code/request" && post) return request_code("register", body, now);
  if (path == "/password/reset-request" && post) return request_code("reset", body, now);

  if ((path == "/register" || path == "/password/reset") && post) {
    const bool reg = path == "/register";
    const auto email = trimmed(text_of(body, "email"));
    const auto password = text_of(body, "password").value_or("");
    if (!plausible_email(email)) return error(400, "invalid_email");
    if (!password_fits(password)) return error(400, "password_length");
    json* user = user_by_email(email);
    if (reg && user) return error(409, "email_exists");
    if (!reg && !user) return error(404, "user_not_found");
    if (auto refused = check_code(reg ? "register" : "reset", email, trimmed(text_of(body, "code")), now))
      return *refused;
    const auto salt = random_hex(16);
    if (reg) {
      const auto id = data_["next_user_id"].get<std::int64_t>();
      data_["next_user_id"] = id + 1;
      data_["users"].push_back(json{{"user_id", id},
                                    {"email", email},
                                    {"email_key", text::ascii_lower(email)},
                                    {"salt", salt},
                                    {"password_pbkdf2", hash_password(password, salt)},
                                    {"avatar", ""},
                                    {"created_at", now}});
    } else {
      (*user)["salt"] = salt;
      (*user)["password_pbkdf2"] = hash_password(password, salt);
      // A new password ends every session of the account.
      const auto id = (*user)["user_id"].get<std::int64_t>();
      auto& sessions = data_["sessions"];
      sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                    [&](const json& s) { return s.value("user_id", 0LL) == id; }),
                     sessions.end());
    }
    if (auto saved = save(); !saved) return error(500, "storage_failed");
    return ok(ojson{{"ok", true}});
  }

  if (path == "/login" && post) {
    const auto email = trimmed(text_of(body, "email"));
    const auto password = text_of(body, "password").value_or("");
    json* user = user_by_email(email);
    // The same answer and the same work for an unknown address as for a wrong password.
    const auto salt = user ? (*user)["salt"].get<std::string>() : std::string(32, '0');
    const auto hash = hash_password(password, salt);
    if (!user || !secure::constant_time_equals(hash, (*user)["password_pbkdf2"].get<std::string>()))
      return error(401, "invalid_credentials");
    const auto token = random_hex(32);
    const auto expires = now + kSessionSeconds;
    auto& sessions = data_["sessions"];
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [&](const json& s) { return s.value("expires_at", 0LL) <= now; }),
                   sessions.end());
    sessions.push_back(
        json{{"token_sha256", digest::sha256_hex(token)}, {"user_id", (*user)["user_id"]}, {"expires_at", expires}});
    if (auto saved = save(); !saved) return error(500, "storage_failed");
    return ok(ojson{{"token", token}, {"user_id", (*user)["user_id"]}, {"expires_at", expires}});
  }

  json* user = user_by_token(authorization, now);
  const bool known = path == "/logout" || path == "/me" || path == "/avatar" || path == "/settings";
  if (!known) return error(404, "not_found");
  if (!user) return error(401, "unauthorized");
  const auto id = (*user)["user_id"].get<std::int64_t>();

  if (path == "/logout" && post) {
    const auto digest = digest::sha256_hex(authorization.substr(7));
    auto& sessions = data_["sessions"];
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [&](const json& s) { return s.value("token_sha256", "") == digest; }),
                   sessions.end());
    if (auto saved = save(); !saved) return error(500, "storage_failed");
    return ok(ojson::object());
  }
  if (path == "/me" && method == "GET") {
    return ok(ojson{{"user_id", id},
                    {"email", (*user)["email"]},
                    {"membership_level", "free"},
                    {"membership_expires_at", 0},
                    {"avatar", user->value("avatar", "")}});
  }
  if (path == "/avatar" && post) {
    const auto avatar = text_of(body, "avatar");
    // Only a picture the page can show by itself: no outside address the UI would then load.
    if (!avatar || avatar->size() > 65536 || !avatar->starts_with("data:image/")) return error(400, "invalid_avatar");
    (*user)["avatar"] = *avatar;
    if (auto saved = save(); !saved) return error(500, "storage_failed");
    return ok(ojson{{"ok", true}});
  }
  if (path == "/settings") {
    auto& all = data_["settings"];
    const auto key = std::to_string(id);
    if (method == "GET") {
      if (!all.contains(key)) return ok(ojson{{"revision", 0}});
      const auto& s = all[key];
      return ok(ojson{{"revision", s["revision"]}, {"updated_at", s["updated_at"]}, {"payload", s["payload"]}});
    }
    if (method == "PUT") {
      const auto payload = text_of(body, "payload");
      if (!payload || !body.contains("base_revision") || !body["base_revision"].is_number_integer())
        return error(400, "bad_request");
      if (payload->size() > kMaxSettingsBytes) return error(413, "settings_too_large");
      const std::int64_t current = all.contains(key) ? all[key]["revision"].get<std::int64_t>() : 0;
      if (body["base_revision"].get<std::int64_t>() != current) {
        const json s = all.contains(key) ? all[key] : json::object();
        return Reply{409, ojson{{"error", "conflict"},
                                {"revision", current},
                                {"updated_at", s.value("updated_at", 0LL)},
                                {"payload", s.value("payload", "")}}
                              .dump()};
      }
      all[key] = json{{"revision", current + 1}, {"updated_at", now}, {"payload", *payload}};
      if (auto saved = save(); !saved) return error(500, "storage_failed");
      return ok(ojson{{"revision", current + 1}});
    }
  }
  return error(405, "method_not_allowed");
}

}  // namespace varo::account_service
