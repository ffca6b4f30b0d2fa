#include "account/settings_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "account/api_client.hpp"
#include "account/session_store.hpp"
#include "account/sync_formats.hpp"
#include "core/applog.hpp"
#include "core/async.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"
#include "net/proxy.hpp"

namespace varo::settings_sync {

using namespace detail;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using sjson = nlohmann::json;  // members in ascending byte order of their keys, at every level

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::settings_sync";
constexpr std::chrono::milliseconds kAttemptLimit{20000};

void log(std::string_view level, const std::string& message) {
  applog::log(level, applog::short_target(kTarget), message);
}

// The settings files of this program: never waited on (a FIFO under a name), never read past the
// state-file bound.
std::optional<std::string> read_text(const fs::path& p) {
  auto r = io::read_regular_file(p.c_str(), jsonutil::kMaxStateFileBytes);
  if (!r || !text::is_valid_utf8(*r)) return std::nullopt;
  return std::move(*r);
}

std::int64_t reply_int(const sjson& body, const char* key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end()) return 0;
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(it->get<std::uint64_t>())
               : 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string reply_text(const sjson& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The restore's own atomic write: the content goes to a working file first, and the rename
// happens only while the session still belongs to the expected account.
Status write_checked(const fs::path& folder, std::string_view name, std::string_view content, std::string_view email) {
  const auto target = folder / std::string(name);
  struct stat st {};
  // A file the user made read-only stays as it is (the rename would silently replace it).
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    return fail(fmt::format("恢复 {} 失败：文件为只读", name));
  auto work = atomic_file::WorkingFile::create(folder, std::string(name), atomic_file::varotoolkit_names(), 0644);
  if (!work) return fail(fmt::format("恢复 {} 失败：{}", name, work.error()));
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(content.data()), content.size());
  if (auto w = work->write_all(bytes, true); !w) return fail(fmt::format("恢复 {} 失败：{}", name, w.error()));
  std::lock_guard change(account::session_change_lock());
  if (!account::session_email_matches(email)) return fail(std::string(kAccountChanged));
  if (auto r = work->rename_onto(target); !r) return fail(fmt::format("恢复 {} 失败：{}", name, r.error()));
  return {};
}

}  // namespace

std::optional<fs::path> roaming_app_dir() { return paths::app_roaming_dir(); }
std::optional<fs::path> local_app_dir() { return paths::app_local_dir(); }

Result<BuiltSnapshot> build_snapshot(std::map<std::string, std::string> local) {
  // A switch's time travels only beside the switch it belongs to.
  for (const auto& sw : SYNCED_SWITCHES)
    if (!sw.changed_key.empty()) local.erase(std::string(sw.changed_key));
  if (auto dir = local_app_dir()) {
    for (const auto& sw : SYNCED_SWITCHES) {
      auto t = read_text(*dir / std::string(sw.file));
      if (!t) continue;
      auto doc = sjson::parse(*t, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) continue;
      auto it = doc.find("enabled");
      if (it == doc.end() || !it->is_boolean()) continue;
      local[std::string(sw.key)] = it->get<bool>() ? "true" : "false";
      if (auto at = doc.find("changedAtMs"); !sw.changed_key.empty() && at != doc.end() && at->is_number_unsigned())
        local[std::string(sw.changed_key)] = std::to_string(at->get<std::uint64_t>());
    }
  }
  SettingsSnapshot s;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.savedAt = secs < 0 ? 0 : secs;
  if (auto dir = roaming_app_dir()) {
    for (const auto& f : SYNCED_FILES) {
      const auto p = *dir / std::string(f.name);
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (ec || size > MAX_SYNC_BYTES) continue;
      auto t = read_text(p);
      if (!t) continue;
      s.files[std::string(f.name)] = strip_machine_keys(f.name, *t);
    }
  }
  s.local = std::move(local);
  try {
    auto text = snapshot_text(s);
    return BuiltSnapshot{std::move(s), std::move(text)};
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化设置失败", e.what()));
  }
}

ojson to_json(const PushResult& r) {
  ojson remote = ojson::object();
  for (const auto& [k, v] : r.remoteLocal) remote[k] = v;
  return ojson{{"revision", r.revision},
               {"conflict", r.conflict},
               {"remoteLocal", std::move(remote)},
               {"remoteUpdatedAt", r.remoteUpdatedAt}};
}

ojson to_json(const PullResult& r) {
  ojson local = ojson::object();
  for (const auto& [k, v] : r.local) local[k] = v;
  return ojson{{"revision", r.revision},
               {"hasRemote", r.hasRemote},
               {"updatedAt", r.updatedAt},
               {"local", std::move(local)},
               {"restoredFiles", r.restoredFiles}};
}

Result<std::string> session_token_for(std::string_view expected_email) {
  auto snap = account::session_snapshot();
  if (!snap || !account::session_email_matches(expected_email)) return fail(std::string(kAccountChanged));
  return snap->token;
}

runtime::Task<Result<SyncReply>> sync_request(std::string method, std::string path, std::optional<ojson> body,
                                              std::string expected_email) {
  if (auto t = session_token_for(expected_email); !t) co_return fail(t.error());
  const auto& service = account::service_address();
  const std::string url = service.base + path;
  // The body carries the user's API keys: they go to the account service over TLS or not at all.
  if (!url.starts_with("https://")) co_return fail("账号服务地址不是 https，已拒绝发送设置");
  std::vector<std::optional<std::string>> routes{std::nullopt};
  for (auto& proxy : co_await net::route_proxies())
    if (proxy) routes.push_back(std::move(proxy));
  const auto n = routes.size();
  std::string last;
  for (std::size_t i = 0; i < n; ++i) {
    auto token = session_token_for(expected_email);
    if (!token) co_return fail(token.error());
    const char* label = i == 0 ? "直连" : "代理";
    net::Exchange ex;
    ex.method = method;
    ex.url = url;
    ex.proxy = routes[i];
    ex.ca_file = service.ca_file;
    ex.connect_timeout = kAttemptLimit;
    ex.total_timeout = kAttemptLimit;
    ex.max_body_bytes = 1 << 20;
    ex.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
      ex.headers.emplace_back("Content-Type", "application/json");
      ex.body = body->dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
    auto reply = co_await net::exchange(std::move(ex));
    if (!reply) {
      const auto& e = reply.error();
      if (e.fault == net::ExchangeFault::Build) {
        last = "网络初始化失败：" + e.text;
        continue;
      }
      if (e.fault == net::ExchangeFault::Body || e.fault == net::ExchangeFault::TooLarge) {
        co_return SyncReply{0, sjson()};
      }
      log("debug", fmt::format("设置同步 {} {} {}通道（{}/{}）失败：{}", method, path, label, i + 1, n, e.text));
      last = fmt::format("{}通道失败：{}", label, e.text);
      continue;
    }
    auto parsed = sjson::parse(reply->body, nullptr, false);
    co_return SyncReply{reply->status, parsed.is_discarded() ? sjson() : std::move(parsed)};
  }
  if (last.empty()) last = std::string(account::kNoService);
  log("warn", fmt::format("设置同步全部通道失败：{}", last));
  co_return fail(last);
}

Status apply_files(const std::map<std::string, std::string>& files, std::string_view email,
                   std::vector<std::string>& restored) {
  auto dir = roaming_app_dir();
  if (!dir) return fail("恢复设置失败：找不到应用数据文件夹");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return fail(
        fmt::format("恢复设置失败：无法创建文件夹 {}：{}", dir->string(), text::error_code_text_with_detail(ec)));
  for (const auto& [name, pulled_text] : files) {
    const auto* file = synced_file(name);
    if (!file) continue;
    auto pulled = sjson::parse(pulled_text, nullptr, false);
    if (pulled.is_discarded()) continue;
    if (auto t = session_token_for(email); !t) return fail(t.error());
    std::string content = pulled_text;
    if (!file->machine_keys.empty() && pulled.is_object()) {
      // A pull never sets this machine's paths and devices: the pulled values go, this machine's stay.
      bool changed = strip_object(*file, pulled);
      auto current_text = read_text(*dir / name);
      sjson current = current_text ? sjson::parse(*current_text, nullptr, false) : sjson();
      if (current.is_object()) {
        for (auto key : file->machine_keys)
          if (auto it = current.find(std::string(key)); it != current.end()) {
            pulled[std::string(key)] = *it;
            changed = true;
          }
        if (name == "profiles.json") changed |= merge_profiles(pulled, current);
      }
      if (changed) {
        try {
          content = compact(pulled);
        } catch (const std::exception&) {
          content = pulled_text;
        }
      }
    }
    if (auto w = write_checked(*dir, name, content, email); !w) return w;
    restored.push_back(name);
  }
  return {};
}

std::optional<std::uint64_t> switch_changed_at(const SettingsSnapshot& snapshot, const SyncedSwitch& sw) {
  if (sw.changed_key.empty()) return std::nullopt;
  if (auto it = snapshot.local.find(std::string(sw.changed_key)); it != snapshot.local.end()) {
    const auto t = text::trim_unicode(it->second);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return ms;
  }
  // A snapshot of a program that sent no time: the switch was set by the second it was built in.
  if (snapshot.savedAt <= 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(snapshot.savedAt);
  return secs > (kMax - 999) / 1000 ? kMax : secs * 1000 + 999;
}

Result<bool> write_switch(std::string_view email, std::string_view file, bool on,
                          std::optional<std::uint64_t> changed_at_ms) {
  std::lock_guard change(account::session_change_lock());
  if (!account::session_email_matches(email)) return fail(std::string(kAccountChanged));
  auto dir = local_app_dir();
  if (!dir) return fail(fmt::format("恢复 {} 失败：找不到应用数据文件夹", file));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("恢复 {} 失败：无法创建文件夹：{}", file, text::error_code_text_with_detail(ec)));
  const auto target = *dir / std::string(file);
  auto current = read_text(target);
  sjson doc = current ? sjson::parse(*current, nullptr, false) : sjson();
  if (doc.is_discarded() || !doc.is_object()) doc = sjson::object();
  const auto row =
      std::find_if(SYNCED_SWITCHES.begin(), SYNCED_SWITCHES.end(), [&](const auto& sw) { return sw.file == file; });
  if (row != SYNCED_SWITCHES.end() && !row->changed_key.empty()) {
    // The user's latest word wins: a switch set here after the pulled one was set stays as it is
    // (on a tie too, unless it is the same word: the same snapshot pulled again).
    if (auto here = doc.find("changedAtMs"); here != doc.end() && here->is_number_unsigned()) {
      const auto at = here->get<std::uint64_t>();
      const auto was = doc.find("enabled");
      const bool same = was != doc.end() && was->is_boolean() && was->get<bool>() == on;
      if (!changed_at_ms || *changed_at_ms < at || (*changed_at_ms == at && !same)) return false;
    }
    const std::string answer(row->answer_member), marker(row->own_marker);
    if (const auto mark = doc.find(marker);
        !answer.empty() && !doc.contains(answer) && mark != doc.end() && mark->is_string()) {
      const auto was = doc.find("enabled");
      doc[answer] = was == doc.end() || !was->is_boolean() || was->get<bool>();
    }
    if (changed_at_ms) doc["changedAtMs"] = *changed_at_ms;
  }
  doc["enabled"] = on;
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return fail(text::with_detail(fmt::format("恢复 {} 失败", file), e.what()));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    return fail(fmt::format("恢复 {} 失败：文件为只读", file));
  if (auto w = atomic_file::write_file_atomic(target, text); !w)
    return fail(fmt::format("恢复 {} 失败：{}", file, w.error()));
  return true;
}

namespace {

// One push or pull at a time, in arrival order: a Notify holding one permit is the lock.
class SyncLock {
 public:
  SyncLock() { permit_.notify_one(); }
  class Held {
   public:
    explicit Held(async::Notify* n) : n_(n) {}
    Held(Held&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Held(const Held&) = delete;
    ~Held() {
      if (n_) n_->notify_one();
    }

   private:
    async::Notify* n_;
  };
  runtime::Task<Held> lock() {
    co_await permit_.wait();
    co_return Held(&permit_);
  }

 private:
  async::Notify permit_;
};

SyncLock& sync_lock() {
  static auto* m = new SyncLock();
  return *m;
}

}  // namespace

runtime::Task<Result<PushResult>> push(std::map<std::string, std::string> local, std::int64_t base_revision,
                                       std::string email) {
  auto held = co_await sync_lock().lock();
  if (auto t = session_token_for(email); !t) co_return fail(t.error());
  auto built = build_snapshot(std::move(local));
  if (!built) co_return fail(built.error());
  const auto size = built->text.size();
  if (size > MAX_SYNC_BYTES) {
    const auto name = largest_contributor(built->snapshot.files);
    log("warn", fmt::format("设置快照 {} 字节超限，最大贡献者：{}；已放弃上传", size, name));
    co_return fail(fmt::format("设置数据过大，未能上传；最大来源：{}。请检查对应设置。", name));
  }
  log("debug", fmt::format("设置推送开始（版本基线 {}，快照 {} 字节）", base_revision, size));
  ojson body = ojson::object();
  body["base_revision"] = base_revision;
  body["payload"] = std::move(built->text);
  auto reply = co_await sync_request("PUT", "/settings", std::move(body), email);
  if (!reply) co_return fail(reply.error());
  PushResult r;
  if (reply->status == 200) {
    r.revision = reply_int(reply->body, "revision");
    log("info", fmt::format("设置已上传（版本 {}，快照 {} 字节）", r.revision, size));
    co_return r;
  }
  if (reply->status == 409) {
    auto remote = parse_snapshot(reply_text(reply->body, "payload"));
    if (!remote) co_return fail(remote.error());
    r.revision = reply_int(reply->body, "revision");
    r.conflict = true;
    r.remoteLocal = std::move(remote->local);
    r.remoteUpdatedAt = reply_int(reply->body, "updated_at");
    log("warn", fmt::format("设置推送冲突（本机基线 {}，云端版本 {}），交由用户决定", base_revision, r.revision));
    co_return r;
  }
  if (auto rejected = account::on_auth_rejected(reply->status, email)) co_return fail(*rejected);
  auto code = reply_text(reply->body, "error");
  if (code.empty() && !(reply->body.is_object() && reply->body.contains("error") && reply->body["error"].is_string()))
    code = "unknown";
  if (code == "settings_too_large") co_return fail("设置数据过大，已超过云端上限（256 KB）。");
  co_return fail(fmt::format("上传设置失败（{}）：{}", reply->status, code));
}

runtime::Task<Result<PullResult>> pull(bool apply, std::string email) {
  auto held = co_await sync_lock().lock();
  if (auto t = session_token_for(email); !t) co_return fail(t.error());
  auto reply = co_await sync_request("GET", "/settings", std::nullopt, email);
  if (!reply) co_return fail(reply.error());
  if (auto rejected = account::on_auth_rejected(reply->status, email)) co_return fail(*rejected);
  if (reply->status != 200) co_return fail(fmt::format("拉取云端设置失败（{}）。", reply->status));
  PullResult r;
  const auto revision = reply_int(reply->body, "revision");
  const auto payload = reply_text(reply->body, "payload");
  if (revision == 0 || payload.empty()) co_return r;
  auto snap = parse_snapshot(payload);
  if (!snap) co_return fail(snap.error());
  if (auto t = session_token_for(email); !t) co_return fail(t.error());
  r.revision = revision;
  r.hasRemote = true;
  r.updatedAt = reply_int(reply->body, "updated_at");
  r.local = snap->local;
  if (!apply) co_return r;
  if (auto done = apply_files(snap->files, email, r.restoredFiles); !done) {
    if (r.restoredFiles.empty()) co_return fail(done.error());
    std::string list;
    for (const auto& f : r.restoredFiles) list += (list.empty() ? "" : "、") + f;
    co_return fail(fmt::format("{}（已恢复：{}）", done.error(), list));
  }
  for (const auto& sw : SYNCED_SWITCHES) {
    auto it = snap->local.find(std::string(sw.key));
    if (it == snap->local.end()) continue;
    auto on = parse_switch_text(it->second);
    if (!on) continue;
    if (auto t = session_token_for(email); !t) co_return fail(t.error());
    auto w = write_switch(email, sw.file, *on, switch_changed_at(*snap, sw));
    if (!w) co_return fail(w.error());
    if (!*w) {
      log("debug", fmt::format("{} 早于本机的更改，未覆盖", sw.key));
      continue;
    }
    r.restoredFiles.push_back(std::string(sw.key));
  }
  log("debug", fmt::format("设置已从云端拉取（版本 {}）：恢复 {}/{} 个文件、{} 项偏好", r.revision,
                           r.restoredFiles.size(), count_synced_files(snap->files), snap->local.size()));
  co_return r;
}

}  // namespace varo::settings_sync
