#pragma once
// The competitive plan for the running game: what would change, read-only hints, an id that the
// apply path rebuilds and compares. It writes nothing to the system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "performance/journal.hpp"

namespace varo::performance {

inline constexpr std::uint64_t kPlanLifetimeMs = 300000;

struct PlanGame {
  std::uint32_t pid = 0;
  std::optional<std::string> executable_path;
};

struct PreviewPlan {
  std::uint32_t schema_version = 2;
  std::string plan_id;
  std::vector<Capability> selected_capabilities;
  std::uint64_t created_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  bool write_enabled = true;
  std::vector<PlannedChange> changes;
  std::vector<std::string> read_only_hints;
};

Result<PreviewPlan> build_plan(const std::optional<PlanGame>& game, std::uint64_t created_at_ms,
                               const std::optional<std::vector<Capability>>& selected,
                               const std::optional<std::vector<std::uint32_t>>& background_pids);
nlohmann::ordered_json plan_json(const PreviewPlan& plan);
// The "mode" argument: "competitive", or {"competitive": null}.
Status deserialize_plan_mode(const nlohmann::json& value);
// The multimedia scheduling hint (read only).
std::string mmcss_hint();

}  // namespace varo::performance
