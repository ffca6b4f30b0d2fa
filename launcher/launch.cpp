// Starting the game through its store, and quitting or starting the Steam client. A launch is a
// request handed to the desktop's URL handler; nothing waits for the game.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/profile_lock.hpp"
#include "launcher/launcher.hpp"
#include "platform/process_list.hpp"

namespace varo::launcher {

namespace {

constexpr std::string_view kLogTarget = "launcher";
constexpr std::string_view kLaunchSent = "启动请求已发送。检测到 r5varo.exe / r5varo_dx12.exe 后才会显示游戏已运行。";

Status open_url(const std::string& url) {
  // The desktop's handler for the address, with the address as one argument.
  return process::launch_detached(process::Spec{.program = "xdg-open", .args = {url}});
}

bool steam_any_running() {
  return profile_cfg::process_running(kSteamImage) || profile_cfg::process_running(kSteamHelperImage);
}

// Sleeps while `cond` holds, at most `limit` pauses; the number of pauses made.
template <class F>
int wait_while(F cond, int limit) {
  int n = 0;
  while (cond() && n < limit) {
    sleep_pause();
    ++n;
  }
  return n;
}

// A process of this user, known by its pid and start time so that a reused pid is never signalled.
struct Target {
  int pid;
  std::uint64_t start_ticks;
};

std::optional<uid_t> owner(int pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// This user's processes answering to one of `images`, with every descendant.
std::vector<Target> user_trees(const std::vector<std::string_view>& images) {
  const uid_t me = ::getuid();
  std::map<int, procfs::Stat> stats;
  for (int pid : procfs::all_pids()) {
    if (pid == ::getpid()) continue;
    auto st = procfs::read_stat(static_cast<std::uint64_t>(pid));
    auto uid = owner(pid);
    if (st && uid && *uid == me) stats[pid] = *st;
  }
  std::set<int> chosen;
  for (auto img : images)
    for (int pid : platform::process_list::matching_pids(img))
      if (stats.contains(pid)) chosen.insert(pid);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, st] : stats)
      if (!chosen.contains(pid) && chosen.contains(static_cast<int>(st.ppid))) grew = chosen.insert(pid).second || grew;
  }
  std::vector<Target> out;
  for (int pid : chosen) out.push_back({pid, stats[pid].start_ticks});
  return out;
}

void signal_targets(const std::vector<Target>& targets, int sig) {
  for (const auto& t : targets) {
    auto st = procfs::read_stat(static_cast<std::uint64_t>(t.pid));
    auto uid = owner(t.pid);
    if (!st || st->start_ticks != t.start_ticks || !uid || *uid != ::getuid()) continue;
    ::kill(t.pid, sig);
  }
}

// SIGTERM, a short bounded wait, then SIGKILL for what is left.
void end_trees(const std::vector<std::string_view>& images) {
  auto targets = user_trees(images);
  if (targets.empty()) return;
  signal_targets(targets, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    bool any = false;
    for (const auto& t : targets) {
      auto st = procfs::read_stat(static_cast<std::uint64_t>(t.pid));
      any = any || (st && st->start_ticks == t.start_ticks && st->state != 'Z' && st->state != 'X');
    }
    if (!any) return;
    ::usleep(100'000);
  }
  signal_targets(targets, SIGKILL);
}

}  // namespace

Result<LaunchOutcome> launch(std::string_view platform, std::optional<std::string> options) {
  const PlatformDetection d = detect();
  // Each line is one argument; a line that fails the whitelist is left out and named.
  std::vector<std::string> kept;
  LaunchOutcome outcome;
  for (const auto& line : option_lines(options.value_or(""))) {
    if (text::trim_unicode(line).empty()) continue;
    auto v = validate_arg_lines({line});
    if (v) kept.insert(kept.end(), v->begin(), v->end());
    else outcome.dropped.emplace_back(text::trim_unicode(line));
  }
  std::string o;
  for (const auto& k : kept) o += (o.empty() ? "" : " ") + k;
  std::string note;
  {
    auto r = profile_cfg::enforce_lock();
    if (!r) note = fmt::format("；注意：玩家设置锁定回写失败：{}", r.error());
    else if (*r) note = fmt::format("；{}", **r);
  }
  if (platform == "steam") {
    if (!d.steam_path) return fail("未检测到 Steam 安装");
    std::string url = fmt::format("steam://rungameid/{}", kSteamAppId);
    if (const auto t = text::trim_unicode(o); !t.empty()) url += "//" + percent_encode(t);
    if (auto r = open_url(url); !r) return fail(fmt::format("发送 Steam 启动请求失败：{}", r.error()));
  } else if (platform == "ea") {
    if (!d.ea_path) return fail("未检测到 EA app 安装");
    const fs::path dir = fs::path(*d.ea_path) / "EA Desktop";
    const fs::path app = dir / "EADesktop.exe";
    applog::log("info", kLogTarget,
                fmt::format("开始启动 EA 版 Varo（EA 路径：{}，启动参数 {} 字符）", *d.ea_path, o.size()));
    if (!profile_cfg::process_running("EADesktop.exe") && path_exists(app)) {
      if (auto r = process::launch_detached(process::Spec{.program = app}); !r)
        return fail(fmt::format("启动 EA app 失败：{}", r.error()));
      wait_while([] { return !profile_cfg::process_running("EADesktop.exe"); }, 20);
      if (!profile_cfg::process_running("EADesktop.exe"))
        return fail("EA app 启动超时，请手动打开 EA app 登录后重试。");
    }
    std::string url = fmt::format("origin2://game/launch/?offerIds={}", kEaOfferId);
    if (const auto t = text::trim_unicode(o); !t.empty()) url += "&cmdParams=" + percent_encode(t);
    if (auto r = process::launch_detached(process::Spec{.program = dir / "EALaunchHelper.exe", .args = {url}}); !r)
      return fail(fmt::format("发送 Varo 启动请求失败：{}", r.error()));
  } else {
    return fail("未知平台");
  }
  ojson j = ojson::object();
  j["platform"] = platform;
  j["request_sent"] = true;
  std::string message = std::string(kLaunchSent) + note;
  if (!outcome.dropped.empty()) {
    std::string names;
    for (const auto& n : outcome.dropped) names += (names.empty() ? "" : "、") + n;
    message += fmt::format("；以下启动参数未通过校验，已不带它们启动：{}", names);
  }
  j["message"] = message;
  j["dropped_options"] = outcome.dropped;
  outcome.result = std::move(j);
  return outcome;
}

Result<std::string> quit_steam_staged() {
  if (!steam_any_running()) return std::string("Steam 未在运行");
  if (game_process_running()) return fail("Varo 正在运行，不能退出 Steam（可能导致对局断开）。请结束对局后重试。");
  applog::log("info", kLogTarget, "开始退出 Steam（三阶段：优雅 → 强制 → 清理 CEF 辅助进程）");
  bool graceful_failed = true;
  if (auto root = steam_install_path()) {
    const fs::path script = fs::path(*root) / "steam.sh";
    auto r = process::run(process::Spec{.program = script, .args = {"-shutdown"}}, std::chrono::seconds(10));
    graceful_failed = !r || r->timed_out;
  }
  const int slept = wait_while(steam_any_running, 15);
  if (steam_any_running()) {
    applog::log("warn", kLogTarget, fmt::format("优雅结束 Steam 未生效（已等 {}s），转入强制结束", slept));
    end_trees({kSteamImage, kSteamHelperImage});
    wait_while(steam_any_running, 8);
  }
  if (steam_any_running()) {
    applog::log("warn", kLogTarget, "强制结束 Steam 后仍有残留，清理 steamwebhelper");
    end_trees({kSteamHelperImage});
    wait_while(steam_any_running, 8);
  }
  if (steam_any_running()) {
    applog::log("error", kLogTarget, "无法完全退出 Steam：三阶段结束后进程仍在");
    return fail("无法完全退出 Steam，请手动从托盘退出（含 CEF 辅助进程）后重试");
  }
  for (int passes = 0; passes < 8;) {
    sleep_pause();
    if (!steam_any_running()) {
      ++passes;
      continue;
    }
    wait_while(steam_any_running, 15);
    if (steam_any_running()) {
      applog::log("error", kLogTarget, "退出 Steam 后进程又复活且未能再次结束");
      return fail("无法完全退出 Steam，请手动从托盘退出后重试");
    }
    passes = 0;
  }
  const std::string done = graceful_failed ? "Steam 已强制退出" : "Steam 已退出";
  applog::log("info", kLogTarget, fmt::format("{}（{}s 稳定窗口内无进程复活）", done, 8));
  return done;
}

Result<std::string> start_steam_client() {
  applog::log("info", kLogTarget, "开始启动 Steam 客户端");
  if (profile_cfg::process_running(kSteamHelperImage)) {
    applog::log("warn", kLogTarget, "启动前发现残留 steamwebhelper，先强制清理");
    end_trees({kSteamHelperImage});
    wait_while([] { return profile_cfg::process_running(kSteamHelperImage); }, 4);
  }
  if (auto root = steam_install_path()) {
    const fs::path script = fs::path(*root) / "steam.sh";
    if (!path_exists(script)) return fail("未找到 steam.sh，请确认 Steam 安装完整");
    if (auto r = process::launch_detached(process::Spec{.program = script, .cwd = fs::path(*root)}); !r)
      return fail(fmt::format("启动 Steam 失败：{}", r.error()));
  } else if (auto r = open_url("steam://open/main"); !r) {
    return fail(fmt::format("发送 Steam 启动请求失败：{}", r.error()));
  }
  wait_while([] { return !profile_cfg::process_running(kSteamImage); }, 5);
  if (profile_cfg::process_running(kSteamImage)) {
    applog::log("info", kLogTarget, "Steam 已启动（主进程已出现）");
    return std::string("Steam 已启动");
  }
  applog::log("error", kLogTarget, "Steam 启动后 5s 内未出现主进程（可能残留锁或状态损坏）");
  return fail("Steam 启动后进程未存活，可能存在残留进程或锁文件。请稍候重试；若反复出现，建议重启电脑后再试。");
}

}  // namespace varo::launcher
