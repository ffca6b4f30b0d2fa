#pragma once
// The fixed catalogue of tuning capabilities: every change, skipped change and plan is labelled with
// one of them. The catalogue describes; it never decides what gets planned.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::performance {

enum class Capability {
  VaroProcessPriority,
  VaroCpuAffinity,
  BackgroundPriority,
  TemporaryPowerPlan,
  AccessibilityKeys,
  PointerPrecision,
  GameDvr,
  GameModeGuard,
  BackgroundThrottle,
  NotificationQuiet,
  DisplayAwake,
  PowerOverlay,
  VaroIoPriority,
  VaroPagePriority,
  VaroPowerThrottling,
  VaroGpuPriority,
  WindowedOptimization,
  VaroGpuPreference,
  FrameThreadBoost,
  TimerResolution,
  ForegroundPriorityBoost,
  MMCSSGamesReadonlyProbe,
  AppCompatLayers,
  GpuClockLockReadonly,
  GsyncWindowedReadonly,
  EnduranceGamingReadonly,
  AutoMaintenanceReadonly,
  RouteHopReadonly,
  SystemEnvironmentReadonly,
  PowerSubschemeReadonly,
};
inline constexpr int kCapabilityCount = 30;

enum class CapabilityRisk { Low, Medium };

struct CapabilityInfo {
  Capability id;
  const char* title;
  CapabilityRisk risk;
  bool supported;
  bool writable;
  const char* reason;
};

// Whether a capability changes something Linux reads; the others are never planned.
bool available_on_linux(Capability c);
// The title the catalogue shows ("Varo 进程优先级").
std::string_view capability_title(Capability c);

// The id used in every JSON form ("varo_process_priority").
std::string_view capability_id(Capability c);
// The name a message prints ("TemporaryPowerPlan").
std::string_view capability_name(Capability c);
// Reads a capability from JSON: its id as a string, or an object with that single key and a null
// value; anything else is the reader's unknown-variant or type error.
Result<Capability> capability_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json capability_to_json(Capability c);

// The 30 entries in catalogue order (not enumeration order), built fresh on each call.
std::vector<CapabilityInfo> capability_catalogue();
// The catalogue as the command answers it: objects with id, title, risk, supported, writable,
// reason, in that key order.
nlohmann::ordered_json capabilities_json();

}  // namespace varo::performance
