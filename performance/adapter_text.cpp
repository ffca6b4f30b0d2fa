#include "performance/adapter_text.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "performance/process_tuning.hpp"
#include "performance/registry_adapters.hpp"

// The text side of the adapters: finding values in reg.exe's output and checking targets, paths and
// values. Nothing here touches the system.
namespace varo::performance {

namespace detail {

std::optional<std::pair<std::string, std::string>> split_hkcu(std::string_view rest) {
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::pair{"HKCU\\" + std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

std::optional<std::uint32_t> parse_u32_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || t.front() == '-') return std::nullopt;
  return v;
}

// The loose finders: a trimmed line that starts with the name, the type text somewhere after it.
std::optional<std::string> loose_data(std::string_view line, std::string_view name, std::string_view type) {
  const std::string_view t = text::trim_unicode(line);
  if (!t.starts_with(name)) return std::nullopt;
  const std::string_view rest = t.substr(name.size());
  const auto at = rest.find(type);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text::trim_unicode(rest.substr(at + type.size())));
}

Result<std::string> validate_path(std::string_view path, std::string_view refusal) {
  if (path.empty() || text::trim_unicode(path) != path ||
      path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return fail("Varo 可执行文件路径无效");
  std::string_view p = path;
  if (p.size() > 3 && p.starts_with("\\\\?\\")) p.remove_prefix(4);
  const std::string_view name = procfs::path_basename(p);
  if (name.empty() || !text::is_valid_utf8(name)) return fail("Varo 文件名无效");
  const bool game = text::iequals_ascii(name, "r5varo.exe") || text::iequals_ascii(name, "r5varo_dx12.exe");
  if (!game || !app_compat::is_absolute_path(p)) return fail(std::string(refusal));
  return std::string(p);
}

}  // namespace detail

using namespace detail;

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> dword_data_text(std::string_view data) {
  if (!data.starts_with("0x")) return std::nullopt;
  const auto v = parse_hex_u32(data.substr(2));
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

std::optional<std::string> find_value_strict(std::string_view out, std::string_view name, std::string_view type,
                                             StrictData rule) {
  for (const auto& line : output_lines(out)) {
    const std::string_view t = text::trim_unicode(line);
    if (!t.starts_with(name) || t.size() <= name.size()) continue;
    if (t[name.size()] != ' ' && t[name.size()] != '\t') continue;
    const std::string_view rest = t.substr(name.size());
    const auto at = rest.find(type);
    if (at == std::string_view::npos) continue;
    std::string data(text::trim_unicode(rest.substr(at + type.size())));
    switch (rule) {
      case StrictData::NonEmpty:
        if (data.empty()) continue;
        return data;
      case StrictData::AllowEmpty: return data;
      case StrictData::HexDword:
        if (auto d = dword_data_text(data)) return d;
        continue;
    }
  }
  return std::nullopt;
}

namespace schedule_adapter {

std::optional<std::string> find_reg_sz_value(std::string_view out, std::string_view name) {
  for (const auto& line : output_lines(out))
    if (auto d = loose_data(line, name, "REG_SZ"); d && !d->empty()) return d;
  return std::nullopt;
}

std::optional<std::string> find_reg_dword_value(const std::vector<std::string>& lines, std::string_view name) {
  for (const auto& entry : lines)
    for (const auto& line : output_lines(entry))
      if (auto d = loose_data(line, name, "REG_DWORD"))
        if (auto v = dword_data_text(*d)) return v;
  return std::nullopt;
}

Result<std::uint32_t> parse_priority_separation(std::string_view value) {
  const std::string_view v = text::trim_unicode(value);
  if (v.empty()) return fail("前台时间片设置值为空");
  std::string_view digits = v;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  const auto n = parse_hex_u32(digits);
  if (!n) return fail(fmt::format("前台时间片设置值不是十六进制数字：{}", v));
  return *n;
}

std::optional<std::uint32_t> plan_priority_separation(std::uint32_t current) {
  const std::uint32_t wanted = (current & ~3u) | 2u;
  if (wanted == current) return std::nullopt;
  return wanted;
}

}  // namespace schedule_adapter

namespace input_adapter {

Result<std::pair<std::string, std::string>> split_target(std::string_view target) {
  if (!target.starts_with("hkcu:")) return fail("仅允许当前用户的输入设置");
  auto split = split_hkcu(target.substr(5));
  if (!split) return fail("输入设置目标格式无效");
  return *split;
}

}  // namespace input_adapter

namespace session_adapter {

Result<std::pair<std::string, std::string>> split_target(std::string_view target) {
  if (!target.starts_with("hkcu:")) return fail("仅允许当前用户的会话设置");
  auto split = split_hkcu(target.substr(5));
  if (!split) return fail("会话设置目标格式无效");
  return *split;
}

}  // namespace session_adapter

namespace app_compat {

bool is_absolute_path(std::string_view p) {
  // A path of this system (leading "/"), or of a Windows program under Wine (drive or share).
  if (!p.empty() && p.front() == '/') return true;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && static_cast<unsigned char>(p[0]) < 0x80 &&
      p[1] == ':' && p[2] == '\\')
    return true;
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

Result<std::string> validate_exe_path(std::string_view path) {
  return validate_path(path, "兼容层仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径");
}

Result<std::string> check_target(Capability capability, std::string_view target) {
  if (capability != Capability::AppCompatLayers) return fail("拒绝非兼容层目标");
  if (!target.starts_with("appcompat:")) return fail("拒绝非白名单兼容层目标");
  return validate_exe_path(target.substr(10));
}

}  // namespace app_compat

namespace graphics_adapter {

Result<std::string> validate_exe_path(std::string_view path) {
  return validate_path(path, "GPU 偏好仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径");
}

std::optional<std::string> find_field(std::string_view data, std::string_view field) {
  while (true) {
    const auto semi = data.find(';');
    const std::string_view piece = text::trim_unicode(data.substr(0, semi));
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      if (text::iequals_ascii(text::trim_unicode(piece.substr(0, eq)), field))
        return std::string(text::trim_unicode(piece.substr(eq + 1)));
    if (semi == std::string_view::npos) return std::nullopt;
    data.remove_prefix(semi + 1);
  }
}

Result<Checked> check_target(Capability capability, std::string_view target) {
  if (capability == Capability::WindowedOptimization && target == kGlobalTarget) return Checked(GlobalSwitch{});
  if (capability == Capability::VaroGpuPreference && target.starts_with(kExeTargetPrefix))
    return Checked(VARO_TRY(validate_exe_path(target.substr(kExeTargetPrefix.size()))));
  return fail("拒绝非白名单图形设置目标");
}

}  // namespace graphics_adapter

}  // namespace varo::performance

namespace varo::performance::process {

using detail::parse_u32_plus;

bool is_game_name(std::string_view name) {
  return text::iequals_ascii(name, "r5varo.exe") || text::iequals_ascii(name, "r5varo_dx12.exe");
}

constexpr std::uint32_t kExecutionSpeed = 1;  // PROCESS_POWER_THROTTLING_EXECUTION_SPEED

Result<std::int32_t> parse_bounded_value(std::string_view text, std::int32_t min, std::int32_t max,
                                         std::string_view label) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const bool bad_minus = !text.empty() && text.front() == '+' && !digits.empty() && digits.front() == '-';
  if (digits.empty() || bad_minus || ec != std::errc() || end != digits.data() + digits.size() || digits == "-")
    return fail(fmt::format("{}值无效", label));
  if (v < min || v > max) return fail(fmt::format("{}超出白名单", label));
  return v;
}

std::string render_power_throttling(ThrottleMasks m) {
  if ((m.control & kExecutionSpeed) && (m.state & kExecutionSpeed)) return "on";
  if (m.control == 1 && m.state == 0) return "off";
  return fmt::format("raw:{}:{}", m.control, m.state);
}

Result<ThrottleMasks> parse_power_throttling(std::string_view text) {
  if (text == "off") return ThrottleMasks{1, 0};
  if (text == "on") return ThrottleMasks{1, 1};
  if (text.starts_with("raw:")) {
    const std::string_view rest = text.substr(4);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      const auto control = parse_u32_plus(rest.substr(0, colon));
      if (!control) return fail("电源节流 control 无效");
      const auto state = parse_u32_plus(rest.substr(colon + 1));
      if (!state) return fail("电源节流 state 无效");
      if (*control > 3 || (*state & ~*control) != 0) return fail("电源节流掩码超出白名单");
      return ThrottleMasks{*control, *state};
    }
  }
  return fail(fmt::format("恢复的电源节流状态无效：{}", text));
}

}  // namespace varo::performance::process
