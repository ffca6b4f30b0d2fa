#pragma once
// The settings that are not per-user registry values: the timer resolution, the power-mode overlay
// (the platform profile) and the request that keeps the display and system awake.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/result.hpp"

namespace varo::performance {

namespace schedule_adapter {
// (coarsest, finest, current) in 100-ns units.
Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> query_timer_resolution();
// Requests an interval: it stays ours until released.
Status set_timer_resolution(std::uint32_t interval);
// Gives up our request (what a restore does, rather than asking for the old interval again,
// which would keep a fine timer requested).
Status release_timer_resolution();
// The interval this program requests, 0 when none.
std::uint32_t requested_timer_resolution();
// What a plan wants (the larger of finest and 0.5 ms); none when the system runs that fine already.
std::optional<std::uint32_t> plan_timer_resolution(std::uint32_t finest, std::uint32_t current);
}  // namespace schedule_adapter

namespace power_overlay {
inline constexpr std::string_view kMaxPerformance = "ded574b5-45a0-4f42-8737-46345c09c238";
inline constexpr std::string_view kBalanced = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kLowPower = "961cc777-2547-4f9d-8174-7d86181b8a7a";
bool guid_form(std::string_view text);
// The GUID a platform profile stands for, and back.
std::string profile_guid(std::string_view profile);
Result<std::string> read_active_overlay();
Result<std::string> read_current();
Status write_overlay(std::string_view value);
}  // namespace power_overlay

namespace execution_state {
inline std::atomic<bool> DISPLAY_AWAKE_HELD{false};  // display_awake_requested
Status set_display_awake(bool on);
Status write_display_awake(std::string_view value);
std::string read_display_awake();
}  // namespace execution_state

}  // namespace varo::performance
