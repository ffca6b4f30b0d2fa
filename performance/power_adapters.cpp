#include "performance/power_adapters.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/power.hpp"

namespace varo::performance {

namespace schedule_adapter {

namespace {
std::mutex g_timer_mu;
std::uint32_t g_timer_request = 0;
}  // namespace

Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> query_timer_resolution() {
  const auto r = platform::power::timer_resolution();
  if (!r || r->current == 0) return fail("读取计时器分辨率失败：0x0");
  return std::tuple{r->coarsest, r->finest, r->current};
}

Status set_timer_resolution(std::uint32_t interval) {
  // Linux timers already run at the clock's resolution: a request only has to be remembered.
  const auto r = platform::power::timer_resolution();
  if (!r) return fail("设置计时器分辨率失败：0xC0000001");
  if (interval < r->finest || interval > r->coarsest) return fail("设置计时器分辨率失败：0xC000000D");
  std::lock_guard lk(g_timer_mu);
  g_timer_request = interval;
  return {};
}

Status release_timer_resolution() {
  std::lock_guard lk(g_timer_mu);
  g_timer_request = 0;
  return {};
}

std::uint32_t requested_timer_resolution() {
  std::lock_guard lk(g_timer_mu);
  return g_timer_request;
}

std::optional<std::uint32_t> plan_timer_resolution(std::uint32_t finest, std::uint32_t current) {
  const std::uint32_t wanted = std::max<std::uint32_t>(finest, 5000);
  if (current <= wanted) return std::nullopt;
  return wanted;
}

}  // namespace schedule_adapter

namespace power_overlay {

bool guid_form(std::string_view g) {
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

namespace {
struct Profile {
  std::string_view name;
  std::string_view guid;
};
constexpr Profile kProfiles[] = {{"performance", kMaxPerformance}, {"balanced", kBalanced}, {"low-power", kLowPower}};
}  // namespace

std::string profile_guid(std::string_view profile) {
  for (const auto& p : kProfiles)
    if (p.name == profile) return std::string(p.guid);
  // Profiles Windows has no slider position for (cool, quiet, balanced-performance, …) get a GUID
  // of their own, so that the original is put back exactly.
  return platform::power::governor_scheme(std::string("platform-profile:") + std::string(profile));
}

Result<std::string> read_active_overlay() {
  const auto profile = platform::power::platform_profile();
  if (!profile) return fail("当前系统不支持读取电源性能滑块");
  // Profile names are short lower-case words; anything else in that file is not one.
  const bool word =
      !profile->empty() && profile->size() <= 64 && std::all_of(profile->begin(), profile->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  if (!word) return fail("无法解析电源性能滑块 GUID");
  return profile_guid(*profile);
}

Result<std::string> read_current() {
  auto guid = VARO_TRY(read_active_overlay());
  if (text::iequals_ascii(guid, kMaxPerformance)) return std::string("max-performance");
  return guid;
}

Status write_overlay(std::string_view value) {
  std::string guid = value == "max-performance" ? std::string(kMaxPerformance) : std::string(value);
  if (guid.size() != 36) return fail("电源性能滑块值不是合法 GUID");
  if (!guid_form(guid)) return fail("GUID 格式无效");
  guid = text::ascii_lower(guid);
  // The profile this GUID stands for, among those the system offers.
  std::vector<std::string> offered;
  if (auto choices = platform::power::platform_profile_choices()) offered = *choices;
  for (const auto& p : kProfiles) offered.emplace_back(p.name);
  std::optional<std::string> profile;
  for (const auto& name : offered)
    if (profile_guid(name) == guid) profile = name;
  if (!profile) return fail(fmt::format("设置 ACPI 平台性能档位失败：本机不提供与 {} 对应的档位", guid));
  if (auto w = platform::power::set_platform_profile(*profile); !w)
    return fail(fmt::format("设置 ACPI 平台性能档位失败：{}", w.error()));
  const auto back = VARO_TRY(read_active_overlay());
  if (!text::iequals_ascii(back, guid)) return fail("电源性能滑块写后读回不一致");
  return {};
}

}  // namespace power_overlay

namespace execution_state {

namespace {
constexpr const char* kReason = "Varo Vodorez 对局显示唤醒";
}

Status set_display_awake(bool on) {
  if (auto r = platform::power::hold_awake(on, kReason); !r) {
    return fail(on ? fmt::format("创建显示唤醒请求失败：{}", r.error()) : r.error());
  }
  return {};
}

Status write_display_awake(std::string_view value) {
  if (value != "true" && value != "false") return fail("显示唤醒值必须是 true 或 false");
  const bool on = value == "true";
  VARO_TRY(set_display_awake(on));
  DISPLAY_AWAKE_HELD.store(on);
  return {};
}

std::string read_display_awake() { return DISPLAY_AWAKE_HELD.load() ? "true" : "false"; }

}  // namespace execution_state

}  // namespace varo::performance
