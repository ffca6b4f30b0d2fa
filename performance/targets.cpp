/*
 * Turns a planned change, meaning a capability with its target text and value text, into checked
 * reads and writes of processes, registry values and power settings. read_original, apply_change
 * and verify_change each choose a path by capability; the text read_original returns is what
 * apply_change takes to put a setting back and what verify_change compares against. Frame threads
 * carry state between the calls: read_original leaves their priorities in
 * ApplyContext::frame_originals, so it has to run before a boost is applied or verified with the
 * same context. Failures come back as a Result or Status holding the message text.
 */
#include "performance/targets.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/text.hpp"
#include "performance/background.hpp"
#include "performance/power_adapters.hpp"
#include "performance/registry_adapters.hpp"
#include "platform/power.hpp"

namespace varo::performance {

namespace {

constexpr std::string_view kNotAudited = "该性能能力尚未通过写入安全审核";
constexpr std::string_view kBestPerformance = "best-available-performance";
constexpr std::string_view kBestPerformanceGuid = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr std::string_view kMaxPerformanceOverlay = "max-performance";

// The three messages parse_pid_target can fail with. Passing them in lets one parser serve
// process, QoS and frame targets while the error still says which kind was malformed.
struct ProcessTexts {
  std::string_view format, invalid, zero;
};
constexpr ProcessTexts kPriorityTexts{"进程目标格式无效", "进程 PID 无效", "进程 PID 不能为 0"};
constexpr ProcessTexts kQosTexts{"进程 QoS 目标格式无效", "进程 QoS PID 无效", "进程 QoS PID 不能为 0"};
constexpr ProcessTexts kFrameTexts{"帧线程目标格式无效", "帧线程目标 PID 无效", "帧线程目标 PID 不能为 0"};

// The PID is what lies between prefix and suffix: "process:42:priority" has 19 characters, less 8
// and 9, which leaves the 2 of "42". Zero has its own message because it parses as a number yet is
// refused as a target.
Result<std::uint32_t> parse_pid_target(std::string_view target, std::string_view suffix, const ProcessTexts& t) {
  constexpr std::string_view kPrefix = "process:";
  // The length test stops prefix and suffix from sharing a colon. "process:priority" passes both
  // text tests for the suffix ":priority", but 16 - 8 - 9 would wrap around in the substr length
  // below.
  if (target.size() < kPrefix.size() + suffix.size() || !target.starts_with(kPrefix) || !target.ends_with(suffix))
    return fail(std::string(t.format));
  const auto pid =
      parse_unsigned(target.substr(kPrefix.size(), target.size() - kPrefix.size() - suffix.size()), UINT32_MAX);
  if (!pid) return fail(std::string(t.invalid));
  if (*pid == 0) return fail(std::string(t.zero));
  return static_cast<std::uint32_t>(*pid);
}

// Needs an identity in the context, then the same PID, and then passes the recorded path and
// creation time to verify_identity. A matching PID is not enough by itself, since the system can
// give the number to a new process once the old one has ended.
Status guard(const ApplyContext& ctx, std::uint32_t pid, std::string_view missing, std::string_view mismatch) {
  if (!ctx.trusted) return fail(std::string(missing));
  if (ctx.trusted->pid != pid) return fail(std::string(mismatch));
  return process::verify_identity(pid, ctx.trusted->path, ctx.trusted->creation);
}

// Capabilities that may be shown but not touched: two named ones, plus those whose id ends in
// "_readonly". read_original and apply_change both ask this before they look at the target.
bool is_readonly(Capability c) {
  return c == Capability::BackgroundPriority || c == Capability::MMCSSGamesReadonlyProbe ||
         capability_id(c).ends_with("_readonly");
}

// "HKCU\<key>" and the value name of an "hkcu:<key>:<name>" target.
std::pair<std::string, std::string> hkcu_split(std::string_view target) {
  // Skips the 5 characters of "hkcu:" without looking at them, so callers compare the target with
  // a known one first. The last colon is the separator:
  // "hkcu:System\GameConfigStore:GameDVR_Enabled" gives "HKCU\System\GameConfigStore" and
  // "GameDVR_Enabled".
  const auto body = target.substr(5);
  const auto colon = body.rfind(':');
  return {"HKCU\\" + std::string(body.substr(0, colon)), std::string(body.substr(colon + 1))};
}

// Accepts 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed (they are negative) or
// unsigned (they are too large). An empty string passes, so callers that need text test for that
// themselves.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Finds the scheme by the shape of its GUID instead of by the words around it, so the language of
// the powercfg output does not matter. The first word that fits wins.
Result<std::string> read_power_scheme() {
  const auto run = platform::power::run_powercfg({"/getactivescheme"});
  if (run.exit_code != 0) return fail("读取活动电源方案失败");
  const std::string out = text::decode_console_output(run.out);
  for (const auto& word : text::split_unicode_ws(out)) {
    if (word.size() != 36) continue;
    bool ok = true;
    // Dashes must stand at 8, 13, 18 and 23 and hex digits everywhere else; the loop stops at the
    // first character that breaks the form.
    for (std::size_t i = 0; i < 36 && ok; ++i)
      ok = (i == 8 || i == 13 || i == 18 || i == 23) ? word[i] == '-'
                                                     : std::isxdigit(static_cast<unsigned char>(word[i])) != 0;
    if (!ok) continue;
    std::string guid(word);
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return std::tolower(c); });
    // The lowercase form makes this comparison independent of the tool's letter case. The one
    // known GUID is returned as a name, which apply_power_plan turns back into the GUID when the
    // plan is restored.
    return guid == kBestPerformanceGuid ? std::string(kBestPerformance) : guid;
  }
  return fail("无法解析活动电源方案 GUID");
}

// The graphics registry value and field a target names.
Result<std::pair<std::string, std::string>> graphics_value_field(const PlannedChange& c) {
  auto checked = VARO_TRY(graphics_adapter::check_target(c.capability, c.target));
  if (std::holds_alternative<graphics_adapter::GlobalSwitch>(checked))
    return std::pair<std::string, std::string>{"DirectXUserGlobalSettings", "SwapEffectUpgradeEnable"};
  return std::pair<std::string, std::string>{std::get<std::string>(checked), "GpuPreference"};
}

// Samples the threads' CPU use, picks candidates and records their current priorities. It
// dereferences ctx.trusted without a test, so check_frame_identity must have succeeded first.
Result<std::string> read_frame_threads(ApplyContext& ctx, std::uint32_t pid) {
  const auto shares = VARO_TRY(process::sample_thread_cpu(pid));
  const auto name = std::filesystem::path(ctx.trusted->path).filename().string();
  const auto chosen = VARO_TRY(process::pick_frame_threads(shares, process::frame_thread_count(name)));
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  // A thread whose priority cannot be read is left out, because there would be nothing to restore
  // it to. The call fails if that leaves no thread at all.
  for (auto tid : chosen)
    if (auto p = process::read_thread_priority(tid)) pairs.emplace_back(tid, *p);
  if (pairs.empty()) return fail("帧线程候选均无法读取原始优先级");
  // apply_frame_boost and verify_change work from this list. Reading again after a boost would
  // replace the originals with boosted values, which is why verify_change does not come through
  // here for frame threads.
  ctx.frame_originals = pairs;
  return process::format_thread_priorities(pairs);
}

// Keeps empty pieces and returns at least one, so parts[0] exists for callers even on empty input:
// "a;;b" gives "a", "" and "b". The pieces are views into the input and must not outlive it.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The default stands for VaroGpuPriority; the callers reach this with the four QoS capabilities
// and no others.
std::string_view qos_suffix(Capability c) {
  switch (c) {
    case Capability::VaroIoPriority: return ":io-priority";
    case Capability::VaroPagePriority: return ":page-priority";
    case Capability::VaroPowerThrottling: return ":power-throttling";
    default: return ":gpu-priority";
  }
}

// The one target accepted for each session capability. NotificationQuiet is the fall-through, so a
// new session capability needs its own line here or it would be held to the toast target.
std::string_view session_target(Capability c) {
  if (c == Capability::GameDvr) return session_adapter::kGameDvrTarget;
  if (c == Capability::GameModeGuard) return session_adapter::kGameModeTarget;
  return session_adapter::kToastTarget;
}

Status reg_result(const platform::ToolRun& run, std::string failure) {
  if (run.exit_code != 0) return fail(std::move(failure));
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // One plus is dropped, and the empty test comes after it so that a lone "+" is refused along
  // with "". A second plus fails as a non-digit.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot pass max or wrap. For UINT32_MAX with v = 429496729,
    // the digit 5 is still accepted, while 6 makes the limit 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::uint32_t> parse_process_target(std::string_view target, std::string_view suffix) {
  return parse_pid_target(target, suffix, kPriorityTexts);
}
Result<std::uint32_t> parse_qos_target(std::string_view target, std::string_view suffix) {
  return parse_pid_target(target, suffix, kQosTexts);
}
Result<std::uint32_t> parse_frame_target(std::string_view target) {
  return parse_pid_target(target, ":frame-thread-boost", kFrameTexts);
}

// The form is "bgprocess:<pid>@<creation>:<action>". For "bgprocess:812@1337:priority" the last
// colon splits off the action, then "@" splits 812 from 1337. The creation time is part of the
// target so that a later process with the same PID can be told apart.
Result<BackgroundTarget> parse_background_target(std::string_view target) {
  constexpr std::string_view kPrefix = "bgprocess:";
  if (target.size() <= 9 || !target.starts_with(kPrefix)) return fail("后台节流目标格式无效");
  const auto rest = target.substr(kPrefix.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fail("后台节流目标格式无效");
  BackgroundTarget out;
  const auto action = rest.substr(colon + 1);
  if (action == "priority") out.action = BackgroundAction::Priority;
  else if (action == "power-throttling") out.action = BackgroundAction::PowerThrottling;
  else return fail("后台节流动作类型无效");
  const auto identity = rest.substr(0, colon);
  const auto at = identity.find('@');
  if (at == std::string_view::npos) return fail("后台节流目标缺少进程身份");
  const auto pid = parse_unsigned(identity.substr(0, at), UINT32_MAX);
  if (!pid) return fail("后台节流 PID 无效");
  const auto creation = parse_unsigned(identity.substr(at + 1), UINT64_MAX);
  // Zero for either half is refused as well, since 0 is the unset default in BackgroundTarget.
  if (!creation || *pid == 0 || *creation == 0) return fail("后台节流进程身份无效");
  out.pid = static_cast<std::uint32_t>(*pid);
  out.creation = *creation;
  return out;
}

Status check_process_identity(const ApplyContext& ctx, std::uint32_t pid) {
  return guard(ctx, pid, "缺少可信 Varo 进程身份，拒绝访问进程设置", "进程 PID 与预览身份不一致");
}
Status check_frame_identity(const ApplyContext& ctx, std::uint32_t pid) {
  return guard(ctx, pid, "缺少可信 Varo 进程身份，拒绝访问帧线程设置", "帧线程目标 PID 与预览身份不一致");
}
bool check_frame_restore_identity(const ApplyContext& ctx, std::uint32_t pid) {
  return check_frame_identity(ctx, pid).has_value();
}

// Reads "tid:priority" pairs joined by ";", so "1204:0;1210:-1" gives (1204, 0) and (1210, -1).
// One bad segment fails the whole record, so a caller gets the full list or none of it. A trailing
// ";" counts as an empty segment and fails on its TID.
Result<std::vector<std::pair<std::uint32_t, std::int32_t>>> parse_thread_priorities(std::string_view text) {
  if (text::trim_unicode(text).empty()) return fail("线程原值记录为空");
  std::vector<std::pair<std::uint32_t, std::int32_t>> out;
  for (const auto& segment : split_on(text, ';')) {
    const auto parts = split_on(segment, ':');
    const auto tid = parse_unsigned(text::trim_unicode(parts[0]), UINT32_MAX);
    if (!tid || *tid == 0) return fail("线程原值记录中的 TID 无效");
    if (parts.size() < 2) return fail("线程原值记录中的优先级无效");
    std::string_view p = text::trim_unicode(parts[1]);
    const bool negative = p.starts_with('-');
    if (negative || p.starts_with('+')) p.remove_prefix(1);
    // The limits are those of a signed 32-bit value, whose negative side reaches one further. The
    // magnitude is negated as 64-bit below, so 2147483648 does not overflow on the way.
    const auto magnitude = parse_unsigned(p, negative ? 2147483648ULL : 2147483647ULL);
    // The sign was already removed, but parse_unsigned would accept one more plus; this refuses
    // texts such as "-+5" and "++5".
    if (!magnitude || (p.starts_with('+'))) return fail("线程原值记录中的优先级无效");
    const auto value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
    // This number is what a failed priority read reports, so it cannot stand for a real original.
    if (value == process::kThreadPriorityErrorReturn) return fail("线程原值记录中的优先级无效");
    if (parts.size() > 2) return fail("线程原值记录片段格式无效");
    out.emplace_back(static_cast<std::uint32_t>(*tid), static_cast<std::int32_t>(value));
  }
  return out;
}

// Rebuilds the text piece by piece, so other fields keep their order and value. Setting
// GpuPreference to 2 in "A=1; gpupreference=0;GpuPreference=1" gives "A=1;GpuPreference=2;": the
// first match is replaced where it stood and the later duplicate is dropped.
std::string edit_graphics_field(std::string_view data, std::string_view field, std::string_view value) {
  std::string out;
  bool placed = false;
  for (const auto& raw : split_on(data, ';')) {
    const std::string piece = text::trim_ascii(raw);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Without "=" the whole piece becomes the key, so a bare field name is matched and replaced
    // too.
    const std::string key = text::trim_ascii(piece.substr(0, eq));
    if (text::iequals_ascii(key, field)) {
      // Covers both duplicates and removal: with the absent marker no match is written back,
      // however often the field occurs.
      if (placed || value == kAbsentMarker) continue;
      out += fmt::format("{}={};", field, value);
      placed = true;
      continue;
    }
    out += piece + ";";
  }
  // A field that was not there goes to the end. Removing the sole field leaves an empty string,
  // which apply_graphics_setting takes as a reason to delete the registry value.
  if (!placed && value != kAbsentMarker) out += fmt::format("{}={};", field, value);
  return out;
}

Result<std::string> read_original(ApplyContext& ctx, const PlannedChange& c) {
  using C = Capability;
  // Refused before the target is parsed, so a read-only capability reaches no process or registry
  // call from here.
  if (is_readonly(c.capability)) return fail(std::string(kNotAudited));
  switch (c.capability) {
    case C::VaroProcessPriority: {
      const auto pid = VARO_TRY(parse_process_target(c.target, ":priority"));
      VARO_TRY(check_process_identity(ctx, pid));
      return process::read_priority_class_name(pid);
    }
    case C::VaroCpuAffinity: {
      const auto pid = VARO_TRY(parse_process_target(c.target, ":affinity"));
      VARO_TRY(check_process_identity(ctx, pid));
      const auto mask = VARO_TRY(process::read_affinity_mask(pid));
      const auto all = VARO_TRY(process::available_cpu_mask(pid));
      if (mask == 0) return fail(fmt::format("读取进程 {} CPU 亲和性失败", pid));
      // A full mask is stored as a word, not a number. On restore apply_cpu_affinity asks for the
      // available mask again, instead of using one recorded earlier.
      return mask == all ? std::string("all-available") : fmt::format("0x{:X}", mask);
    }
    case C::TemporaryPowerPlan:
      if (c.target != "power:active-scheme") return fail("动作不在低风险白名单中");
      return read_power_scheme();
    case C::AccessibilityKeys:
    case C::PointerPrecision:
      VARO_TRY(input_adapter::check_target(c.capability, c.target));
      return input_adapter::read_value(c.target);
    case C::GameDvr:
    case C::GameModeGuard:
    case C::NotificationQuiet: {
      if (c.target != session_target(c.capability)) return fail("拒绝非白名单会话设置目标");
      return session_adapter::read_dword(c.target);
    }
    case C::BackgroundThrottle: {
      const auto t = VARO_TRY(parse_background_target(c.target));
      // The PID must still belong to the process with the creation time in the target before a
      // handle is opened for it.
      VARO_TRY(background_throttle::check_unchanged(t.creation, t.pid));
      const auto handle = VARO_TRY(process::open_for_update(t.pid));
      return t.action == BackgroundAction::PowerThrottling ? process::read_power_throttling(handle)
                                                           : process::read_priority_class(handle);
    }
    case C::DisplayAwake:
      if (c.target != "session:display-awake") return fail(std::string(kNotAudited));
      return execution_state::read_display_awake();
    case C::PowerOverlay:
      if (c.target != "power:active-overlay") return fail(std::string(kNotAudited));
      return power_overlay::read_current();
    case C::VaroIoPriority:
    case C::VaroPagePriority:
    case C::VaroPowerThrottling:
    case C::VaroGpuPriority: {
      const auto pid = VARO_TRY(parse_qos_target(c.target, qos_suffix(c.capability)));
      const auto handle = VARO_TRY(process::open_game_for_qos(ctx.trusted, pid));
      // The numbers 33 and 39 appear again in apply_game_qos. Each pair must stay the same, or a
      // write would go to a different setting from the one that was read.
      if (c.capability == C::VaroIoPriority) return process::query_qos(handle, 33);
      if (c.capability == C::VaroPagePriority) return process::query_qos(handle, 39);
      if (c.capability == C::VaroPowerThrottling) {
        const auto [control, state] = VARO_TRY(process::read_game_power_throttling(handle));
        // Written as "control:state", the form apply_game_power_throttling splits at the colon.
        return fmt::format("{}:{}", control, state);
      }
      return fmt::format("{}", VARO_TRY(process::read_gpu_priority(handle)));
    }
    case C::WindowedOptimization:
    case C::VaroGpuPreference: {
      const auto [value_name, field] = VARO_TRY(graphics_value_field(c));
      const auto data = VARO_TRY(graphics_adapter::read_gpu_preferences(value_name));
      const auto found = graphics_adapter::find_field(data.value_or(""), field);
      // A missing field is recorded as the marker and not as an empty text, so that restoring
      // removes the field again.
      return found ? *found : std::string(kAbsentMarker);
    }
    case C::AppCompatLayers: {
      const auto path = VARO_TRY(app_compat::check_target(c.capability, c.target));
      const auto layers = VARO_TRY(app_compat::read_layers(path));
      return layers ? *layers : std::string(kAbsentMarker);
    }
    case C::FrameThreadBoost: {
      const auto pid = VARO_TRY(parse_frame_target(c.target));
      VARO_TRY(check_frame_identity(ctx, pid));
      return read_frame_threads(ctx, pid);
    }
    case C::TimerResolution:
    case C::ForegroundPriorityBoost: return schedule_adapter::read_current(c.capability, c.target);
    default: return fail(std::string(kNotAudited));
  }
}

// Reads the setting back after a write. Frame threads and the system timer have rules of their
// own; the rest must match the expected text exactly.
Status verify_change(ApplyContext& ctx, const PlannedChange& c, std::string_view expected) {
  if (c.capability == Capability::FrameThreadBoost) {
    const auto pid = VARO_TRY(parse_frame_target(c.target));
    if (expected == "1") {
      VARO_TRY(check_frame_identity(ctx, pid));
      bool any = false;
      for (const auto& [tid, original] : ctx.frame_originals) {
        // Must agree with the skip in apply_frame_boost: originals of -1, 0 and 1 are expected at
        // 1, while an original of 2 or more was left alone and is expected unchanged.
        const std::int32_t want = original < 2 ? 1 : original;
        auto now = process::read_thread_priority(tid);
        // Threads may end between write and check, so an unreadable one is passed over. At least
        // one must still answer, or there is no evidence that the boost took hold.
        if (!now) continue;
        any = true;
        if (*now != want) return fail(fmt::format("帧线程 {} 优先级校验不符：期望 {}，实际 {}", tid, want, *now));
      }
      if (!any) return fail("帧线程候选均已消失，无法确认提升结果");
      return {};
    }
    const auto pairs = VARO_TRY(parse_thread_priorities(expected));
    // When the game instance is gone its threads are gone too, so a restore counts as verified.
    // The record is parsed before this, so a malformed one fails even then.
    if (!check_frame_restore_identity(ctx, pid)) return {};
    for (const auto& [tid, original] : pairs) {
      auto now = process::read_thread_priority(tid);
      if (now && *now != original)
        return fail(fmt::format("帧线程 {} 恢复校验不符：期望 {}，实际 {}", tid, original, *now));
    }
    return {};
  }
  if (c.capability == Capability::TimerResolution && c.target == "timer:system-resolution") {
    [[maybe_unused]] const auto [finest, coarsest, current] = VARO_TRY(schedule_adapter::query_timer_resolution());
    const auto want = parse_unsigned(expected, UINT64_MAX);
    // parse_unsigned would let a leading plus through, so it is refused separately.
    if (!want || expected.starts_with('+')) return fail("计时器分辨率期望值无效");
    // A smaller number is a finer timer, and finer than requested is accepted: for 5000, a current
    // value of 5000 or 4000 passes and 10000 fails.
    if (current > *want) return fail(fmt::format("写后读回不一致：期望不高于 {}，实际当前 {}", *want, current));
    return {};
  }
  const auto now = c.capability == Capability::TimerResolution || c.capability == Capability::ForegroundPriorityBoost
                       ? VARO_TRY(schedule_adapter::read_current(c.capability, c.target))
                       : VARO_TRY(read_original(ctx, c));
  // This compares text, not numbers, so the expected value has to be in the form the reader
  // produces, such as "0xF" for an affinity mask.
  if (now != expected) return fail(fmt::format("写后读回不一致：期望 {}，实际 {}", expected, now));
  return {};
}

namespace {

Status apply_process_priority(ApplyContext& ctx, const PlannedChange& c, std::string_view value) {
  const auto pid = VARO_TRY(parse_process_target(c.target, ":priority"));
  // The name is checked before the process is looked at, so a bad value from a journal fails the
  // same way whether or not the game is running.
  if (!process::priority_class_value(value)) return fail("进程优先级值不在白名单中");
  VARO_TRY(check_process_identity(ctx, pid));
  return process::set_priority_class(pid, value);
}

Status apply_cpu_affinity(ApplyContext& ctx, const PlannedChange& c, std::string_view value) {
  const auto pid = VARO_TRY(parse_process_target(c.target, ":affinity"));
  // Zero means "use what is available" until it is resolved below. That works because a written
  // mask of 0 is refused.
  std::uint64_t mask = 0;
  if (value != "all-available") {
    if (!value.starts_with("0x")) return fail("CPU 亲和性必须是十六进制掩码");
    auto digits = value.substr(2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // At most 16 hex digits fit in 64 bits, and with the digits checked here std::stoull has no
    // reason to throw.
    if (digits.empty() || digits.size() > 16 || !std::all_of(digits.begin(), digits.end(), [](char ch) {
          return std::isxdigit(static_cast<unsigned char>(ch));
        }))
      return fail("CPU 亲和性掩码无效");
    mask = std::stoull(std::string(digits), nullptr, 16);
    if (mask == 0) return fail("CPU 亲和性掩码不能为 0");
  }
  VARO_TRY(check_process_identity(ctx, pid));
  // Resolved only after the identity check, because the available mask is itself read from the
  // process.
  if (mask == 0) mask = VARO_TRY(process::available_cpu_mask(pid));
  return process::set_affinity_mask(pid, mask);
}

Status apply_power_plan(const PlannedChange& c, std::string_view value) {
  if (c.target != "power:active-scheme") return fail("动作不在低风险白名单中");
  const std::string guid = value == kBestPerformance ? std::string(kBestPerformanceGuid) : std::string(value);
  // Anything other than the known name must look like a GUID, so free text from a plan or journal
  // does not reach the powercfg command line.
  if (!power_overlay::guid_form(guid)) return fail("电源方案值不是合法 GUID");
  const auto run = platform::power::run_powercfg({"/setactive", guid});
  if (run.exit_code != 0)
    return fail(fmt::format("切换电源方案失败：{}", text::trim_ascii(text::decode_console_output(run.err))));
  return {};
}

Status apply_input_setting(const PlannedChange& c, std::string_view value) {
  VARO_TRY(input_adapter::check_target(c.capability, c.target));
  // The number is parsed and printed again, so "+5" and "005" are both stored as "5". This setting
  // is stored as a string, where apply_session_setting writes a DWORD.
  const auto n = parse_unsigned(value, UINT32_MAX);
  if (!n) return fail("输入设置值必须是非负整数");
  const auto [key, name] = hkcu_split(c.target);
  VARO_TRY(reg_result(run_reg({"add", key, "/v", name, "/t", "REG_SZ", "/d", std::to_string(*n), "/f"}),
                      fmt::format("写入输入设置失败：{}", c.target)));
  return {};
}

Status apply_session_setting(const PlannedChange& c, std::string_view value) {
  if (c.target != session_target(c.capability)) return fail("拒绝非白名单会话设置目标");
  const auto n = parse_unsigned(value, UINT32_MAX);
  if (!n) return fail("拒绝非白名单会话设置值");
  const auto [key, name] = hkcu_split(c.target);
  return reg_result(run_reg({"add", key, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(*n), "/f"}),
                    fmt::format("写入会话设置失败：{}", c.target));
}

Status apply_background_throttle(const PlannedChange& c, std::string_view value) {
  const auto t = VARO_TRY(parse_background_target(c.target));
  // The live name is checked against the exclusion list too: a pid may have been reused by a
  // process that must never be throttled since the plan was made.
  const auto live = auto_mode::list_name(t.pid);
  if (auto_mode::spared_process(t.pid, live)) return fail(fmt::format("进程 {} 在排除列表中，拒绝节流", live));
  // Ownership is tested after the exclusion list and before either write; both refusals name the
  // live process, not the one in the plan.
  if (!auto_mode::owned_by_us(t.pid)) return fail(fmt::format("进程 {} 属于其他用户，拒绝节流", live));
  return t.action == BackgroundAction::PowerThrottling ? process::set_background_throttling(t.pid, value)
                                                       : process::set_background_priority(t.pid, value);
}

Status apply_game_power_throttling(ApplyContext& ctx, std::uint32_t pid, std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return fail("电源节流状态格式无效");
  const auto control = parse_unsigned(value.substr(0, colon), UINT32_MAX);
  if (!control) return fail("电源节流 control 无效");
  const auto state = parse_unsigned(value.substr(colon + 1), UINT32_MAX);
  if (!state) return fail("电源节流 state 无效");
  // Control may use the low three bits, and state may set only bits that control also names. "5:1"
  // passes; "1:4" fails because 4 is not in 1; "8:0" fails because 8 is outside 7.
  if ((*control & ~7ULL) != 0 || (*state & ~*control) != 0) return fail("电源节流掩码超出白名单");
  const auto handle = VARO_TRY(process::open_game_for_qos(ctx.trusted, pid));
  return process::set_game_power_throttling(handle, static_cast<std::uint32_t>(*control),
                                            static_cast<std::uint32_t>(*state));
}

Status apply_game_qos(ApplyContext& ctx, const PlannedChange& c, std::string_view value) {
  using C = Capability;
  const auto pid = VARO_TRY(parse_qos_target(c.target, qos_suffix(c.capability)));
  // Throttling leaves here because its value is a pair, while the other three take a single
  // bounded number.
  if (c.capability == C::VaroPowerThrottling) return apply_game_power_throttling(ctx, pid, value);
  const auto [lo, hi, label] = c.capability == C::VaroIoPriority     ? std::tuple{0, 3, "I/O 优先级"}
                               : c.capability == C::VaroPagePriority ? std::tuple{1, 5, "内存页优先级"}
                                                                     : std::tuple{0, 5, "GPU 调度优先级"};
  // The range is checked before the game is opened: 0 to 3 for I/O, 1 to 5 for memory pages, 0 to
  // 5 for the GPU.
  const auto n = VARO_TRY(process::parse_bounded_value(value, lo, hi, label));
  const auto handle = VARO_TRY(process::open_game_for_qos(ctx.trusted, pid));
  if (c.capability == C::VaroGpuPriority) return process::set_gpu_priority(handle, n);
  return process::set_qos(handle, c.capability == C::VaroIoPriority ? 33 : 39, n);
}

Status apply_graphics_setting(const PlannedChange& c, std::string_view value) {
  // A semicolon would end the field and start another one inside the stored text, so it is
  // refused. The absent marker skips these tests because it is not written.
  if (value != kAbsentMarker &&
      (value.empty() || value.size() > 64 || !printable_ascii(value) || value.find(';') != std::string_view::npos))
    return fail("图形设置值不在白名单中");
  const auto [value_name, field] = VARO_TRY(graphics_value_field(c));
  const auto data = VARO_TRY(graphics_adapter::read_gpu_preferences(value_name));
  const std::string key(graphics_adapter::kPreferencesKey);
  const std::string edited = edit_graphics_field(data.value_or(""), field, value);
  // No fields left means the value itself is deleted rather than stored empty. If it did not exist
  // to begin with, there is nothing to do and that is success.
  if (edited.empty()) {
    if (!data) return {};
    return reg_result(run_reg({"delete", key, "/v", value_name, "/f"}), "写入逐游戏图形设置失败");
  }
  return reg_result(run_reg({"add", key, "/v", value_name, "/t", "REG_SZ", "/d", edited, "/f"}),
                    "写入逐游戏图形设置失败");
}

Status apply_compat_layers(const PlannedChange& c, std::string_view value) {
  const auto path = VARO_TRY(app_compat::check_target(c.capability, c.target));
  const std::string key(app_compat::kLayersKey);
  if (value.empty() || value == kAbsentMarker) {
    // Asking first makes removal repeatable: deleting a value that is already gone succeeds
    // instead of failing in the registry tool.
    if (!VARO_TRY(app_compat::read_layers(path))) return {};
    return reg_result(run_reg({"delete", key, "/v", path, "/f"}), "删除逐游戏兼容层失败");
  }
  if (value.size() >= 513 || !printable_ascii(value)) return fail("兼容层值不在白名单中");
  return reg_result(run_reg({"add", key, "/v", path, "/t", "REG_SZ", "/d", std::string(value), "/f"}),
                    "写入逐游戏兼容层失败");
}

// "1" raises the recorded threads; any other value is taken as a priority record and written back.
Status apply_frame_boost(ApplyContext& ctx, const PlannedChange& c, std::string_view value) {
  const auto pid = VARO_TRY(parse_frame_target(c.target));
  if (value == "1") {
    VARO_TRY(check_frame_identity(ctx, pid));
    if (ctx.frame_originals.empty()) return fail("尚未读取帧线程原始值，拒绝提升");
    bool any_ok = false, any_needed = false;
    for (const auto& [tid, original] : ctx.frame_originals) {
      // Threads at 2 or above are not lowered to 1. If they are all there, nothing is needed and
      // the call succeeds without a write.
      if (original >= 2) continue;
      any_needed = true;
      if (process::set_thread_priority_checked(tid, 1)) any_ok = true;
    }
    // One successful write is enough here. With two threads at 0 and one refusing, this succeeds,
    // and verify_change then reports the refusing thread if it is still readable.
    if (any_needed && !any_ok) return fail("所有候选帧线程均无法提升写入（可能被反作弊保护）");
    return {};
  }
  const auto pairs = VARO_TRY(parse_thread_priorities(value));
  // A different or ended game instance is a quiet success: its thread ids may by now belong to
  // other processes and must not be written to.
  if (!check_frame_restore_identity(ctx, pid)) return {};
  for (const auto& [tid, priority] : pairs)
    ignore_failure(process::set_thread_priority_checked(tid, priority), "performance",
                   "a thread that has ended needs no restore; the others are still put back");
  return {};
}

Status apply_timer_resolution(const PlannedChange& c, std::string_view value) {
  if (c.target != "timer:system-resolution") return fail("动作不在调度优化白名单中");
  const auto n = parse_unsigned(value, UINT64_MAX);
  if (!n) return fail("计时器分辨率值必须是 100ns 单位的非负整数");
  [[maybe_unused]] const auto [finest, coarsest, current] = VARO_TRY(schedule_adapter::query_timer_resolution());
  // Smaller is finer, so finest is the lower bound and coarsest the upper one. The unit is 100 ns,
  // which makes 5000 half a millisecond. Zero is refused even if the reported lower bound were 0.
  if (*n == 0 || *n < finest || *n > coarsest) return fail("计时器分辨率值超出可写范围");
  return schedule_adapter::set_timer_resolution(static_cast<std::uint32_t>(*n));
}

Status apply_priority_separation(const PlannedChange& c, std::string_view value) {
  if (c.target != "hkcu:Control Panel\\Desktop:Win32PrioritySeparation") return fail("动作不在调度优化白名单中");
  const auto n = VARO_TRY(schedule_adapter::parse_priority_separation(value));
  if (n > 255) return fail("前台时间片设置值超出已知范围");
  // The value is passed on as hex digits without a prefix, so 38 goes out as "26".
  return schedule_adapter::write_priority_separation(fmt::format("{:X}", n));
}

}  // namespace

Status apply_change(ApplyContext& ctx, const PlannedChange& c, std::string_view value) {
  using C = Capability;
  // Repeated here and not left to read_original, since a value can arrive from a journal without a
  // read before it.
  if (is_readonly(c.capability)) return fail(std::string(kNotAudited));
  switch (c.capability) {
    case C::VaroProcessPriority: return apply_process_priority(ctx, c, value);
    case C::VaroCpuAffinity: return apply_cpu_affinity(ctx, c, value);
    case C::TemporaryPowerPlan: return apply_power_plan(c, value);
    case C::AccessibilityKeys:
    case C::PointerPrecision: return apply_input_setting(c, value);
    case C::GameDvr:
    case C::GameModeGuard:
    case C::NotificationQuiet: return apply_session_setting(c, value);
    case C::BackgroundThrottle: return apply_background_throttle(c, value);
    case C::DisplayAwake:
      if (c.target != "session:display-awake") return fail(std::string(kNotAudited));
      return execution_state::write_display_awake(value);
    case C::PowerOverlay:
      if (c.target != "power:active-overlay") return fail(std::string(kNotAudited));
      return power_overlay::write_overlay(value);
    case C::VaroIoPriority:
    case C::VaroPagePriority:
    case C::VaroPowerThrottling:
    case C::VaroGpuPriority: return apply_game_qos(ctx, c, value);
    case C::WindowedOptimization:
    case C::VaroGpuPreference: return apply_graphics_setting(c, value);
    case C::AppCompatLayers: return apply_compat_layers(c, value);
    case C::FrameThreadBoost: return apply_frame_boost(ctx, c, value);
    case C::TimerResolution: return apply_timer_resolution(c, value);
    case C::ForegroundPriorityBoost: return apply_priority_separation(c, value);
    // A capability without a case is refused, so a new one cannot be written until it is added
    // here; read_original ends the same way.
    default: return fail(std::string(kNotAudited));
  }
}

}  // namespace varo::performance
