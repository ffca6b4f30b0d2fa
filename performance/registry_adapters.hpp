#pragma once
// The per-user registry values the tuner changes for a match, read and written through reg.exe's
// command lines and output (served in process by the registry store), and the finders that take a
// value's data out of that output.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "performance/capability.hpp"
#include "platform/reg_tool.hpp"

namespace varo::performance {

// A change a planning step proposes: the target, the wanted value text, its capability.
struct ProposedChange {
  std::string target;
  std::string value;
  Capability capability;
  bool operator==(const ProposedChange&) const = default;
};

// One reg.exe run, and its output as text.
platform::ToolRun run_reg(const std::vector<std::string>& args);
std::vector<std::string> output_lines(std::string_view decoded);

// The strict finder: the trimmed line starts with the name followed by a space or tab.
enum class StrictData { NonEmpty, AllowEmpty, HexDword };
std::optional<std::string> find_value_strict(std::string_view decoded, std::string_view name, std::string_view type,
                                             StrictData rule);
// "0x" + hexadecimal digits (one "+" allowed after it) within 32 bits, as unsigned decimal text.
std::optional<std::string> dword_data_text(std::string_view data);

namespace schedule_adapter {
std::optional<std::string> find_reg_sz_value(std::string_view decoded, std::string_view name);
std::optional<std::string> find_reg_dword_value(const std::vector<std::string>& lines, std::string_view name);

inline constexpr std::string_view kPrioritySeparationTarget = "hkcu:Control Panel\\Desktop:Win32PrioritySeparation";
inline constexpr std::string_view kTimerTarget = "timer:system-resolution";
Result<std::pair<std::string, std::string>> priority_separation_key();
Result<std::string> read_priority_separation();
Result<std::uint32_t> parse_priority_separation(std::string_view text);
Status write_priority_separation(std::string_view value);
// The planned value: the low 2 bits set to 2; none when that is the current value already.
std::optional<std::uint32_t> plan_priority_separation(std::uint32_t current);
// The current value of a scheduling target: Win32PrioritySeparation in upper-case hexadecimal, or
// the timer interval in decimal.
Result<std::string> read_current(Capability capability, std::string_view target);
}  // namespace schedule_adapter

namespace input_adapter {
inline constexpr std::string_view kMouseTargets[] = {"hkcu:Control Panel\\Mouse:MouseSpeed",
                                                     "hkcu:Control Panel\\Mouse:MouseThreshold1",
                                                     "hkcu:Control Panel\\Mouse:MouseThreshold2"};
inline constexpr std::string_view kFlagsTargets[] = {"hkcu:Control Panel\\Accessibility\\Keyboard Response:Flags",
                                                     "hkcu:Control Panel\\Accessibility\\StickyKeys:Flags",
                                                     "hkcu:Control Panel\\Accessibility\\ToggleKeys:Flags"};
Status check_target(Capability capability, std::string_view target);
Result<std::pair<std::string, std::string>> split_target(std::string_view target);
Result<std::string> read_value(std::string_view target);
void plan_accessibility_flags(const std::vector<std::string>& targets, std::vector<ProposedChange>& changes,
                              std::vector<std::string>& hints);
void plan_pointer_precision(const std::vector<std::string>& targets, std::vector<ProposedChange>& changes,
                            std::vector<std::string>& hints);
}  // namespace input_adapter

namespace session_adapter {
inline constexpr std::string_view kGameDvrTarget = "hkcu:System\\GameConfigStore:GameDVR_Enabled";
inline constexpr std::string_view kToastTarget =
    "hkcu:Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications:ToastEnabled";
inline constexpr std::string_view kGameModeTarget = "hkcu:Software\\Microsoft\\GameBar:AutoGameModeEnabled";
Result<std::pair<std::string, std::string>> split_target(std::string_view target);
Result<std::string> read_dword(std::string_view target);
void plan_settings(const std::vector<ProposedChange>& wanted, std::vector<ProposedChange>& changes);
}  // namespace session_adapter

namespace app_compat {
inline constexpr std::string_view kLayersKey =
    "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr std::string_view kPlannedLayers = "~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE";
bool is_absolute_path(std::string_view path);
Result<std::string> validate_exe_path(std::string_view path);
Result<std::string> check_target(Capability capability, std::string_view target);
Result<std::optional<std::string>> read_layers(std::string_view exe_path);
}  // namespace app_compat

namespace graphics_adapter {
inline constexpr std::string_view kPreferencesKey = "HKCU\\SOFTWARE\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr std::string_view kExeTargetPrefix = "hkcu:SOFTWARE\\Microsoft\\DirectX\\UserGpuPreferences:exe:";
inline constexpr std::string_view kGlobalTarget =
    "hkcu:SOFTWARE\\Microsoft\\DirectX\\UserGpuPreferences:DirectXUserGlobalSettings:SwapEffectUpgradeEnable";
struct GlobalSwitch {};
using Checked = std::variant<GlobalSwitch, std::string>;  // the global switch, or the executable path
Result<std::string> validate_exe_path(std::string_view path);
Result<Checked> check_target(Capability capability, std::string_view target);
Result<std::optional<std::string>> read_gpu_preferences(std::string_view value_name);
std::optional<std::string> find_field(std::string_view data, std::string_view field);
// Proposes GpuPreference=2 for the executable, or adds a hint why it cannot.
void plan_gpu_preference(std::string_view exe_path, std::vector<ProposedChange>& changes,
                         std::vector<std::string>& hints);
}  // namespace graphics_adapter

}  // namespace varo::performance
