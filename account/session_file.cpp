#include "account/session_store.hpp"

#include "core/json_strict.hpp"

// The text form of "account.json", apart from sealing the token; free of the file system and of
// data protection so it can be fed arbitrary bytes.
namespace varo::account {

using ojson = nlohmann::ordered_json;

std::string serialize_session(const StoredSession& s) {
  ojson j = ojson::object();
  j["token"] = s.token;
  j["userId"] = s.userId;
  j["expiresAt"] = s.expiresAt;
  j["email"] = s.email;
  return j.dump(-1, ' ', false, ojson::error_handler_t::strict);
}

std::optional<StoredSession> read_session_text(std::string_view text) {
  auto doc = jsonutil::parse_strict(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const auto& v = doc->value;
  for (const char* key : {"token", "userId", "expiresAt", "email"})
    if (!v.contains(key)) return std::nullopt;
  auto token = jsonutil::read_string(v["token"], "");
  auto user = jsonutil::read_i64(v["userId"], "");
  auto expires = jsonutil::read_i64(v["expiresAt"], "");
  auto email = jsonutil::read_string(v["email"], "");
  if (!token || !user || !expires || !email) return std::nullopt;
  return StoredSession{std::move(*token), *user, *expires, std::move(*email)};
}

}  // namespace varo::account
