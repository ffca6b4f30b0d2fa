#include "account/session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/guarded.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"

namespace varo::account {

namespace fs = std::filesystem;
namespace dp = platform::data_protection;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::account";

struct Store {
  std::mutex load_mu;
  bool loaded = false;
  bool unsealable = false;  // guarded by load_mu
  // What start-up found unreadable and set aside, said once by the next state answer.
  std::optional<std::string> damaged_notice;  // guarded by load_mu
  std::unique_ptr<Guarded<std::optional<StoredSession>>> cache =
      std::make_unique<Guarded<std::optional<StoredSession>>>();
  std::mutex change_mu;
};

Store& store() {
  static auto* s = new Store();  // used by other threads up to the process's end
  return *s;
}

std::string_view trimmed(std::string_view s) { return text::trim_unicode(s); }

// The app folder must be this user's own real folder: a link or another user's folder could hand
// the session to someone else.
std::optional<std::string> folder_refusal(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;  // not there yet: it is created as ours
  if (S_ISLNK(st.st_mode)) return fmt::format("{} 是符号链接，已拒绝使用", folder.string());
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} 不是目录", folder.string());
  if (st.st_uid != ::geteuid()) return fmt::format("{} 属于其他用户，已拒绝使用", folder.string());
  return std::nullopt;
}

// A sign-in that cannot be read is set aside, never left to be overwritten or read as signed out
// without a word: the user is told once and signs in again.
std::string set_aside_session(const fs::path& file, const std::string& why) {
  const auto moved = atomic_file::quarantine_corrupt(file);
  const std::string notice = moved ? fmt::format("{}（原文件已移至 {}）", kSessionUnreadable, moved->string())
                                   : std::string(kSessionUnreadable);
  applog::log(
      "warn", applog::short_target(kTarget),
      fmt::format("已保存的登录信息无法读取：{}；{}", why, moved ? "已移至 " + moved->string() : "原文件无法移开"));
  return notice;
}

std::optional<StoredSession> load_stored_session(bool& unsealable, std::optional<std::string>& damaged) {
  unsealable = false;
  auto path = session_file_path();
  if (!path || folder_refusal(path->parent_path())) return std::nullopt;
  auto bytes = io::read_regular_file(path->c_str(), kMaxSessionFileBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.at_open && e.error == ENOENT) return std::nullopt;
    damaged = set_aside_session(*path, e.too_large     ? fmt::format("超过 {} KB", kMaxSessionFileBytes / 1024)
                                       : e.not_regular ? std::string("不是普通文件")
                                                       : text::errno_text(e.error));
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*bytes)) {
    damaged = set_aside_session(*path, "内容不是有效的 UTF-8 文本");
    return std::nullopt;
  }
  auto session = parse_session_file(*bytes, &unsealable);
  if (!session) {
    if (!unsealable) damaged = set_aside_session(*path, "内容无法解析");
    return std::nullopt;
  }
  if (trimmed(session->token).empty()) return std::nullopt;
  return session;
}

void ensure_loaded() {
  auto& s = store();
  std::lock_guard lk(s.load_mu);
  if (s.loaded) return;
  bool unsealable = false;
  auto session = load_stored_session(unsealable, s.damaged_notice);
  s.unsealable = unsealable;
  ignore_failure(s.cache->set(std::move(session)), "account",
                 "a poisoned cache reads as signed out; the file on disk stays the truth");
  s.loaded = true;
}

void forget_unsealable() {
  auto& s = store();
  std::lock_guard lk(s.load_mu);
  s.unsealable = false;
}

}  // namespace

ojson to_json(const AccountState& st) {
  ojson j = ojson::object();
  j["signedIn"] = st.signedIn;
  j["userId"] = st.userId;
  j["email"] = st.email;
  j["membershipLevel"] = st.membershipLevel;
  j["membershipExpiresAt"] = st.membershipExpiresAt;
  j["avatar"] = st.avatar;
  j["sessionVerified"] = st.sessionVerified;
  return j;
}

std::int64_t now_unix_secs() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::optional<fs::path> session_file_path() {
  auto dir = paths::app_local_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kSessionFile);
}

std::optional<StoredSession> parse_session_file(std::string_view text, bool* unsealable) {
  if (unsealable) *unsealable = false;
  auto read = read_session_text(text);
  if (!read) return std::nullopt;
  StoredSession s = std::move(*read);
  // A token written by an older version is plain; the next store seals it.
  if (dp::looks_protected(s.token)) {
    auto clear = dp::unprotect(s.token);
    if (!clear) {
      if (unsealable) *unsealable = true;
      return std::nullopt;
    }
    s.token = std::move(*clear);
  }
  return s;
}

std::optional<StoredSession> session_snapshot() {
  ensure_loaded();
  auto held = store().cache->get();
  if (!held) return std::nullopt;  // a poisoned slot reads as nobody signed in
  return std::move(*held);
}

AccountState state_at(std::optional<StoredSession> snapshot, std::int64_t now) {
  AccountState st;
  if (snapshot && !trimmed(snapshot->token).empty() && snapshot->expiresAt > now) {
    st.signedIn = true;
    st.userId = snapshot->userId;
    st.email = std::move(snapshot->email);
  }
  return st;
}

std::mutex& session_change_lock() { return store().change_mu; }

Status store_session(std::string token, std::int64_t user_id, std::int64_t expires_at, std::string email) {
  std::lock_guard change(session_change_lock());
  auto path = session_file_path();
  if (!path) return fail("创建配置目录失败：未找到本机应用数据目录");
  const fs::path folder = path->parent_path();
  if (auto refused = folder_refusal(folder)) return fail(fmt::format("创建配置目录失败：{}", *refused));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建配置目录失败：{}", text::error_code_text(ec)));

  auto sealed = dp::protect(token);
  if (!sealed) return fail(fmt::format("序列化登录信息失败：{}", sealed.error()));
  StoredSession on_disk{std::move(*sealed), user_id, expires_at, email};
  std::string bytes;
  try {
    bytes = serialize_session(on_disk);
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化登录信息失败", e.what()));
  }
  atomic_file::Options options;
  options.names = atomic_file::dotted_names();
  options.private_file = true;
  if (auto written = atomic_file::write_file_atomic(*path, bytes, options); !written)
    return fail(fmt::format("保存登录信息失败：{}", written.error()));

  ensure_loaded();
  forget_unsealable();
  ignore_failure(store().cache->set(StoredSession{std::move(token), user_id, expires_at, std::move(email)}), "account",
                 "the session is on disk already; a poisoned cache reads it as signed out");
  return {};
}

Status clear_session() {
  ensure_loaded();
  forget_unsealable();
  ignore_failure(store().cache->set(std::nullopt), "account",
                 "a poisoned cache reads as signed out, which is what clearing asks for");
  auto path = session_file_path();
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("清除登录信息失败：{}", text::errno_text(errno)));
  return {};
}

bool session_email_matches(std::string_view email) {
  auto snap = session_snapshot();
  if (!snap) return false;
  auto a = trimmed(snap->email);
  auto b = trimmed(email);
  return a.size() == b.size() && text::iequals_ascii(a, b);
}

std::optional<std::string> on_auth_rejected(std::uint16_t status, std::string_view email) {
  if (status != 401 && status != 403) return std::nullopt;
  std::lock_guard change(session_change_lock());
  if (session_email_matches(email)) {
    if (auto cleared = clear_session(); !cleared)
      applog::log("warn", applog::short_target(kTarget),
                  fmt::format("设置同步确认会话失效，但清除本地凭证失败：{}", cleared.error()));
  }
  return std::string(kSessionRejected);
}

bool session_unsealable() {
  ensure_loaded();
  auto& s = store();
  std::lock_guard lk(s.load_mu);
  return s.unsealable;
}

std::optional<std::string> take_damaged_notice() {
  ensure_loaded();
  auto& s = store();
  std::lock_guard lk(s.load_mu);
  return std::exchange(s.damaged_notice, std::nullopt);
}

namespace testing {
void reset_store() {
  auto& s = store();
  std::lock_guard lk(s.load_mu);
  s.loaded = false;
  s.unsealable = false;
  s.damaged_notice.reset();
  // A fresh slot: a poisoned one cannot be mended in place.
  s.cache = std::make_unique<Guarded<std::optional<StoredSession>>>();
}
void poison_cache() {
  ensure_loaded();
  store().cache->poison();
}
}  // namespace testing

}  // namespace varo::account
