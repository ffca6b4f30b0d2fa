#pragma once
// The signed-in account on this machine: one session record in "account.json" of the app's local
// folder, mirrored in one in-memory slot that is loaded once per process. Every other feature sees
// or changes the session only through the operations here. The session token is sealed with the
// user's data protection in the file and never appears in a log line or a message.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::account {

struct StoredSession {
  std::string token;
  std::int64_t userId = 0;
  std::int64_t expiresAt = 0;  // Unix seconds
  std::string email;
  bool operator==(const StoredSession&) const = default;
};

// What the account commands tell the web UI about the signed-in account.
struct AccountState {
  bool signedIn = false;
  std::int64_t userId = 0;
  std::string email;
  std::string membershipLevel = "free";
  std::int64_t membershipExpiresAt = 0;
  std::string avatar;
  bool sessionVerified = false;
  bool operator==(const AccountState&) const = default;
};

nlohmann::ordered_json to_json(const AccountState& state);

inline constexpr std::string_view kSessionFile = "account.json";
inline constexpr std::string_view kSessionRejected = "登录状态已失效，请重新登录。";
// The saved sign-in could not be read (damaged, unreadable, too large, not a file) and was set aside.
inline constexpr std::string_view kSessionUnreadable = "已保存的登录信息无法读取，请重新登录。";
// A session file is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxSessionFileBytes = 64 * 1024;

// "account.json" in the app's local folder; none when no local folder is known.
std::optional<std::filesystem::path> session_file_path();

// An independent copy of the stored session, or none. The first call of the process loads the file.
std::optional<StoredSession> session_snapshot();
// The local account state of a snapshot at `now` (Unix seconds): signed in while the token is not
// blank and the session has not expired.
AccountState state_at(std::optional<StoredSession> snapshot, std::int64_t now);

// Replaces the stored session (file and slot). Takes session_change_lock itself.
Status store_session(std::string token, std::int64_t user_id, std::int64_t expires_at, std::string email);
// Empties the slot, then deletes the file. The caller holds session_change_lock when it decided.
Status clear_session();
// Whether the stored session belongs to `email` (both trimmed, ASCII letters without case).
bool session_email_matches(std::string_view email);
// After an account-API failure with `status`: for 401/403 clears the session when it is still the
// one of `email`, and answers the re-login text; nothing for any other status.
std::optional<std::string> on_auth_rejected(std::uint16_t status, std::string_view email);

// Held across every decide-then-change of the session; taken before the slot's own lock, never
// across a network request.
std::mutex& session_change_lock();

// Whether the file held a session whose token this user cannot unseal (a file from another user or
// a lost key): nobody is signed in, and the user is asked to sign in again.
bool session_unsealable();
// The text saying that start-up set an unreadable sign-in aside, handed out once.
std::optional<std::string> take_damaged_notice();

// Current time as Unix seconds; 0 before 1970.
std::int64_t now_unix_secs();

// The file's text for a session (token already in its stored form) and the reading of it.
std::string serialize_session(const StoredSession& session);
// The four fields of a file's text, the token as it stands there; none for anything unusable.
std::optional<StoredSession> read_session_text(std::string_view text);
// The session a file holds, unsealing a protected token; none for anything unusable. `unsealable`
// is set when the file was well-formed but its protected token could not be opened.
std::optional<StoredSession> parse_session_file(std::string_view text, bool* unsealable = nullptr);

namespace testing {
// Forgets the slot so the next use loads the file again.
void reset_store();
// Makes the slot's lock act as if a holder had failed inside it.
void poison_cache();
}  // namespace testing

}  // namespace varo::account
