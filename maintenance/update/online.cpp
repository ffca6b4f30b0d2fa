// The network half of updating (manifest check, package download), the installation into the
// install tree, the restart watchdog, the notice, and the command bindings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/http_status.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "maintenance/update/update_cache.hpp"
#include "net/http_client.hpp"
#include "platform/archive.hpp"
#include "platform/notify.hpp"
#include "platform/shell.hpp"

namespace varo::update_cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "update";
// A package larger than this is refused before it fills memory.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxManifestBytes = 1 << 20;

std::mutex g_exit_mu;
std::function<void(commands::AppHandle&)> g_exit_handler;

// Claims a busy flag for the life of the object.
class Claim {
 public:
  // Only the object that flips the flag from false to true owns it; a loser leaves the flag alone
  // when destroyed, so it cannot release the winner's claim. As a coroutine local it holds the
  // flag across suspensions.
  explicit Claim(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    owned_ = flag_.compare_exchange_strong(expected, true);
  }
  ~Claim() {
    if (owned_) flag_.store(false);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_ = false;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string user_agent(const Settings& s) { return fmt::format("VaroVodorez/{} updater", s.running_version); }

Result<net::ClientPtr> update_client(const Settings& s, std::uint64_t timeout_secs) {
  net::ClientOptions options;
  // The request and every redirect: TLS only, so nobody on the way can swap the manifest.
  options.https_only = true;
  auto client = net::build_client(std::nullopt, timeout_secs, user_agent(s), false, options);
  if (!client) return fail(fmt::format("初始化更新器失败：{}", client.error()));
  return client;
}

// Reports success only after fsync. O_NOFOLLOW makes the open fail if the last path component is a
// symbolic link, and mode 0600 applies only when the file is created. A failed write can leave a
// partial file behind for the caller to deal with.
Status write_private_file(const fs::path& path, std::string_view bytes) {
  io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(text::errno_text(errno));
  if (int err = io::write_all(fd.get(), bytes.data(), bytes.size()); err != 0) return fail(text::errno_text(err));
  if (::fsync(fd.get()) != 0) return fail(text::errno_text(errno));
  return {};
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The version is the last component of the link's target: a link to 1.4.0 gives "1.4.0". A missing
// link, or something that is not a link, gives nullopt.
std::optional<std::string> current_version(const fs::path& root) {
  std::error_code ec;
  auto target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

}  // namespace

// ---- check and download ----

runtime::Task<Result<std::optional<UpdateRecord>>> check_online(Settings settings, std::uint64_t timeout_secs) {
  // Endpoints are tried in order and the first usable answer ends the search. An error only moves
  // on to the next one, so the final message carries just the last. A returned record may be no
  // newer than the running version; callers have to check that themselves.
  if (settings.endpoints.empty()) co_return fail("初始化更新器失败：没有配置更新地址");
  auto client = update_client(settings, timeout_secs);
  if (!client) co_return fail(client.error());
  std::string last;
  for (const auto& endpoint : settings.endpoints) {
    if (!endpoint.starts_with("https://")) {
      last = fmt::format("更新地址必须是 https：{}", endpoint);
      continue;
    }
    net::HttpRequest req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.max_body_bytes = kMaxManifestBytes;
    auto sent = co_await (*client)->send(req);
    if (!sent) {
      last = sent.error().text();
      continue;
    }
    // 204 is a definite answer that there is no update, so later endpoints are not asked.
    if (sent->status == 204) co_return std::optional<UpdateRecord>{};
    if (sent->status < 200 || sent->status > 299) {
      last = fmt::format("服务器返回 {}", text::http_status_text(sent->status));
      continue;
    }
    auto parsed = parse_manifest(sent->body, settings.running_version);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    co_return std::move(*parsed);
  }
  co_return fail(fmt::format("检查更新失败：{}", last));
}

// Success with nullopt means there is nothing newer; a version string means that both the package
// and its pending record are in place. The parameters are taken by value because the coroutine
// uses them after it has been suspended.
runtime::Task<Result<std::optional<std::string>>> background_download(Settings settings, fs::path dir,
                                                                      ProgressFn progress) {
  Claim claim(DOWNLOAD_IN_PROGRESS);
  if (!claim.owned()) co_return fail("已有后台下载在进行");
  auto found = co_await check_online(settings, 300);
  if (!found) co_return fail(found.error());
  if (!*found || !(*found)->newer) co_return std::optional<std::string>{};
  const UpdateRecord update = std::move(**found);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail(fmt::format("创建更新缓存目录失败：{}", text::error_code_text(ec)));
  const fs::path installer = dir / installer_name(update.version);
  // The bytes go to this name first and are renamed once synced, so a half-written package does
  // not appear under the installer's name.
  const fs::path part = fs::path(installer.string() + ".part");
  remove_quietly(part);

  auto client = update_client(settings, 300);
  if (!client) co_return fail(fmt::format("下载更新包失败：{}", client.error()));
  net::HttpRequest req;
  req.url = update.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.bytes = true;
  req.max_body_bytes = kMaxPackageBytes;
  // Shared so that the count lives as long as the callback and its copies. Blocks of 1000 and then
  // 500 bytes report 1000 and then 1500.
  auto received = std::make_shared<std::uint64_t>(0);
  req.on_chunk = [received, progress](std::uint64_t block, std::optional<std::uint64_t> total) {
    *received += block;
    if (progress) progress(*received, total);
  };
  auto sent = co_await (*client)->send(req);
  if (!sent) co_return fail(fmt::format("下载更新包失败：{}", sent.error().text()));
  if (sent->status < 200 || sent->status > 299)
    co_return fail(
        fmt::format("下载更新包失败：Download request failed with status: {}", text::http_status_text(sent->status)));
  const std::string bytes = std::move(sent->body);
  // The service's own check before anything is written: a package that does not verify never
  // reaches the disk.
  if (auto v = verify_package(settings, bytes, update.signature, update.version); !v) {
    // Nothing was installed or kept: what the check says of an installation is said of the download.
    std::string why = v.error() == kBytesDiffer ? std::string("更新包与发布签名不符，已丢弃") : v.error();
    constexpr std::string_view kGivenUp = "，已放弃安装";
    if (why.ends_with(kGivenUp)) why = why.substr(0, why.size() - kGivenUp.size()) + "，已丢弃";
    co_return fail(fmt::format("下载更新包失败：{}", why));
  }

  // Named, not a temporary of the co_await: GCC 12 destroys such closures twice.
  auto write_step = [&]() -> Status {
    if (auto w = write_private_file(part, bytes); !w) {
      remove_quietly(part);
      return fail(fmt::format("写入更新包失败：{}", w.error()));
    }
    remove_quietly(installer);
    std::error_code rec;
    fs::rename(part, installer, rec);
    if (rec) {
      remove_quietly(part);
      return fail(fmt::format("更新包落盘失败：{}", text::error_code_text(rec)));
    }
    return {};
  };
  auto written = co_await runtime::blocking("写入更新包", std::move(write_step));
  if (!written) co_return fail(written.error());
  if (!*written) co_return fail(written->error());
  // Written last, so the record names a package that is already under its final name.
  // install_pending cannot use a package without a record, so the package is removed if this
  // fails.
  if (auto m = write_pending_meta(dir, PendingMeta{update.version, now_ms(), update.signature}); !m) {
    remove_quietly(installer);
    co_return fail(m.error());
  }
  co_return std::optional<std::string>(update.version);
}

// ---- installation ----

Status install_tree(const fs::path& root, std::string_view version, std::string_view package_bytes) {
  // The version becomes part of paths that are removed recursively, so it is checked before the
  // first one is built. For 1.5.0 the package is unpacked in 1.5.0.staging, the finished tree
  // moves to 1.5.0, and current is switched last; a failure before that switch leaves current
  // pointing where it was.
  if (!is_safe_version(version)) return fail("安装更新失败：版本号无效");
  const std::string v(version);
  const fs::path staging = root / (v + ".staging");
  const fs::path package = root / ("." + v + ".package");
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0755) != 0) return fail(fmt::format("创建解包目录失败：{}", text::errno_text(errno)));
  auto cleanup = [&] {
    std::error_code e;
    fs::remove_all(staging, e);
    fs::remove(package, e);
  };
  if (auto w = write_private_file(package, package_bytes); !w) {
    cleanup();
    return fail(fmt::format("写入安装包失败：{}", w.error()));
  }
  // The tree is a program that will run: no entry may leave it, and no link may point anywhere.
  platform::archive::ExtractOptions options;
  options.refuse_links = true;
  auto unpacked =
      platform::archive::extract(package, staging, std::chrono::steady_clock::now() + std::chrono::minutes(5), options);
  fs::remove(package, ec);
  if (!unpacked) {
    cleanup();
    return fail(fmt::format("解包失败：{}", unpacked.error()));
  }
  struct stat st {};
  // lstat does not follow links, so a link in this place fails the regular-file test. Checking
  // before the rename keeps a tree without the program from becoming a version directory.
  if (::lstat((staging / "bin" / "varo-vodorez").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & S_IXUSR)) {
    cleanup();
    return fail("解包失败：安装包中没有可执行的 bin/varo-vodorez");
  }
  const fs::path target = root / v;
  // Must come before the removal below: with current pointing to 1.5.0, installing 1.5.0 again
  // would delete the tree in use.
  if (current_version(root) == v) {
    cleanup();
    return fail("安装更新失败：该版本正在使用中");
  }
  // The same version may remain from an earlier install, for instance one that was rolled back,
  // and rename cannot replace a directory that has contents. If the removal leaves some, the
  // rename fails and reports it.
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) {
    cleanup();
    return fail(fmt::format("安装更新失败：{}", text::error_code_text(ec)));
  }
  // A new link beside the old one, renamed over it: `current` is never missing, even for a moment.
  const fs::path next = root / "current.next";
  fs::remove(next, ec);
  // The target is the bare version name, resolved relative to root, and current_version reads it
  // back unchanged.
  fs::create_directory_symlink(v, next, ec);
  if (!ec) fs::rename(next, root / "current", ec);
  if (ec) {
    fs::remove(next, ec);
    return fail(fmt::format("切换当前版本失败：{}", text::error_code_text(ec)));
  }
  return {};
}

// Runs the local checks first, then asks the server, then touches the install tree. Findings that
// rule the package out clear it, while failures that may pass, such as no network or a failed
// installation, keep package and record for another try. After success this process still runs the
// old version.
runtime::Task<Status> install_pending(Settings settings, fs::path dir) {
  Claim claim(INSTALL_IN_PROGRESS);
  if (!claim.owned()) co_return fail("正在安装更新，请勿重复操作");
  const fs::path meta_file = dir / kPendingFile;
  auto meta = read_pending_meta(meta_file);
  if (!meta) co_return fail("本地没有待安装的更新包");
  const std::string version = meta->version;
  const fs::path installer = dir / installer_name(version);
  auto read_step = [installer] { return read_package(installer); };
  auto read = co_await runtime::blocking("读取本地更新包", std::move(read_step));
  if (!read) co_return fail(fmt::format("读取本地更新包失败：{}", read.error()));
  if (!*read) {
    // With the record gone, the next attempt reports that nothing is pending instead of failing
    // here again.
    remove_quietly(meta_file);
    co_return fail(fmt::format("读取本地更新包失败：{}", text::errno_text(read->error())));
  }
  const std::string bytes = std::move((*read)->bytes);
  const auto digest = (*read)->digest;
  if (meta->signature.empty()) {
    clear_pending(meta_file, installer);
    co_return fail("本地更新包缺少签名记录（旧版下载残留），已清除缓存，请重新检查更新");
  }
  // Verified again because the file has lain on disk since the download. The buffer checked here
  // is the one handed to install_tree, so a later change to the file has no effect on what is
  // installed.
  if (auto v = verify_package(settings, bytes, meta->signature, version, &digest); !v) {
    applog::log("warn", kTarget, fmt::format("[update_cache] 落盘字节验签失败：{}", v.error()));
    clear_pending(meta_file, installer);
    co_return fail(v.error());
  }
  // Equal versions are refused too: with 1.5.0 running, a pending 1.5.0 is cleared.
  if (compare_versions(version, settings.running_version) != std::strong_ordering::greater) {
    clear_pending(meta_file, installer);
    co_return fail(fmt::format("本地更新包 v{} 不比当前版本 v{} 新，已清除缓存", version, settings.running_version));
  }
  applog::log(
      "info", kTarget,
      fmt::format(
          "[update_cache] 安装意图：version={} bytes={}（即将 spawn 安装器；若下次启动版本未变说明安装器未执行）",
          version, bytes.size()));
  auto online = co_await check_online(settings, 30);
  if (!online) {
    applog::log("warn", kTarget,
                fmt::format("[update_cache] 安装前置 check 失败（缓存保留，待联网重试）：{}", online.error()));
    co_return fail(
        fmt::format("暂时无法确认线上版本（{}）。本地更新包已保留，联网后重启应用即可自动安装", online.error()));
  }
  if (!*online) {
    clear_pending(meta_file, installer);
    co_return fail("线上已无此新版本，已清除本地缓存");
  }
  // Only an older online version stops the install. With 1.5.0 pending, an online 1.4.0 clears the
  // cache, but 1.6.0 does not: 1.5.0 is still installed.
  if (compare_versions((*online)->version, version) == std::strong_ordering::less) {
    clear_pending(meta_file, installer);
    co_return fail(fmt::format("线上版本已回退（{}），已清除本地缓存，请重新检查更新", (*online)->version));
  }
  if (!settings.install_root) co_return fail("安装更新失败：这不是可更新的安装");
  // root and version are copied while bytes is borrowed, which avoids copying the whole package.
  // The suspended coroutine keeps it alive until the step returns.
  auto install_step = [root = *settings.install_root, version, &bytes] { return install_tree(root, version, bytes); };
  auto installed = co_await runtime::blocking("安装更新", std::move(install_step));
  Status outcome = !installed ? Status(fail(installed.error())) : *installed;
  if (!outcome) {
    // install_tree already begins some messages with this prefix; the test avoids doubling it and
    // still adds it to others, such as an unpacking error.
    const std::string message = outcome.error().starts_with("安装更新失败：")
                                    ? outcome.error()
                                    : fmt::format("安装更新失败：{}", outcome.error());
    applog::log("warn", kTarget, fmt::format("[update_cache] 安装失败（缓存保留）：{}", message));
    co_return fail(message);
  }
  // A download that finished meanwhile may have put a newer package in place: only the record of
  // the version just installed is removed.
  if (auto now = read_pending_meta(meta_file); now && now->version == version) clear_pending(meta_file, installer);
  else remove_quietly(installer);
  applog::log("info", kTarget, fmt::format("[update_cache] 已安装 v{}，退出后由看门狗启动新版本", version));
  co_return Status{};
}

// ---- watchdog ----

std::string watchdog_script(const WatchdogPlaces& p) {
  // Waits up to 300 rounds of 2 seconds, about 10 minutes, for PID to exit, then starts whatever
  // current points to and gives it 10 rounds, 20 seconds, to leave the healthy marker. Going back
  // needs a PREV whose directory exists. The failed version is read before the link moves, and the
  // rollback marker is written before the old program starts, because report_started looks for it.
  // Without -T, mv would move the new link into the directory current points to. A literal brace
  // in this text must be doubled for fmt.
  return fmt::format(
      "#!/bin/sh\n"
      "# Varo Vodorez 更新看门狗：轮询等应用退出，再拉起工具箱；新版本 20 秒内未报告正常启动则切回旧版本。\n"
      "# 由主程序生成，请勿手工修改。\n"
      "DIR={dir}\n"
      "ROOT={root}\n"
      "PREV={prev}\n"
      "PID={pid}\n"
      "TICKS=0\n"
      "while :; do\n"
      "  sleep 2\n"
      "  [ -e \"$DIR/{cancel}\" ] && exit 0\n"
      "  TICKS=$((TICKS + 1))\n"
      "  [ \"$TICKS\" -ge 300 ] && exit 0\n"
      "  [ -e \"$DIR/{healthy}\" ] && exit 0\n"
      "  kill -0 \"$PID\" 2>/dev/null || break\n"
      "done\n"
      "setsid \"$ROOT/current/bin/varo-vodorez\" </dev/null >/dev/null 2>&1 &\n"
      "NEW=$!\n"
      "WAIT=0\n"
      "while [ \"$WAIT\" -lt 10 ]; do\n"
      "  sleep 2\n"
      "  [ -e \"$DIR/{healthy}\" ] && exit 0\n"
      "  [ -e \"$DIR/{cancel}\" ] && exit 0\n"
      "  WAIT=$((WAIT + 1))\n"
      "done\n"
      "[ -n \"$PREV\" ] && [ -d \"$ROOT/$PREV\" ] || exit 1\n"
      "kill \"$NEW\" 2>/dev/null\n"
      "sleep 1\n"
      "kill -9 \"$NEW\" 2>/dev/null\n"
      "FAILED=$(basename \"$(readlink \"$ROOT/current\")\")\n"
      "ln -sfn \"$PREV\" \"$ROOT/current.rollback\" && mv -Tf \"$ROOT/current.rollback\" \"$ROOT/current\" || exit 1\n"
      "printf '%s' \"$FAILED\" > \"$DIR/{rolled}\"\n"
      "setsid \"$ROOT/current/bin/varo-vodorez\" </dev/null >/dev/null 2>&1 &\n"
      "exit 0\n",
      fmt::arg("dir", shell_quote(p.dir.string())), fmt::arg("root", shell_quote(p.root.string())),
      fmt::arg("prev", shell_quote(p.previous)), fmt::arg("pid", p.pid), fmt::arg("cancel", kCancelMarker),
      fmt::arg("healthy", kHealthyMarker), fmt::arg("rolled", kRolledBackMarker));
}

Status spawn_watchdog(const Settings& s) {
  if (!s.install_root) return fail("解析主程序路径失败：这不是可更新的安装");
  auto cache = paths::app_cache_dir();
  if (!cache) return fail("获取缓存目录失败：没有可用的应用缓存目录");
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (ec) return fail(fmt::format("创建缓存目录失败：{}", text::error_code_text(ec)));
  // A cancel marker left from an earlier run would end the new watchdog at its first poll.
  remove_quietly(*cache / kCancelMarker);
  // The marker of this run's own start must not count as the new version's.
  remove_quietly(*cache / kHealthyMarker);
  // The previous version is read now, while current still names the running one; after
  // install_tree the link would name the new version and there would be nothing to go back to.
  // With no link the value is empty and the script does not roll back.
  WatchdogPlaces places{*cache, *s.install_root, current_version(*s.install_root).value_or(""),
                        static_cast<long>(::getpid())};
  const fs::path script = *cache / kWatchdogScript;
  if (auto w = write_private_file(script, watchdog_script(places)); !w)
    return fail(fmt::format("写入看门狗脚本失败：{}", w.error()));
  process::Spec spec;
  spec.program = "/bin/sh";
  // The script file is created with mode 0600, without an execute bit, so the shell is given its
  // path as an argument.
  spec.args = {script.string()};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  if (auto l = process::launch_detached(spec); !l) return fail(fmt::format("启动看门狗失败：{}", l.error()));
  return {};
}

// Stops the script through a file, not a signal. The script tests only that the marker exists, so
// the content does not matter, and it sees the marker at its next poll, within about 2 seconds.
Status cancel_watchdog() {
  auto cache = paths::app_cache_dir();
  if (!cache) return fail("获取缓存目录失败：没有可用的应用缓存目录");
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (ec) return fail(fmt::format("创建缓存目录失败：{}", text::error_code_text(ec)));
  if (auto w = write_private_file(*cache / kCancelMarker, "cancel"); !w)
    return fail(fmt::format("写入取消标记失败：{}", w.error()));
  return {};
}

// Reports a rollback if the script made one, then tells the watchdog that this start worked. A new
// version must get here within the 20 seconds the script waits, or it is treated as failed and
// replaced by the previous one.
void report_started() {
  const auto& s = settings();
  if (!s.install_root) return;
  auto cache = paths::app_cache_dir();
  if (!cache) return;
  std::error_code ec;
  fs::create_directories(*cache, ec);
  const fs::path rolled = *cache / kRolledBackMarker;
  if (auto failed = io::read_regular_file(rolled.c_str(), 4096)) {
    // Removed before the notice is sent, so one rollback is not announced again at the next start.
    remove_quietly(rolled);
    const std::string text =
        fmt::format("新版本 v{} 未能正常启动，已回到 v{}", text::lossy_utf8(*failed), s.running_version);
    applog::log("warn", kTarget, text);
    ignore_failure(platform::notify::add_notice("Varo 工具箱更新未完成", text), "update",
                   "the same words are in the log just above");
    if (auto roaming = paths::app_roaming_dir()) {
      nlohmann::ordered_json state;
      state["rolledBack"] = {
          {"failed", text::lossy_utf8(*failed)}, {"restored", s.running_version}, {"atMs", now_ms()}};
      fs::create_directories(*roaming, ec);
      if (auto w = jsonutil::write_file(*roaming / kUpdateStateStore, state); !w)
        applog::log("warn", kTarget, fmt::format("写入更新状态失败：{}", w.error()));
    }
  }
  ignore_failure(write_private_file(*cache / kHealthyMarker, s.running_version), "update",
                 "without the marker the next start checks the version again, which is safe");
}

void set_exit_handler(std::function<void(commands::AppHandle&)> handler) {
  std::lock_guard lock(g_exit_mu);
  g_exit_handler = std::move(handler);
}

// ---- commands ----

void register_commands(commands::CommandRegistry& registry) {
  using commands::Args;
  using commands::CallContext;
  using commands::json;
  // Decided by the settings at run time: with no endpoints configured the answer is false.
  registry.bind_sync("is_updater_build",
                     [](CallContext&, const Args&) -> Result<json> { return json(!settings().endpoints.empty()); });
  registry.bind_sync("updater_download_busy",
                     [](CallContext&, const Args&) -> Result<json> { return json(DOWNLOAD_IN_PROGRESS.load()); });
  registry.bind_sync("updater_pending_status", [](CallContext&, const Args&) -> Result<json> {
    auto dir = pending_dir();
    if (!dir) return fail(dir.error());
    auto version = pending_status(*dir, settings().running_version);
    if (!version) return json(nullptr);
    json j;
    j["version"] = *version;
    return j;
  });
  registry.bind_sync("spawn_update_watchdog", [](CallContext&, const Args&) -> Result<json> {
    VARO_TRY(spawn_watchdog(settings()));
    return json(nullptr);
  });
  registry.bind_sync("cancel_update_watchdog", [](CallContext&, const Args&) -> Result<json> {
    VARO_TRY(cancel_watchdog());
    return json(nullptr);
  });
  // The tray tooltip and the system notice are independent: a failure of one is logged, the other
  // is still tried, and the command returns null either way.
  registry.bind_sync("notify_update_ready", [](CallContext& ctx, const Args& args) -> Result<json> {
    const std::string version(text::trim_unicode(args.text("version")));
    const std::string body = notice_text(version);
    shell::Shell* sh = ctx.app ? ctx.app->shell() : nullptr;
    auto t =
        sh ? sh->set_tray_tooltip("main-tray", std::string(kTrayTooltip)) : Status(fail("没有托盘图标：main-tray"));
    // The missing icon is recognised by the start of the message, so this text must stay in step
    // with the one made above.
    if (!t && t.error().starts_with("没有托盘图标")) {
      applog::log("warn", kTarget, "未能取到托盘图标，跳过新版本提示");
    } else if (!t) {
      applog::log("warn", kTarget, fmt::format("改写托盘 tooltip 失败：{}", t.error()));
    }
    if (platform::notify::add_notice(std::string(kNoticeTitle), body)) {
      applog::log("info", kTarget, fmt::format("已发出新版本气泡：v{}", version));
    } else {
      applog::log("warn", kTarget, "系统气泡发送失败（tooltip 已更新）：通知服务不可用");
    }
    return json(nullptr);
  });
  registry.bind_async("updater_background_download", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto dir = pending_dir();
    if (!dir) co_return fail(dir.error());
    const auto channel = args.channel("onProgress");
    ProgressFn progress = [send = channel.send](std::uint64_t r, std::optional<std::uint64_t> t) {
      if (send) send(json(progress_text(r, t)));
    };
    auto done = co_await background_download(settings(), *dir, std::move(progress));
    if (!done) co_return fail(done.error());
    co_return *done ? json(**done) : json(nullptr);
  });
  registry.bind_async("updater_install_pending", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    auto dir = pending_dir();
    // Starts as a failure so that a missing directory takes the same path as a failed install,
    // including the cancelled watchdog.
    Status outcome = fail(dir ? std::string() : dir.error());
    if (dir) outcome = co_await install_pending(settings(), *dir);
    if (!outcome) {
      // The web UI started a watchdog before asking: with nothing installed it must not bring the
      // program back after the user quits it.
      ignore_failure(cancel_watchdog(), "update", "a watchdog left running ends with the program it watches");
      co_return fail(outcome.error());
    }
    // Copied under the lock and called after its release, so a handler that calls set_exit_handler
    // does not deadlock.
    std::function<void(commands::AppHandle&)> handler;
    {
      std::lock_guard lock(g_exit_mu);
      handler = g_exit_handler;
    }
    // Reached only after a successful install. The watchdog starts the new version only once this
    // process has ended.
    if (handler && ctx.app) handler(*ctx.app);
    co_return json(nullptr);
  });
}

}  // namespace varo::update_cache
