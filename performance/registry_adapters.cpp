/*
 * Turns registry command lines and their output into checked reads, one write and lists of
 * proposed changes. A reader runs its query through run_reg, checks the exit code and only then
 * searches the decoded output for the data. The planning functions call these readers and append
 * to the caller's lists, so they store nothing themselves. No state is kept between calls: each
 * plan reflects what its own queries returned.
 */
#include "performance/registry_adapters.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "performance/adapter_text.hpp"
#include "performance/power_adapters.hpp"

namespace varo::performance {

using namespace detail;

namespace {

constexpr std::string_view kMissingMarks[] = {"unable to find", "找不到", "无法找到"};

// The exit code alone does not tell a missing value from a refused read, so the error text
// decides. One mark anywhere in it is enough.
bool marks_missing(std::string_view err) {
  for (auto m : kMissingMarks)
    if (err.find(m) != std::string_view::npos) return true;
  return false;
}

std::string decoded(std::string_view bytes) { return text::decode_console_output(bytes); }

}  // namespace

platform::ToolRun run_reg(const std::vector<std::string>& args) { return platform::reg_tool::run(args); }

namespace schedule_adapter {

Result<std::pair<std::string, std::string>> priority_separation_key() {
  // Cuts the five characters of "hkcu:"; the return below cuts the five of "HKCU\" from the split
  // key. Callers therefore have to put "HKCU\" back in front of the key before a query.
  auto split = split_hkcu(kPrioritySeparationTarget.substr(5));
  if (!split) return fail("调度设置目标格式无效");
  return std::pair{split->first.substr(5), split->second};  // the key without "HKCU\"
}

Result<std::string> read_priority_separation() {
  const auto [key, name] = VARO_TRY(priority_separation_key());
  const auto run = run_reg({"query", "HKCU\\" + key, "/v", name});
  if (run.exit_code != 0) return fail("读取前台时间片设置失败：本程序的注册表存储拒绝了这次读取");
  auto data = find_reg_sz_value(decoded(run.out), name);
  if (!data) return fail("无法解析前台时间片设置：本程序的注册表存储中的值不是文本");
  return *data;
}

Status write_priority_separation(std::string_view value) {
  const auto [key, name] = VARO_TRY(priority_separation_key());
  // The type has to stay REG_SZ, because read_priority_separation looks for the value with
  // find_reg_sz_value. /f overwrites an existing value without asking, and the text is stored as
  // given.
  const auto run = run_reg({"add", "HKCU\\" + key, "/v", name, "/t", "REG_SZ", "/d", std::string(value), "/f"});
  if (run.exit_code != 0) return fail("写入前台时间片设置失败：本程序的注册表存储拒绝了这次写入");
  return {};
}

Result<std::string> read_current(Capability capability, std::string_view target) {
  if (capability == Capability::ForegroundPriorityBoost && target == kPrioritySeparationTarget) {
    // Parsing and formatting again gives one spelling per number, without a 0x prefix or leading
    // zeros: a parsed 38 comes back as "26".
    const auto value = VARO_TRY(parse_priority_separation(VARO_TRY(read_priority_separation())));
    return fmt::format("{:X}", value);
  }
  if (capability == Capability::TimerResolution && target == kTimerTarget) {
    [[maybe_unused]] const auto [coarsest, finest, current] = VARO_TRY(query_timer_resolution());
    return std::to_string(current);
  }
  return fail("动作不在调度优化白名单中");
}

}  // namespace schedule_adapter

// ---- Input ---------------------------------------------------------------------------------------

namespace input_adapter {

// The capability and the target must belong together: a mouse target under AccessibilityKeys is
// refused like an unknown one. The match is exact, letter case included.
Status check_target(Capability capability, std::string_view target) {
  auto in = [&](std::span<const std::string_view> list) {
    for (auto t : list)
      if (t == target) return true;
    return false;
  };
  if (capability == Capability::PointerPrecision && in(kMouseTargets)) return {};
  if (capability == Capability::AccessibilityKeys && in(kFlagsTargets)) return {};
  return fail("拒绝非白名单输入设置目标");
}

Result<std::string> read_value(std::string_view target) {
  const auto [key, name] = VARO_TRY(split_target(target));
  const auto run = run_reg({"query", key, "/v", name});
  if (run.exit_code == 0) {
    auto data = find_value_strict(decoded(run.out), name, "REG_SZ", StrictData::NonEmpty);
    if (!data) return fail(fmt::format("无法解析输入设置：{}", target));
    return *data;
  }
  // Both planners below search the error for this exact text to pass over an unset value without a
  // hint. Changing the wording here alone would turn each unset value into a reported read
  // failure.
  if (marks_missing(decoded(run.err))) return fail("值未配置");
  return fail(fmt::format("读取输入设置失败：{}（本程序的注册表存储拒绝了这次读取）", target));
}

void plan_accessibility_flags(const std::vector<std::string>& targets, std::vector<ProposedChange>& changes,
                              std::vector<std::string>& hints) {
  for (const auto& target : targets) {
    const auto value = read_value(target);
    if (!value) {
      if (value.error().find("值未配置") == std::string::npos)
        hints.push_back(fmt::format("辅助键设置读取失败：{}", value.error()));
      continue;
    }
    const auto n = parse_u32_plus(*value);
    if (!n) {
      hints.push_back(fmt::format("辅助键设置解析失败：{}", target));
      continue;
    }
    // Clears bits 0, 2 and 3 and keeps all others: 510 (0x1FE) becomes 498 (0x1F2). A value with
    // those bits already clear equals its result and adds no change.
    const std::uint32_t wanted = *n & ~0xDu;
    if (wanted != *n) changes.push_back({target, std::to_string(wanted), Capability::AccessibilityKeys});
  }
}

void plan_pointer_precision(const std::vector<std::string>& targets, std::vector<ProposedChange>& changes,
                            std::vector<std::string>& hints) {
  for (const auto& target : targets) {
    const auto value = read_value(target);
    if (!value) {
      if (value.error().find("值未配置") == std::string::npos)
        hints.push_back(fmt::format("指针精度设置读取失败：{}", value.error()));
      continue;
    }
    if (*value != "0") changes.push_back({target, "0", Capability::PointerPrecision});
  }
}

}  // namespace input_adapter

// ---- Session -------------------------------------------------------------------------------------

namespace session_adapter {

Result<std::string> read_dword(std::string_view target) {
  const auto [key, name] = VARO_TRY(split_target(target));
  const auto run = run_reg({"query", key, "/v", name});
  if (run.exit_code != 0) return fail(fmt::format("读取会话设置失败：{}", target));
  auto data = find_value_strict(decoded(run.out), name, "REG_DWORD", StrictData::HexDword);
  if (!data) return fail(fmt::format("无法解析会话设置：{}", target));
  return *data;
}

void plan_settings(const std::vector<ProposedChange>& wanted, std::vector<ProposedChange>& changes) {
  for (const auto& w : wanted) {
    const auto value = read_dword(w.target);
    // read_dword returns decimal text, so a stored 0x1 matches a wanted "1", and w.value has to be
    // decimal too. A value that cannot be read, an unset one included, is dropped without a hint.
    if (!value || *value == w.value) continue;
    changes.push_back(w);
  }
}

}  // namespace session_adapter

// ---- Executable-keyed values ------------------------------------------------------------------

namespace {

// Reads one REG_SZ of a key: the data (empty allowed), none when the value does not exist.
Result<std::optional<std::string>> read_exe_keyed(std::string_view key, std::string_view name) {
  const auto run = run_reg({"query", std::string(key), "/v", std::string(name)});
  if (run.exit_code == 0) {
    auto data = find_value_strict(decoded(run.out), name, "REG_SZ", StrictData::AllowEmpty);
    if (!data) return fail(fmt::format("reg query 输出中未找到 {} 的 REG_SZ 行（可能为其他值类型）", name));
    return std::optional<std::string>(std::move(*data));
  }
  // The English mark is lower case, so the text is lowered before the search; the failure message
  // below then carries the lowered text as well.
  const std::string err = text::ascii_lower(decoded(run.err));
  if (marks_missing(err)) return std::optional<std::string>();
  return fail(fmt::format("reg query 失败（退出码 {}）：{}", run.exit_code, text::trim_unicode(err)));
}

}  // namespace

namespace app_compat {

Result<std::optional<std::string>> read_layers(std::string_view exe_path) {
  return read_exe_keyed(kLayersKey, exe_path);
}

}  // namespace app_compat

namespace graphics_adapter {

Result<std::optional<std::string>> read_gpu_preferences(std::string_view value_name) {
  return read_exe_keyed(kPreferencesKey, value_name);
}

void plan_gpu_preference(std::string_view exe_path, std::vector<ProposedChange>& changes,
                         std::vector<std::string>& hints) {
  const auto path = validate_exe_path(exe_path);
  if (!path) {
    hints.push_back(fmt::format("逐游戏 GPU 偏好不可用：{}", path.error()));
    return;
  }
  const auto data = read_gpu_preferences(*path);
  if (!data) {
    hints.push_back(fmt::format("逐游戏 GPU 偏好不可用：{}", data.error()));
    return;
  }
  // A missing value is searched as empty text, so it goes the same way as data without the field.
  if (find_field(data->value_or(""), "GpuPreference") == std::optional<std::string>("2")) return;
  // The target carries the path that validation returned, and the value is only the new field
  // content, not the whole data string of the registry value.
  changes.push_back({std::string(kExeTargetPrefix) + *path, "2", Capability::VaroGpuPreference});
}

}  // namespace graphics_adapter

}  // namespace varo::performance
