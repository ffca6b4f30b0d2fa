#include "performance/background.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "platform/process_control.hpp"
#include "platform/unicode.hpp"

namespace varo::performance::background_throttle {

Result<CandidateIdentity> process_identity(std::uint32_t pid) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return fail("目标进程无效");
  if (!platform::process_control::open(pid, false)) return fail("无法访问目标进程（可能为受保护系统进程）");
  const auto exe = procfs::exe_path(pid);
  if (!exe) return fail("无法读取目标进程路径");
  if (!text::is_valid_utf8(*exe)) return fail("目标进程路径编码无效");
  char resolved[PATH_MAX];
  if (!::realpath(exe->c_str(), resolved)) return fail("无法规范化目标进程路径");
  const auto creation = procfs::creation_filetime(pid);
  if (!creation) return fail("无法读取目标进程创建时间");
  if (*creation == 0) return fail("目标进程创建时间无效");
  return CandidateIdentity{text::lossy_utf8(resolved), *creation};
}

Status check_unchanged(std::uint64_t expected_creation, std::uint32_t pid) {
  const auto id = VARO_TRY(process_identity(pid));
  if (id.creation != expected_creation) return fail("目标进程身份已变化（PID 疑似复用），拒绝写入");
  return {};
}

}  // namespace varo::performance::background_throttle

namespace varo::performance::auto_mode {

namespace {

// Anti-cheat, security software, Windows system processes, the game, the store launchers, this
// program; then what a Linux desktop cannot do without: X servers, compositors, sound servers,
// the service managers and buses, the Windows-program server, and this program's two executables.
constexpr std::string_view kHardExcluded[] = {
    "easyanticheat.exe", "easyanticheat_eos.exe", "easyanticheat.sys", "beservice.exe", "bedaisy.exe", "beserver.exe",
    "vgc.exe", "vgtray.exe", "vgk.exe", "faceitclient.exe", "ricochet.exe", "msmpeng.exe", "nissrv.exe",
    "securityhealthservice.exe", "securityhealthsystray.exe", "mssense.exe", "sensecndproxy.exe", "system", "idle",
    "csrss.exe", "smss.exe", "wininit.exe", "winlogon.exe", "services.exe", "lsass.exe", "svchost.exe", "dwm.exe",
    "fontdrvhost.exe", "wudfhost.exe", "sihost.exe", "taskhostw.exe", "runtimebroker.exe", "conhost.exe",
    "explorer.exe", "registry.exe", "memcompression.exe", "r5varo.exe", "r5varo_dx12.exe", "steam.exe",
    "steamservice.exe", "steamwebhelper.exe", "eadesktop.exe", "eabackgroundservice.exe", "origin.exe",
    "eaappinstaller.exe", "varo-vodorez.exe",
    // The desktop's own processes.
    "xorg", "x", "xvfb", "xwayland", "gnome-shell", "mutter", "kwin_x11", "kwin_wayland", "xfwm4", "picom", "compton",
    "marco", "muffin", "openbox", "pulseaudio", "pipewire", "pipewire-pulse", "wireplumber", "systemd",
    "systemd-logind", "dbus-daemon", "dbus-broker", "wineserver", "lumo-capture", "varo-vodorez",
    // This program's own web view runs in WebKit's helper processes.
    "webkitwebprocess", "webkitnetworkprocess", "webkitgpuprocess",
    // Steam on Linux and the container it runs games in.
    "steam", "steamwebhelper", "steam-runtime-launcher-service", "pressure-vessel-wrap", "reaper",
    // Display servers, compositors and desktop shells besides those above.
    "xwayland", "sway", "weston", "hyprland", "gamescope", "gamescope-wl", "labwc", "wayfire", "i3", "compiz",
    "fluxbox", "plasmashell", "kwin", "ksmserver", "xfce4-panel", "xfce4-session", "xfdesktop", "xfsettingsd",
    "cinnamon", "mate-panel", "mate-session", "lxqt-panel", "lxqt-session", "lxpanel", "budgie-panel",
    "gnome-session-binary", "gnome-session-service", "gsd-xsettings", "gsd-media-keys",
    // Sound servers besides those above.
    "jackd", "jackdbus"};

constexpr std::string_view kCompanions[] = {
    "discord.exe", "discordptb.exe", "discordcanary.exe", "qq.exe", "wechat.exe", "weixin.exe", "wechatappex.exe",
    "tim.exe", "kook.exe", "ts3client_win64.exe", "ts3client_win32.exe", "yy.exe", "nvidia app.exe",
    "nvidia geforce experience.exe", "nvdisplay.container.exe", "nvcontainer.exe", "nvidia share.exe", "lghub.exe",
    "lghub_agent.exe", "lghub_updater.exe", "icue.exe", "razer synapse.exe", "razer central.exe", "steelseriesgg.exe",
    "sonar.exe", "armourycrate.exe", "armourycrateservice.exe", "lightservice.exe", "ghelper.exe", "msiafterburner.exe",
    "rtss.exe", "rtkauduservice64.exe", "rtkauduservice32.exe", "uu.exe", "uu_ball.exe", "xunyou.exe", "leigod.exe",
    "qqspeedup.exe", "sgtool.exe", "sogouimebroker.exe", "sogouimeguard.exe", "sogoucloud.exe", "obs64.exe",
    "obs32.exe", "streamlabs desktop.exe", "streamlabs obs.exe", "audiodg.exe", "audiohd.exe", "audioeng.exe",
    "amdppkgsvc.exe", "crashpad_handler.exe", "gameviewerhealthd.exe", "gameviewerservice.exe", "livehime.exe",
    // The same kinds as Linux programs: voice and chat,
    "discord", "discordptb", "discordcanary", "vesktop", "qq", "wechat", "ts3client_linux_amd64", "ts3client_linux_x86",
    "teamspeak", "mumble", "zoom", "skypeforlinux",
    // streaming and recording (OBS writes its recordings in a helper of its own),
    "obs", "obs-ffmpeg-mux", "obs-browser-page", "gpu-screen-recorder", "simplescreenrecorder", "kooha",
    // input methods,
    "fcitx5", "fcitx", "fcitx5-qt6-gui-wrapper", "ibus-daemon", "ibus-x11", "ibus-ui-gtk3", "ibus-extension-gtk3",
    "ibus-portal", "ibus-engine-libpinyin", "ibus-engine-pinyin", "ibus-engine-rime", "ibus-engine-simple",
    "sogoupinyin-service", "sogoupinyin-watchdog",
    // drivers' helpers and device tools,
    "nvidia-persistenced", "nvidia-powerd", "nvidia-settings", "corectrl", "piper", "ratbagd", "openrgb", "solaar",
    "input-remapper-service", "mangohud", "goverlay",
    // and the sound tools that sit on the sound server.
    "easyeffects", "pavucontrol", "qpwgraph", "noisetorch"};

bool on_list(std::span<const std::string_view> list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return text::iequals_ascii(n, name); });
}

// Cuts a name to at most 260 UTF-16 units, at a character boundary.
std::string cut_units(std::string s) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    const auto step = text::decode_utf8(s, i);
    const std::size_t u = step.cp > 0xFFFF ? 2 : 1;
    if (units + u > 260) break;
    units += u;
    i += step.len;
  }
  s.resize(i);
  return s;
}

std::uint64_t unix_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

#ifdef VARO_TEST_BUILD
bool in_test_scope(std::uint32_t pid) {
  const char* scope = std::getenv("VARO_TEST_AUTO_MODE_SCOPE");
  if (!scope || !*scope) return true;
  const auto root = std::strtoul(scope, nullptr, 10);
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) return true;
    const auto st = procfs::read_stat(pid);
    if (!st) return false;
    pid = st->ppid;
  }
  return false;
}
#else
bool in_test_scope(std::uint32_t) { return true; }
#endif

bool hard_excluded(std::string_view name) { return on_list(kHardExcluded, name); }
bool companion_process(std::string_view name) { return on_list(kCompanions, name); }

bool spared_process(std::uint32_t pid, std::string_view name) {
  const auto spared = [](std::string_view n) { return !n.empty() && (hard_excluded(n) || companion_process(n)); };
  if (spared(name)) return true;
  // A Linux program is known by its kernel name as well as by its executable's (the list shows
  // the latter; a program started through a wrapper or a renamed copy keeps the former).
  if (const auto comm = procfs::comm(pid); comm && spared(*comm)) return true;
  if (const auto image = procfs::image_name(pid); image && spared(*image)) return true;
  return false;
}

bool owned_by_us(std::uint32_t pid) {
  const auto uid = procfs::real_uid(pid);
  return uid && *uid == ::getuid();
}

std::string list_name(std::uint32_t pid) {
  std::string name;
  if (auto argv0 = procfs::wine_argv0(pid)) {
    name = std::string(procfs::path_basename(*argv0));
  } else if (auto image = procfs::image_name(pid)) {
    name = std::move(*image);
  }
  return cut_units(text::lossy_utf8(name));
}

Result<std::vector<ProcessEntry>> process_snapshot() {
  const auto pids = procfs::all_pids();
  // This process is always listed: an empty list means /proc could not be read.
  if (pids.empty()) return fail("无法读取进程列表");
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (int pid : pids) out.push_back({static_cast<std::uint32_t>(pid), list_name(static_cast<std::uint32_t>(pid))});
  return out;
}

std::vector<BackgroundProcess> candidates(const std::vector<ProcessEntry>& snapshot, std::uint32_t own_pid) {
  struct Keyed {
    std::string key;
    BackgroundProcess p;
  };
  std::vector<Keyed> keyed;
  for (const auto& e : snapshot) {
    if (e.pid == 0 || e.pid == own_pid) continue;
    BackgroundProcess p{e.name, e.pid, hard_excluded(e.name), std::nullopt};
    if (p.excluded) p.reason = std::string(kHardExcludedReason);
    keyed.push_back({unicode::lower(text::lossy_utf8(e.name)), std::move(p)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<BackgroundProcess> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.p));
  return out;
}

std::vector<BackgroundProcess> check_suppressible() {
  auto snapshot = process_snapshot();
  if (!snapshot) return {};
  std::erase_if(*snapshot, [](const ProcessEntry& e) {
    const auto stat = procfs::read_stat(e.pid);
    return stat && (stat->flags & procfs::kKernelThreadFlag) != 0;
  });
  return candidates(*snapshot, static_cast<std::uint32_t>(::getpid()));
}

nlohmann::ordered_json background_list_json(const std::vector<BackgroundProcess>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& p : list) {
    nlohmann::ordered_json o;
    o["pid"] = p.pid;
    o["name"] = p.name;
    o["excluded"] = p.excluded;
    o["reason"] = p.reason ? nlohmann::ordered_json(*p.reason) : nlohmann::ordered_json(nullptr);
    arr.push_back(std::move(o));
  }
  return arr;
}

CpuReading cpu_reading(std::optional<std::uint64_t> cpu_time, std::uint64_t now_unix_ms,
                       const std::optional<CpuSample>& previous) {
  CpuReading r;
  if (!cpu_time) return r;
  r.sample = CpuSample{*cpu_time, now_unix_ms};
  if (previous && now_unix_ms > previous->sampledAtUnixMs) {
    r.outcome = CpuOutcome::Measured;
    const std::uint64_t used = *cpu_time > previous->cpuTime ? *cpu_time - previous->cpuTime : 0;
    r.percent = static_cast<double>(used) / (static_cast<double>(now_unix_ms - previous->sampledAtUnixMs) * 100.0);
  } else {
    r.outcome = CpuOutcome::First;
  }
  return r;
}

CpuReading sample_cpu_percent(std::uint32_t pid, const std::optional<CpuSample>& previous) {
  const auto t = platform::process_control::process_cpu_time(pid);
  const std::uint64_t now = unix_ms_now();
  return cpu_reading(t ? std::optional<std::uint64_t>(*t) : std::nullopt, now, previous);
}

std::mutex& activity_mutex() {
  static std::mutex mu;
  return mu;
}
SuppressionActivity& activity_record() {
  static SuppressionActivity activity;
  return activity;
}

std::optional<CpuSample> store_cpu_sample(SuppressionActivity& activity, std::uint32_t pid, CpuSample sample) {
  std::optional<CpuSample> old;
  if (auto it = activity.cpuSamples.find(pid); it != activity.cpuSamples.end()) old = it->second;
  activity.cpuSamples[pid] = sample;
  return old;
}

Result<process::Handle> open_verified(std::uint32_t pid, std::uint64_t expected_creation) {
  const auto handle = VARO_TRY(process::open_for_update(pid));
  const auto creation = procfs::creation_filetime(pid);
  if (!creation) return fail(fmt::format("读取后台进程创建时间失败{}", process::win32_suffix(ESRCH)));
  if (*creation != expected_creation || handle.creation != expected_creation)
    return fail("目标进程身份已变化（PID 疑似复用），拒绝写入");
  return handle;
}

namespace {
enum class Listed { Yes, No, Unknown };
Listed listed(std::uint32_t pid, SnapshotFn take) {
  const auto snapshot = take();
  if (!snapshot) return Listed::Unknown;
  return std::any_of(snapshot->begin(), snapshot->end(), [&](const ProcessEntry& e) { return e.pid == pid; })
             ? Listed::Yes
             : Listed::No;
}
}  // namespace

Result<bool> restore_entry(const SuppressionEntry& entry) { return restore_entry(entry, process_snapshot); }

Result<bool> restore_entry(const SuppressionEntry& entry, SnapshotFn snapshot) {
  // Without a process list nothing can be said about the process: keep its entry for a later try.
  switch (listed(entry.pid, snapshot)) {
    case Listed::Unknown: return fail("无法读取进程列表，稍后重试恢复");
    case Listed::No: return true;
    case Listed::Yes: break;
  }
  const auto handle = open_verified(entry.pid, entry.creationTime);
  if (!handle) {
    if (handle.error().find("身份已变化") != std::string::npos) return true;
    return fail(fmt::format("身份校验失败：{}", handle.error()));
  }
  const auto current = process::read_priority_class(*handle);
  if (!current) return fail(fmt::format("读取优先级失败：{}", current.error()));
  if (*current == "16384") {
    VARO_TRY(process::write_priority_class(*handle, entry.originalPriority));
    const auto back = VARO_TRY(process::read_priority_class(*handle));
    if (back != entry.originalPriority)
      return fail(fmt::format("恢复写后读回不一致：期望 {}，实际 {}", entry.originalPriority, back));
  }
  if (entry.throttleManaged) {
    const auto state = process::read_power_throttling(*handle);
    if (!state) {
      switch (listed(entry.pid, snapshot)) {
        case Listed::Unknown: return fail("无法读取进程列表，稍后重试恢复");
        case Listed::No: return true;
        case Listed::Yes: break;
      }
      if (auto w = process::write_power_throttling(*handle, 1, 0); !w)
        return fail(fmt::format("读取后台进程的调度方式（SCHED_BATCH）失败（{}），直接写回也失败：{}", state.error(),
                                w.error()));
    } else if (*state == "on") {
      const auto masks = process::parse_power_throttling(entry.originalThrottle).value_or(process::ThrottleMasks{1, 0});
      VARO_TRY(process::write_power_throttling(*handle, masks.control, masks.state));
    }
  }
  return false;
}

}  // namespace varo::performance::auto_mode
