#include "performance/diagnostics.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/local_time.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "performance/elevated/tools.hpp"
#include "platform/power.hpp"
#include "platform/reg_tool.hpp"

namespace varo::performance::diagnostics {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

ProbeResult make(std::string id, std::string title, std::string status, std::string value, std::string evidence) {
  return {std::move(id), std::move(title), std::move(status), std::move(value), std::move(evidence)};
}

// A row kept in its place for a setting of the game's first platform that Linux has no
// counterpart of: it says so and reads nothing.
ProbeResult linux_has_none(std::string id, std::string title, std::string_view what) {
  return make(std::move(id), std::move(title), "info", fmt::format("Linux 上没有对应的{}，不做检查", what),
              "不读取任何值");
}

// A creation time in 100-ns units since 1601 as a local date and time.
std::string creation_text(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  if (filetime < kUnixEpoch) return "未知";
  const auto t = time_parts_at(static_cast<std::int64_t>((filetime - kUnixEpoch) / 10'000'000ull));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// ---- probes of system settings ------------------------------------------------------------------

ProbeResult varo_identity(const GameProcessIdentity& id) {
  const char* evidence = "/proc 精确名称 + /proc/<pid>/exe + 进程启动时间";
  if (!id.executablePath || !id.processId || !id.creationTime)
    return make("varo_identity", "Varo 进程身份", "unavailable", "未检测到可信 r5varo.exe 身份", evidence);
  return make(
      "varo_identity", "Varo 进程身份", id.running ? "ok" : "unavailable",
      fmt::format("PID {} · {} · 创建时间 {}", *id.processId, *id.executablePath, creation_text(*id.creationTime)),
      evidence);
}

ProbeResult logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  const char* evidence = "sched_getaffinity（本进程可用 CPU 集合）；不推断 P/E 核或 CCD";
  if (n > 0) return make("logical_processors", "当前处理器组可用逻辑处理器", "ok", std::to_string(n), evidence);
  return make("logical_processors", "当前处理器组可用逻辑处理器", "unavailable", "读取失败", evidence);
}

ProbeResult active_power_scheme() {
  const auto run = platform::power::run_powercfg({"/getactivescheme"});
  const std::string out = trim(text::decode_console_output(run.out));
  const char* evidence = "cpufreq 调速器对应的电源方案（只读）";
  if (run.exit_code == 0 && !out.empty()) return make("active_power_scheme", "当前活动电源方案", "ok", out, evidence);
  return make("active_power_scheme", "当前活动电源方案", "unavailable", "读取失败", evidence);
}

ProbeResult fault_tolerant_heap() {
  return linux_has_none("fault_tolerant_heap", "容错堆", "容错堆机制（程序反复崩溃后系统不会改换它的堆）");
}

ProbeResult mmcss_games_task() {
  return linux_has_none("mmcss_games_task", "多媒体调度（Games 任务）", "多媒体调度服务及其 Games 任务参数");
}

ProbeResult auto_maintenance_state() {
  const char* id = "auto_maintenance_state";
  const char* title = "系统自动维护状态";
  // The system's scheduled maintenance here is its timers.
  auto timers = elevation::tools::run("systemctl", {"list-timers", "--all", "--no-pager"}, std::chrono::seconds(12));
  const bool task_read = timers && timers->exit_code == 0;
  std::vector<std::string> taken;
  if (task_read) {
    for (auto l : lines_of(text::decode_console_output(timers->out))) {
      const std::string lower = text::ascii_lower(l);
      if (lower.find("maintenance") == std::string::npos && lower.find("维护") == std::string::npos &&
          lower.find("apt-daily") == std::string::npos)
        continue;
      std::string t = trim(l);
      if (t.empty()) continue;
      taken.push_back(std::move(t));
      if (taken.size() == 5) break;
    }
  }
  const std::string prefix =
      "维护类定时器可见（只读对照）。同类目测项支持对局中挂起自动维护，但暂停 systemd 定时器需要 root 权限，本工具未启用提权通道；相关定时器：";
  const char* evidence = "systemctl list-timers --all（只读）";
  if (!taken.empty()) return make(id, title, "info", prefix + fmt::format("{}", fmt::join(taken, " | ")), evidence);
  if (!task_read)
    return make(id, title, "unavailable", "无法判定：systemctl list-timers 未返回可用结果",
                "systemctl list-timers 失败（没有 systemd，或命令不可用）");
  return make(id, title, "info", "未检测到维护类定时器（systemd 定时器中没有维护项）；仅作只读对照",
              "systemctl list-timers 执行成功但未命中维护项");
}

ProbeResult usb3_power_subscheme() {
  const char* id = "usb3_power_subscheme";
  const char* title = "USB 电源管理子组（只读）";
  if (!platform::power::usb_autosuspend())
    return make(id, title, "unavailable", "查询失败（读不到 USB 自动挂起设置，可能权限受限或内核未启用 USB 自动挂起）",
                "usbcore autosuspend 读取失败；本工具未开放写入");
  return make(id, title, "info", "USB 电源管理子组探测：当前方案存在 USB 电源管理子项（本工具未开放写入）",
              "/sys/module/usbcore/parameters/autosuspend（USB 子组，只读）");
}

// ---- storage, memory, processes, route ------------------------------------------------------------

fs::path sysfs(std::string_view below) {
  fs::path root = "/sys";
#ifdef VARO_TEST_BUILD
  if (const char* env = std::getenv("VARO_TEST_SYSFS_ROOT"); env && *env) root = env;
#endif
  return root / below;
}

ProbeResult direct_storage_passthrough() {
  const char* evidence = "sysfs nvme 驱动绑定 + nvidia 模块版本（只读）；不修改任何值";
  std::error_code ec;
  bool nvme = false;
  for (const auto& e : fs::directory_iterator(sysfs("bus/pci/drivers/nvme"), ec))
    if (e.path().filename().string().find(':') != std::string::npos) nvme = true;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> version;
  if (auto text = io::read_file(sysfs("module/nvidia/version").c_str())) {
    const std::string v = trim(*text);
    const auto dot = v.find('.');
    auto major = parse_decimal(std::string_view(v).substr(0, dot));
    auto rest = dot == std::string::npos ? std::string_view() : std::string_view(v).substr(dot + 1);
    auto minor = parse_decimal(rest.substr(0, rest.find('.')));
    if (major && minor && *major > 0) version = std::pair{*major, *minor};
  }
  // Under Proton the game's DirectStorage runs on Vulkan through vkd3d-proton, whose version and
  // the driver decide what it can do: the row tells the facts it can see and judges nothing.
  const std::string nvme_text = nvme ? "标准 NVMe 驱动已绑定" : "未检测到标准 NVMe 驱动绑定";
  const std::string gpu_text = version ? fmt::format("NVIDIA 驱动 v{}.{:02}", version->first, version->second)
                                       : std::string("未检测到 NVIDIA 驱动");
  return make(
      "direct_storage_passthrough", "DirectStorage 条件（Proton）", "info",
      fmt::format(
          "不作判定：Proton 下游戏的 DirectStorage 经 vkd3d-proton 在 Vulkan 上运行，能否 GPU 解压由其版本与显卡驱动决定；本机{}，{}",
          nvme_text, gpu_text),
      evidence);
}

ProbeResult memory_channel_layout() {
  auto run = elevation::tools::run("dmidecode", {"-t", "17"}, std::chrono::seconds(12));
  if (!run || run->exit_code != 0 || run->out.empty()) return memory_layout(std::nullopt, 0);
  std::size_t dropped = 0;
  auto modules = parse_memory_devices(text::decode_console_output(run->out), dropped);
  return memory_layout(std::move(modules), dropped);
}

ProbeResult overlay_process_scan() {
  std::vector<std::string> names;
  for (int pid : ::varo::process::all_pids())
    if (auto name = ::varo::process::image_name(pid)) names.push_back(text::ascii_lower(*name));
  if (names.empty()) return overlay_scan(std::nullopt);
  return overlay_scan(names);
}

constexpr std::string_view kTunnelMarkers[] = {
    "hyper-v",      "virtual",      "vethernet", "wsl",       "tap-",      "tap adapter", "loopback", "bluetooth",
    "wan miniport", "kernel debug", "wintun",    "tailscale", "wireguard", "openvpn",     "zerotier", "tunnel"};

ProbeResult route_default_gateway() {
  const char* id = "route_default_gateway";
  const char* title = "有线/无线默认路由检测";
  auto table = io::read_file("/proc/net/route");
  std::string error;
  std::vector<std::pair<std::string, std::uint32_t>> routes;
  if (!table) error = "读取 /proc/net/route 失败";
  else if ((routes = default_routes(*table)).empty()) error = "未找到默认路由条目";
  if (!error.empty())
    return make(id, title, "unavailable", "无法读取路由表：" + error, "/proc/net/route + /sys/class/net（只读）");
  // Interfaces carry no metric of their own here: the route's metric decides, first on a tie.
  const auto chosen =
      *std::min_element(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  auto type_of = [](const std::string& name) -> int {
    std::error_code ec;
    if (fs::exists(sysfs("class/net") / name / "wireless", ec)) return 71;
    auto t = io::read_file((sysfs("class/net") / name / "type").c_str());
    return t && trim(*t) == "1" ? 6 : (t ? 0 : 0);
  };
  bool wired = false;
  for (const auto& name : platform::power::net_interfaces()) {
    if (!platform::power::is_up_physical_wired(name)) continue;
    const std::string lower = text::ascii_lower(name);
    if (std::none_of(std::begin(kTunnelMarkers), std::end(kTunnelMarkers),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; }))
      wired = true;
  }
  const std::string& d = chosen.first;
  const int type = type_of(d);
  const char* evidence = "/proc/net/route + /sys/class/net（只读）；不存在于任何计划，仅提示";
  if (type == 71 && wired)
    return make(
        id, title, "warning",
        "默认路由走无线「" + d +
            "」，但有线网关在线检测可用——存在跃点异常；改接口 metric 需管理员权限，本工具未启用提权通道（仅提示不修复）",
        evidence);
  if (type == 71) return make(id, title, "ok", "默认路由走无线「" + d + "」，未发现在线有线网关", evidence);
  if (wired) return make(id, title, "ok", "默认路由走有线「" + d + "」，有线网关在线检测：正常", evidence);
  return make(id, title, "ok", fmt::format("默认路由接口「{}」（类型 {}），未发现有线网关", d, type), evidence);
}

struct Overlay {
  std::string_view exe, label;
};
constexpr Overlay kOverlays[] = {
    {"discord.exe", "Discord 覆盖层"},
    {"rtss.exe", "RTSS（RivaTuner/Afterburner 覆盖层）"},
    {"msiafterburner.exe", "MSI Afterburner"},
    {"steam.exe", "Steam 覆盖层"},
    {"steamwebhelper.exe", "Steam Web 小助手/覆盖层组件"},
    {"eadesktop.exe", "EA app 覆盖层"},
    {"geforceexperience.exe", "GeForce Experience 覆盖层"},
    {"nvspcap64.exe", "NVIDIA Share/覆盖层组件"},
    {"nvidia share.exe", "NVIDIA Share"},
    {"overwolf.exe", "Overwolf 覆盖层"},
    {"medal.exe", "Medal 录屏覆盖层"},
    {"obs64.exe", "OBS Studio 录屏"},
    {"gamebar.exe", "Xbox Game Bar 覆盖层"},
    {"gamingappfws.exe", "Xbox Game Bar 服务组件"},
};
constexpr Overlay kResidents[] = {
    {"easyanticheat.exe", "EAC 反作弊（游戏必要组件）"},
    {"easyanticheat_eos.exe", "EAC EOS 反作弊（游戏必要组件）"},
    {"nvcontainer.exe", "NVIDIA 容器（驱动常驻服务）"},
    {"nvidiawebhelper.exe", "NVIDIA Web Helper（驱动常驻服务）"},
};

}  // namespace

nlohmann::ordered_json probe_json(const ProbeResult& r) {
  nlohmann::ordered_json o;
  o["id"] = r.id;
  o["title"] = r.title;
  o["status"] = r.status;
  o["value"] = r.value;
  o["evidence"] = r.evidence;
  return o;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  auto with = [](std::uint64_t n, std::uint64_t unit, const char* name) {
    std::string frac = fmt::format("{:0{}}", n % unit, fmt::formatted_size("{}", unit) - 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", n / unit, name) : fmt::format("{}.{}{}", n / unit, frac, name);
  };
  if (ns >= 1'000'000'000) return with(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

ProbeResult timed_probe(std::size_t index, const std::function<ProbeResult()>& probe) {
  const char* env = std::getenv("VARO_PROBE_TIMING");
  if (!env || !text::is_valid_utf8(env)) return probe();
  const auto start = std::chrono::steady_clock::now();
  ProbeResult r = probe();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string line = fmt::format("[probe-timing] #{} {} 耗时 {}\n", index, r.id, duration_text(took));
  std::fwrite(line.data(), 1, line.size(), stderr);
  return r;
}

std::vector<ProbeResult> run_probes(const GameProcessIdentity& identity) {
  const std::vector<std::function<ProbeResult()>> probes = {
      [&identity] { return varo_identity(identity); },
      logical_processors,
      active_power_scheme,
      [] {
        return linux_has_none("hags_config", "硬件加速 GPU 计划", "硬件加速 GPU 计划开关（GPU 调度由显卡驱动决定）");
      },
      [] { return linux_has_none("mpo_override", "多平面叠加覆盖项", "多平面叠加（MPO）覆盖项"); },
      [] {
        return linux_has_none("scheduler_quantum", "前台时间片配置", "前台时间片设置（调度器不按前台窗口分配时间片）");
      },
      [] {
        return make("graphics_restart_semantics", "图形设置生效语义", "info",
                    "显卡相关的启动参数与环境变量（如 Steam 启动选项）在下次启动游戏时才生效",
                    "Steam 启动选项与 Proton 环境变量只在游戏启动时读取；不宣称当前对局即时生效");
      },
      direct_storage_passthrough,
      memory_channel_layout,
      fault_tolerant_heap,
      mmcss_games_task,
      overlay_process_scan,
      route_default_gateway,
      auto_maintenance_state,
      usb3_power_subscheme,
  };
  std::vector<std::future<ProbeResult>> running;
  running.reserve(probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i)
    running.push_back(std::async(std::launch::async, [i, &probes] { return timed_probe(i, probes[i]); }));
  std::vector<ProbeResult> out;
  for (auto& f : running) {
    try {
      out.push_back(f.get());
    } catch (...) {
      out.push_back(make("probe_panicked", "未知", "unavailable", "", "体检探针线程异常终止"));
    }
  }
  return out;
}

std::optional<std::string> reg_query(const std::string& key) {
  const auto run = platform::reg_tool::run({"query", key});
  if (run.exit_code != 0) return std::nullopt;
  return text::decode_console_output(run.out);
}

std::optional<std::string> reg_value_line(const std::string& key, const std::string& name) {
  auto text = reg_query(key);
  if (!text) return std::nullopt;
  for (auto l : lines_of(*text)) {
    const std::string t = trim(l);
    if (!t.starts_with(name)) continue;
    if (text::trim_unicode(std::string_view(t).substr(name.size())).starts_with("REG_")) return t;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_reg_hex(std::string_view line) {
  const auto words = text::split_unicode_ws(line);
  if (words.empty()) return std::nullopt;
  std::string_view w = words.back();
  while (w.starts_with("0x")) w.remove_prefix(2);
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 16);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<std::string> parse_reg_sz(std::string_view line) {
  const std::string t = trim(line);
  const auto at = t.find("REG_SZ");
  if (at == std::string::npos) return std::nullopt;
  std::string data = trim(std::string_view(t).substr(at + 6));
  if (data.empty()) return std::nullopt;
  return data;
}

ProbeResult reg_query_dword(std::string id, std::string title, const std::string& key, const std::string& name,
                            std::string evidence) {
  const auto run = platform::reg_tool::run({"query", key, "/v", name, "/reg:64"});
  const std::string err = text::decode_console_output(run.err);
  const bool not_found = err.find("unable to find") != std::string::npos || err.find("找不到") != std::string::npos ||
                         err.find("无法找到") != std::string::npos;
  ProbeResult r{std::move(id), std::move(title), "", "", std::move(evidence)};
  if (run.exit_code != 0) {
    r.status = not_found ? "ok" : "unavailable";
    r.value = not_found ? "未配置（本程序的注册表存储中无该值）" : "读取失败（本程序的注册表存储拒绝了这次读取）";
    return r;
  }
  for (auto l : lines_of(text::decode_console_output(run.out))) {
    const std::string_view start = text::trim_unicode(l);
    if (start.starts_with(name) && l.find("REG_DWORD") != std::string_view::npos) {
      r.status = "ok";
      r.value = trim(l);
      return r;
    }
  }
  r.status = not_found ? "ok" : "unavailable";
  r.value =
      not_found ? "未配置（本程序的注册表存储中无该值）" : "读取失败（值缺失或类型非 REG_DWORD，无法按 DWORD 读取）";
  return r;
}

std::vector<MemoryModule> parse_memory_devices(std::string_view text_in, std::size_t& dropped) {
  std::vector<MemoryModule> out;
  dropped = 0;
  struct Raw {
    std::optional<std::string> locator, bank, size, speed;
  };
  std::vector<Raw> devices;
  bool in_device = false;
  for (auto l : lines_of(text_in)) {
    const std::string t = trim(l);
    if (t == "Memory Device") {
      devices.emplace_back();
      in_device = true;
      continue;
    }
    if (t.starts_with("Handle ")) in_device = false;
    if (!in_device) continue;
    const auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = t.substr(0, colon), value = trim(std::string_view(t).substr(colon + 1));
    if (key == "Locator") devices.back().locator = value;
    else if (key == "Bank Locator") devices.back().bank = value;
    else if (key == "Size") devices.back().size = value;
    else if (key == "Speed") devices.back().speed = value;
  }
  for (const auto& d : devices) {
    if (d.size && (d.size->starts_with("No Module") || d.size->starts_with("Not Installed"))) continue;  // empty slot
    std::optional<std::uint64_t> capacity, speed;
    if (d.size) {
      const auto words = text::split_unicode_ws(*d.size);
      if (words.size() == 2) {
        auto n = parse_decimal(words[0]);
        const std::uint64_t unit = words[1] == "TB"                       ? 1ull << 40
                                   : words[1] == "GB"                     ? 1ull << 30
                                   : words[1] == "MB"                     ? 1ull << 20
                                   : words[1] == "kB" || words[1] == "KB" ? 1ull << 10
                                                                          : 0;
        if (n && unit) capacity = *n * unit;
      }
    }
    if (d.speed) {
      const auto words = text::split_unicode_ws(*d.speed);
      if (!words.empty()) speed = parse_decimal(words[0]);
    }
    if (!d.locator || !d.bank || !capacity || !speed) {
      ++dropped;
      continue;
    }
    out.push_back({*d.locator, *d.bank, *capacity, *speed});
  }
  return out;
}

std::string channel_key(const MemoryModule& m) {
  auto alnum_after = [](std::string_view s, std::string_view word, bool digits_only) -> std::optional<std::string> {
    const auto at = s.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : s.substr(at + word.size())) {
      if (digits_only ? !std::isdigit(static_cast<unsigned char>(c)) : !std::isalnum(static_cast<unsigned char>(c)))
        break;
      out += c;
    }
    return out;
  };
  for (std::string_view s : {std::string_view(m.locator), std::string_view(m.bank)}) {
    auto ctr = alnum_after(s, "Controller", true);
    auto ch = alnum_after(s, "Channel", false);
    if ((ctr && !ctr->empty()) || (ch && !ch->empty())) return "Ctr" + ctr.value_or("") + "/Ch" + ch.value_or("");
    auto short_ch = alnum_after(s, "Ch", false);
    if (short_ch && !short_ch->empty()) return "Ch" + *short_ch;
  }
  return m.locator + "|" + m.bank;
}

ProbeResult memory_layout(const std::optional<std::vector<MemoryModule>>& modules, std::size_t dropped) {
  const char* id = "memory_channel_layout";
  const char* title = "内存通道布局";
  if (!modules || modules->empty())
    return make(id, title, "unavailable", "未知：未读取到物理内存条信息（dmidecode 无输出，读取 DMI 表需要 root 权限）",
                "dmidecode -t 17（Locator/Bank Locator/Size/Speed）");
  const auto& ms = *modules;
  const std::size_t n = ms.size();
  const bool channel_info = std::any_of(ms.begin(), ms.end(), [](const MemoryModule& m) {
    for (const std::string* s : {&m.locator, &m.bank})
      if (s->find("Controller") != std::string::npos || s->find("Channel") != std::string::npos ||
          s->find("Ch") != std::string::npos)
        return true;
    return false;
  });
  std::set<std::string> keys;
  for (const auto& m : ms) keys.insert(channel_key(m));
  const bool symmetric = std::all_of(ms.begin(), ms.end(), [&](const MemoryModule& m) {
    return m.capacity == ms[0].capacity && m.speed == ms[0].speed;
  });
  std::string value;
  if (!channel_info)
    value =
        fmt::format("无法判定通道数：读到 {} 根内存条，但 DeviceLocator/BankLabel 未提供通道标识（不根据数量推断）", n);
  else if (keys.size() == 1) value = n == 1 ? "单通道" : fmt::format("单通道（{} 根同通道，可能存在非对称/失配）", n);
  else if (symmetric)
    value = fmt::format("双通道/多通道（{} 根 × {} GB @ {} MHz，对称）", n, ms[0].capacity >> 30, ms[0].speed);
  else {
    std::vector<std::string> parts;
    for (const auto& m : ms) parts.push_back(fmt::format("{}GB@{}MHz", m.capacity >> 30, m.speed));
    value = fmt::format("非对称混合（{}）：不同通道容量/速度不一致会损失带宽，按最低配置运行", fmt::join(parts, " + "));
  }
  if (dropped > 0)
    value += fmt::format("；另有 {} 条内存设备的读数字段缺失已剔除，实际内存条数可能多于 {} 根", dropped, n);
  return make(id, title, channel_info && dropped == 0 ? "ok" : "info", value,
              "dmidecode -t 17（SMBIOS 内存设备）按 Locator 通道标识分组");
}

ProbeResult overlay_scan(const std::optional<std::vector<std::string>>& names) {
  const char* id = "overlay_process_scan";
  const char* title = "覆盖层/工具进程扫描";
  if (!names || names->empty()) return make(id, title, "unavailable", "未知：无法枚举进程", "/proc 进程快照（只读）");
  // Programs here keep their names without ".exe"; a Windows program under Wine keeps it.
  auto running = [&](std::string_view exe) {
    const std::string_view bare = exe.substr(0, exe.size() - 4);
    return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return n == exe || n == bare; });
  };
  std::vector<std::string_view> overlays, residents;
  for (const auto& o : kOverlays)
    if (running(o.exe)) overlays.push_back(o.label);
  for (const auto& o : kResidents)
    if (running(o.exe)) residents.push_back(o.label);
  std::string value = overlays.empty()
                          ? fmt::format("未检测到常见覆盖层/工具进程（对照 {} 个候选）", std::size(kOverlays))
                          : fmt::format("检测到 {} 个覆盖层/工具进程：{}", overlays.size(), fmt::join(overlays, "、"));
  if (!residents.empty()) value += fmt::format("；白名单常驻（正常）：{}", fmt::join(residents, "、"));
  return make(id, title, "info", value, "/proc 进程快照对照常量表（14 覆盖层候选 + 4 白名单），表可维护");
}

std::vector<std::pair<std::string, std::uint32_t>> default_routes(std::string_view table) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  bool header = true;
  for (auto l : lines_of(table)) {
    if (header) {
      header = false;
      continue;
    }
    const auto w = text::split_unicode_ws(l);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask …
    if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
    auto metric = parse_decimal(w[6]);
    if (!metric || *metric > UINT32_MAX) continue;
    out.emplace_back(std::string(w[0]), static_cast<std::uint32_t>(*metric));
  }
  return out;
}

}  // namespace varo::performance::diagnostics
