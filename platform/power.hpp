#pragma once
// Power settings as the performance tuner expects them, on what Linux has:
// - powercfg's active scheme is the cpufreq governor of every policy (performance, powersave and
//   schedutil wear the Windows schemes' GUIDs; any other governor a GUID derived from its name);
// - the power-mode overlay is the ACPI platform profile;
// - the timer resolution is the clock's resolution (Linux timers are high-resolution already);
// - keeping the display and system awake is a logind idle/sleep inhibitor.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_tool.hpp"

namespace varo::platform::power {

inline constexpr std::string_view kHighPerformanceScheme = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
inline constexpr std::string_view kPowerSaverScheme = "a1841308-3541-4fab-bc81-f71556f20b4a";
inline constexpr std::string_view kBalancedScheme = "381b4222-f694-41f0-9685-ff5bb260df2e";

// The GUID a governor stands for (lower case).
std::string governor_scheme(std::string_view governor);
// "powercfg /getactivescheme" and "powercfg /setactive GUID", with powercfg's output text
// ("Power Scheme GUID: {guid}  ({name})") and exit codes; policies that disagree, or no cpufreq at
// all, make the query fail (exit 1, the reason on standard error).
ToolRun run_powercfg(const std::vector<std::string>& args);

// The ACPI platform profile ("performance", "balanced", "low-power", …): the errno when the
// system has none (ENOENT) or it cannot be read.
std::expected<std::string, int> platform_profile();
std::expected<std::vector<std::string>, int> platform_profile_choices();
std::expected<void, int> set_platform_profile(std::string_view profile);

// USB selective suspend is usbcore's default autosuspend delay in seconds; a negative delay
// switches it off.
std::expected<int, int> usb_autosuspend();
std::expected<void, int> set_usb_autosuspend(int seconds);
// The network interfaces in /sys/class/net (name order).
std::vector<std::string> net_interfaces();
// A physical (device-backed), wired (Ethernet, not wireless) interface that is up.
bool is_up_physical_wired(const std::string& name);

// The timer resolution in 100-ns units: the coarsest tick and the finest (= current) resolution
// of the monotonic clock, at least 1.
struct TimerResolution {
  std::uint32_t coarsest = 0;
  std::uint32_t finest = 0;
  std::uint32_t current = 0;
};
std::expected<TimerResolution, int> timer_resolution();

// Holds or lets go of a logind inhibitor of idle and sleep, one at most for the process; the
// reason the user sees is `why`. The error is logind's (or the bus's) message.
std::expected<void, std::string> hold_awake(bool on, const std::string& why);
bool awake_held();

// Whether this user could make the change at all (a root-owned sysfs file, no logind on the bus):
// the system's reason when not. They change nothing.
std::expected<void, std::string> scheme_writable();
std::expected<void, std::string> profile_writable();
std::expected<void, std::string> awake_available();

#ifdef VARO_TEST_BUILD
// Test seams: a private /sys tree (also VARO_TEST_SYSFS_ROOT) and the bus address of a stand-in
// logind (also VARO_TEST_LOGIND_BUS).
void set_sysfs_root(std::filesystem::path root);
void set_logind_bus(std::string address);
#endif

}  // namespace varo::platform::power
