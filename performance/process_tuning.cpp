#include "performance/process_tuning.hpp"

#include "performance/background.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "performance/adapter_text.hpp"

namespace varo::performance::process {

namespace pc = platform::process_control;

std::string raise_refused_text(std::uint32_t pid) {
  return fmt::format(
      "无法提升进程 {} 的优先级：Linux 上提高优先级需要 CAP_SYS_NICE 能力，或允许该优先级的 RLIMIT_NICE 限额，"
      "以普通用户运行时二者默认都没有（可为本程序授予 cap_sys_nice，或在 /etc/security/limits.conf 为该用户设置 nice 限额）",
      pid);
}

namespace {

bool game_capability(Capability c) {
  switch (c) {
    case Capability::VaroProcessPriority:
    case Capability::VaroCpuAffinity:
    case Capability::VaroIoPriority:
    case Capability::VaroPagePriority:
    case Capability::VaroPowerThrottling:
    case Capability::VaroGpuPriority: return true;
    default: return false;
  }
}

std::string hex_upper(std::uint32_t v) { return fmt::format("{:X}", v); }

}  // namespace

std::string win32_suffix(int code) {
  return code == 0 ? std::string() : fmt::format("（errno {}：{}）", code, text::errno_text(code));
}

// ---- Identity -------------------------------------------------------------------------------------

Result<PathAndCreation> image_path_and_creation(const Handle& handle) {
  const auto exe = procfs::exe_path(handle.pid);
  if (!exe) return fail("无法读取进程可执行文件路径");
  std::string path = *exe;
  if (!is_game_name(procfs::path_basename(path))) {
    // A game under Wine or Proton: the loader is the image, the game's own path its first argument.
    if (auto argv0 = procfs::wine_argv0(handle.pid)) {
      if (auto unix_path = procfs::wine_unix_path(*argv0)) {
        char resolved[PATH_MAX];
        if (!::realpath(unix_path->c_str(), resolved)) return fail("无法规范化进程可执行文件路径");
        path = resolved;
      } else {
        path = *argv0;
      }
    }
  }
  if (!text::is_valid_utf8(path)) return fail("进程路径编码无效");
  const auto creation = procfs::creation_filetime(handle.pid);
  if (!creation) return fail("无法读取进程创建时间");
  return PathAndCreation{std::move(path), *creation};
}

Result<PathAndCreation> varo_executable_path(std::uint32_t pid) {
  const auto handle = pc::open(pid, false);
  if (!handle) return fail("无法读取 Varo 进程身份");
  auto id = VARO_TRY(image_path_and_creation(*handle));
  const std::string_view name = procfs::path_basename(id.path);
  if (name.empty() || !text::is_valid_utf8(name)) return fail("Varo 文件名无效");
  if (!is_game_name(name)) return fail("目标进程不是 Varo 可执行文件");
  return id;
}

bool same_identity(std::string_view path_a, std::uint64_t creation_a, std::string_view path_b,
                   std::uint64_t creation_b) {
  return creation_a == creation_b && path_a.size() == path_b.size() && text::iequals_ascii(path_a, path_b);
}

Status verify_identity(std::uint32_t pid, std::string_view expected_path, std::uint64_t expected_creation) {
  const auto live = VARO_TRY(varo_executable_path(pid));
  if (!same_identity(live.path, live.creation, expected_path, expected_creation))
    return fail("Varo 进程身份已变化，拒绝继续访问该 PID");
  return {};
}

bool change_restorable(Capability capability, std::string_view target, const RecordedIdentity& recorded) {
  if (!game_capability(capability)) return true;
  if (!target.starts_with("process:")) return true;
  std::string_view rest = target.substr(8);
  const auto pid = detail::parse_u32_plus(rest.substr(0, rest.find(':')));
  if (!pid || *pid == 0) return true;  // the restore step reports what is wrong with it
  if (!recorded.pid || *recorded.pid != *pid) return false;
  const auto live = varo_executable_path(*pid);
  if (!live) return false;
  return recorded.creation && same_identity(recorded.path.value_or(""), *recorded.creation, live->path, live->creation);
}

// ---- Game process settings ------------------------------------------------------------------------

Result<Handle> open_game_for_qos(const std::optional<TrustedIdentity>& trusted, std::uint32_t pid) {
  if (!trusted) return fail("缺少可信 Varo 进程身份，拒绝访问进程 QoS");
  if (pid != trusted->pid) return fail("进程 QoS PID 与预览身份不一致");
  const auto handle = pc::open(pid, true);
  if (!handle) return fail(fmt::format("无法打开 Varo 进程 {} 调整 QoS{}", pid, win32_suffix(handle.error())));
  const auto live = VARO_TRY(image_path_and_creation(*handle));
  if (!same_identity(live.path, live.creation, trusted->path, trusted->creation) || live.creation != handle->creation)
    return fail("Varo 进程身份已变化，拒绝继续访问该 PID");
  return *handle;
}

// NTSTATUS of the refusals, as the texts show them.
namespace {
std::uint32_t nt_status(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return 0xC0000022;  // access denied
    case ESRCH: return 0xC000010A;   // process is terminating
    case EINVAL: return 0xC000000D;  // invalid parameter
    default: return 0xC0000001;      // unsuccessful
  }
}
}  // namespace

Result<std::string> query_qos(const Handle& handle, int info_class) {
  pc::SysResult<int> v = std::unexpected(EINVAL);
  if (info_class == kIoPriorityClass) v = pc::io_priority(handle);
  if (info_class == kPagePriorityClass) v = pc::page_priority(handle);
  if (!v) return fail(fmt::format("读取进程 QoS 失败：0x{}", hex_upper(nt_status(v.error()))));
  return std::to_string(*v);
}

Status set_qos(const Handle& handle, int info_class, std::int32_t value) {
  pc::SysResult<void> r = std::unexpected(EINVAL);
  if (info_class == kIoPriorityClass) r = pc::set_io_priority(handle, value);
  if (info_class == kPagePriorityClass) r = pc::set_page_priority(handle, value);
  if (!r) return fail(fmt::format("设置进程 QoS 失败：0x{}", hex_upper(nt_status(r.error()))));
  return {};
}

Status set_game_power_throttling(const Handle& handle, std::uint32_t control, std::uint32_t state) {
  if (!pc::set_power_throttling(handle, {control, state})) return fail("设置进程电源节流失败");
  return {};
}

Result<std::pair<std::uint32_t, std::uint32_t>> read_game_power_throttling(const Handle& handle) {
  const auto t = pc::power_throttling(handle);
  if (!t) return fail(fmt::format("读取进程电源节流失败{}", win32_suffix(t.error())));
  return std::pair{t->control, t->state};
}

Status set_gpu_priority(const Handle& handle, std::int32_t value) {
  if (auto r = pc::set_gpu_priority_class(handle, value); !r)
    return fail(fmt::format("设置 GPU 调度优先级失败：0x{}", hex_upper(nt_status(r.error()))));
  return {};
}

Result<std::int32_t> read_gpu_priority(const Handle& handle) {
  const auto v = pc::gpu_priority_class(handle);
  if (!v) return fail(fmt::format("读取 GPU 调度优先级失败：0x{}", hex_upper(nt_status(v.error()))));
  return *v;
}

namespace {
struct ClassName {
  std::string_view name;
  std::uint32_t value;
};
constexpr ClassName kClasses[] = {{"idle", pc::kIdle},     {"below_normal", pc::kBelowNormal},
                                  {"normal", pc::kNormal}, {"above_normal", pc::kAboveNormal},
                                  {"high", pc::kHigh},     {"realtime", pc::kRealtime}};
}  // namespace

std::optional<std::uint32_t> priority_class_value(std::string_view name) {
  for (const auto& c : kClasses)
    if (c.name == name) return c.value;
  return std::nullopt;
}

std::optional<std::string_view> priority_class_name(std::uint32_t value) {
  for (const auto& c : kClasses)
    if (c.value == value) return c.name;
  return std::nullopt;
}

Status set_priority_class(std::uint32_t pid, std::string_view name) {
  const auto value = priority_class_value(name);
  if (!value) return fail("进程优先级值不在白名单中");
  const auto handle = pc::open(pid, true);
  if (!handle) return fail(fmt::format("无法打开进程 {} 进行优先级调整{}", pid, win32_suffix(handle.error())));
  if (auto r = pc::set_priority_class(*handle, *value); !r)
    return fail(fmt::format("设置进程 {} 优先级失败{}", pid, win32_suffix(r.error())));
  return {};
}

Result<std::string> read_priority_class_name(std::uint32_t pid) {
  const auto handle = pc::open(pid, false);
  if (!handle) return fail(fmt::format("无法读取进程 {} 优先级{}", pid, win32_suffix(handle.error())));
  const auto value = pc::priority_class(*handle);
  if (!value) return fail(fmt::format("读取进程 {} 优先级失败{}", pid, win32_suffix(value.error())));
  return std::string(*priority_class_name(*value));
}

Result<std::uint64_t> available_cpu_mask(std::uint32_t pid) {
  const auto handle = pc::open(pid, false);
  if (!handle) return fail(fmt::format("无法读取进程 {} 可用 CPU{}", pid, win32_suffix(handle.error())));
  const auto game = pc::affinity(*handle);
  const auto self = pc::open(static_cast<std::uint32_t>(::getpid()), false);
  const auto own = self ? pc::affinity(*self) : pc::SysResult<std::uint64_t>(std::unexpected(self.error()));
  if (!game || !own) return fail(fmt::format("读取进程 {} 可用 CPU 失败", pid));
  const std::uint64_t mask = pc::system_cpu_mask() & (*own | *game);
  if (mask == 0) return fail(fmt::format("读取进程 {} 可用 CPU 失败", pid));
  return mask;
}

Result<std::uint64_t> read_affinity_mask(std::uint32_t pid) {
  const auto handle = pc::open(pid, false);
  if (!handle) return fail(fmt::format("无法读取进程 {} 可用 CPU{}", pid, win32_suffix(handle.error())));
  const auto mask = pc::affinity(*handle);
  if (!mask) return fail(fmt::format("读取进程 {} CPU 亲和性失败{}", pid, win32_suffix(mask.error())));
  return *mask;
}

Status set_affinity_mask(std::uint32_t pid, std::uint64_t mask) {
  const auto handle = pc::open(pid, true);
  if (!handle) return fail(fmt::format("无法打开进程 {} 调整 CPU 亲和性{}", pid, win32_suffix(handle.error())));
  if ((mask & ~pc::system_cpu_mask()) != 0 || mask == 0) return fail("CPU 亲和性掩码超出当前处理器组");
  if (auto r = pc::set_affinity(*handle, mask); !r)
    return fail(fmt::format("设置进程 {} CPU 亲和性失败{}", pid, win32_suffix(r.error())));
  return {};
}

// ---- Background processes ---------------------------------------------------------------------

Result<Handle> open_for_update(std::uint32_t pid) {
  const auto handle = pc::open(pid, true);
  if (!handle) return fail(fmt::format("无法打开后台进程 {}{}", pid, win32_suffix(handle.error())));
  return *handle;
}

Result<std::string> read_priority_class(const Handle& handle) {
  const auto value = pc::priority_class(handle);
  if (!value) return fail("读取后台进程优先级失败");
  return std::to_string(*value);
}

Status write_priority_class(const Handle& handle, std::string_view text) {
  const auto value = detail::parse_u32_plus(text);
  if (!value) return fail("后台节流优先级值无效");
  if (!pc::set_priority_class(handle, *value)) return fail("设置后台进程优先级失败");
  return {};
}

Result<std::string> read_power_throttling(const Handle& handle) {
  const auto t = pc::power_throttling(handle);
  if (!t) return fail(fmt::format("读取后台进程电源节流状态失败{}", win32_suffix(t.error())));
  return render_power_throttling({t->control, t->state});
}

Status write_power_throttling(const Handle& handle, std::uint32_t control, std::uint32_t state) {
  if (auto r = pc::set_power_throttling(handle, {control, state}); !r)
    return fail(fmt::format("设置后台进程电源节流失败{}", win32_suffix(r.error())));
  return {};
}

Status set_background_throttling(std::uint32_t pid, std::string_view text) {
  const auto masks = VARO_TRY(parse_power_throttling(text));
  const auto handle = VARO_TRY(open_for_update(pid));
  return write_power_throttling(handle, masks.control, masks.state);
}

Status set_background_priority(std::uint32_t pid, std::string_view text) {
  const auto handle = VARO_TRY(open_for_update(pid));
  return write_priority_class(handle, text);
}

// ---- Frame threads ------------------------------------------------------------------------------

Result<ThreadTimesSample> sample_thread_times(std::uint32_t pid) {
  // Like a system-wide thread snapshot: it fails only when threads cannot be listed at all; a
  // process that has gone simply has none.
  if (procfs::thread_ids(static_cast<std::uint64_t>(::getpid())).empty())
    return fail(fmt::format("枚举系统线程失败{}", win32_suffix(EIO)));
  ThreadTimesSample out;
  for (std::uint32_t tid : pc::threads(pid))
    if (auto t = pc::thread_times(pid, tid)) out[tid] = Times{t->kernel, t->user};
  return out;
}

ThreadShares thread_shares(const ThreadTimesSample& first, const ThreadTimesSample& second, std::uint64_t window_ms) {
  window_ms = std::max<std::uint64_t>(window_ms, 1);
  ThreadShares out;
  for (const auto& [tid, a] : first) {
    auto b = second.find(tid);
    if (b == second.end()) continue;
    const std::uint64_t busy = (b->second.kernel > a.kernel ? b->second.kernel - a.kernel : 0) +
                               (b->second.user > a.user ? b->second.user - a.user : 0);
    out.emplace_back(static_cast<double>(busy) / (static_cast<double>(window_ms) * 100.0), tid);
  }
  return out;
}

Result<ThreadShares> sample_thread_cpu(std::uint32_t pid) {
  const auto first = VARO_TRY(sample_thread_times(pid));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = VARO_TRY(sample_thread_times(pid));
  const auto t1 = std::chrono::steady_clock::now();
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
  auto shares = thread_shares(first, second, static_cast<std::uint64_t>(std::max<std::int64_t>(window, 1)));
  if (shares.empty()) return fail("无法采样 Varo 线程时间（进程可能已退出）");
  return shares;
}

int frame_thread_count(std::string_view executable) {
  return text::iequals_ascii(procfs::path_basename(executable), "r5varo_dx12.exe") ? 3 : 1;
}

Result<std::vector<std::uint32_t>> pick_frame_threads(const ThreadShares& shares, int count) {
  ThreadShares kept;
  for (const auto& s : shares)
    if (!std::isnan(s.first) && s.first >= kFrameThreadThreshold) kept.push_back(s);
  if (kept.empty())
    return fail(fmt::format("采样窗口内没有线程 CPU 占用达到 {}%，未能确认 Varo 帧线程（负载可能尚未稳定）",
                            static_cast<int>(kFrameThreadThreshold)));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < kept.size() && i < static_cast<std::size_t>(std::max(count, 0)); ++i)
    out.push_back(kept[i].second);
  return out;
}

Result<std::vector<std::uint32_t>> find_writable_frame_threads(std::uint32_t pid, std::string_view executable) {
  const auto shares = VARO_TRY(sample_thread_cpu(pid));
  const auto chosen = VARO_TRY(pick_frame_threads(shares, frame_thread_count(executable)));
  const bool any =
      std::any_of(chosen.begin(), chosen.end(), [](std::uint32_t tid) { return pc::thread_writable(tid).has_value(); });
  if (!any) return fail("无权调整 Varo 帧线程的优先级：游戏不属于当前用户，Linux 只允许调整自己的进程，本局跳过");
  // Owning the threads is not enough: the boost raises them above the game's planned class, which
  // needs CAP_SYS_NICE or a RLIMIT_NICE that reaches that far.
  const auto high = pc::class_nice(pc::kHigh);
  if (high && !pc::nice_permitted(pc::nice_of_level(*high, kThreadPriorityAboveNormal)))
    return fail(fmt::format("{}，本局跳过帧线程提升", raise_refused_text(pid)));
  return chosen;
}

Result<std::int32_t> read_thread_priority(std::uint32_t tid) {
  const auto pid = procfs::thread_group(tid);
  if (!pid) return fail(fmt::format("无法打开帧线程 {}{}", tid, win32_suffix(ESRCH)));
  const auto level = pc::thread_priority(*pid, tid);
  if (!level) return fail(fmt::format("读取帧线程 {} 优先级失败", tid));
  return *level;
}

Status set_thread_priority_checked(std::uint32_t tid, std::int32_t priority) {
  const auto pid = procfs::thread_group(tid);
  if (!pid) return fail(fmt::format("无法打开帧线程 {} 调整优先级{}", tid, win32_suffix(ESRCH)));
  if (auto r = pc::set_thread_priority(*pid, tid, priority); !r)
    return fail(fmt::format("设置帧线程 {} 优先级失败{}", tid, win32_suffix(r.error())));
  const auto back = pc::thread_priority(*pid, tid);
  const std::int32_t read = back ? *back : kThreadPriorityErrorReturn;
  if (read != priority)
    return fail(fmt::format("帧线程 {} 优先级写入后回读不一致：期望 {}，实际 {}", tid, priority, read));
  return {};
}

std::string format_thread_priorities(const std::vector<std::pair<std::uint32_t, std::int32_t>>& pairs) {
  std::string out;
  for (const auto& [tid, prio] : pairs) {
    if (!out.empty()) out += ';';
    out += fmt::format("{}:{}", tid, prio);
  }
  return out;
}

}  // namespace varo::performance::process

namespace varo::performance {

nlohmann::ordered_json identity_json(const GameProcessIdentity& id) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json o;
  o["running"] = id.running;
  o["processId"] = opt(id.processId);
  o["executable"] = opt(id.executable);
  o["executablePath"] = opt(id.executablePath);
  o["creationTime"] = opt(id.creationTime);
  return o;
}

namespace auto_mode {

std::optional<std::string> game_name(std::uint32_t pid) {
  if (auto comm = procfs::comm(pid); comm && process::is_game_name(*comm)) return text::ascii_lower(*comm);
  if (auto argv0 = procfs::wine_argv0(pid)) {
    const auto name = procfs::path_basename(*argv0);
    if (process::is_game_name(name)) return text::ascii_lower(name);
  }
  return std::nullopt;
}

GameProcessIdentity find_varo_process_among(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    if (pid == 0) continue;
    auto name = game_name(pid);
    if (!name) continue;
    // The first game process decides, whether or not its identity can be read.
    const auto id = process::varo_executable_path(pid);
    if (!id) return {};
    return {true, pid, std::move(*name), id->path, id->creation};
  }
  return {};
}

GameProcessIdentity find_varo_process() {
  std::vector<std::uint32_t> pids;
  for (int pid : procfs::all_pids())
    if (in_test_scope(static_cast<std::uint32_t>(pid))) pids.push_back(static_cast<std::uint32_t>(pid));
  return find_varo_process_among(pids);
}

}  // namespace auto_mode
}  // namespace varo::performance
