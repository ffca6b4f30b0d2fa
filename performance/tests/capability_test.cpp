/*
 * Pins down the capability catalogue as JSON (entry order, key order, flags and totals) and the
 * conversion between ids and enum values. The ids and positions are checked literally, so adding,
 * moving or renaming a capability means updating the indexes and totals here.
 */
#include <gtest/gtest.h>

#include <set>

#include "performance/capability.hpp"

using namespace varo::performance;
using json = nlohmann::ordered_json;

TEST(CapabilityCatalogue, ListsThirtyEntriesInCatalogueOrderWithKeysInOrder) {
  const json a = capabilities_json();
  ASSERT_EQ(a.size(), 30u);
  EXPECT_EQ(a[0]["id"], "varo_process_priority");
  EXPECT_EQ(a[1]["id"], "temporary_power_plan");
  EXPECT_EQ(a[10]["id"], "varo_cpu_affinity");
  EXPECT_EQ(a[20]["id"], "background_priority");
  EXPECT_EQ(a[29]["id"], "power_subscheme_readonly");
  int writable = 0, medium = 0, supported = 0;
  for (const auto& e : a) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // The order can only be checked because json is ordered_json, which keeps insertion order; the
    // default nlohmann type sorts its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "risk", "supported", "writable", "reason"}));
    EXPECT_FALSE(e["reason"].get<std::string>().empty());
    supported += e["supported"].get<bool>();
    writable += e["writable"].get<bool>();
    // What has no Linux counterpart says so and is never offered for writing.
    if (!e["supported"].get<bool>()) {
      EXPECT_TRUE(e["reason"].get<std::string>().starts_with("Linux 上没有对应的")) << e["id"];
      EXPECT_FALSE(e["writable"].get<bool>()) << e["id"];
    }
    medium += e["risk"] == "medium";
  }
  // Nice, affinity, I/O priority, scheduling policy, governors, platform profile, logind, frame
  // threads and background programs; the registry-only settings are not available on Linux.
  EXPECT_EQ(writable, 9);
  // 18 of 30 supported leaves 12 without a Linux counterpart. As unsupported entries are never
  // writable, the 9 writable ones are among the 18, and the other 9 are read-only.
  EXPECT_EQ(supported, 18);
  for (auto c : {Capability::PointerPrecision, Capability::ForegroundPriorityBoost, Capability::MMCSSGamesReadonlyProbe,
                 Capability::VaroGpuPreference, Capability::VaroGpuPriority, Capability::TimerResolution})
    EXPECT_FALSE(available_on_linux(c)) << capability_id(c);
  EXPECT_TRUE(available_on_linux(Capability::VaroProcessPriority));
  EXPECT_EQ(medium, 17);
  EXPECT_EQ(a[5]["id"], "game_mode_guard");
  EXPECT_EQ(a[5]["risk"], "medium");
  // Medium risk does not imply writable: the two are independent fields.
  EXPECT_FALSE(a[5]["writable"].get<bool>());
  EXPECT_EQ(a[21]["id"], "m_m_c_s_s_games_readonly_probe");
  EXPECT_EQ(a[21]["risk"], "low");
  // A second call must give the same bytes.
  EXPECT_EQ(capabilities_json().dump(), a.dump());
  // Every capability appears once.
  std::set<std::string> ids;
  for (const auto& e : a) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 30u);
}

TEST(CapabilityCatalogue, ReadsIdsAndRefusesOthers) {
  EXPECT_EQ(capability_from_json("m_m_c_s_s_games_readonly_probe"), Capability::MMCSSGamesReadonlyProbe);
  // The enum value equals the position in the catalogue, here 21 as in a[21], so the enum and the
  // list have to keep the same order.
  EXPECT_EQ(static_cast<int>(*capability_from_json("m_m_c_s_s_games_readonly_probe")), 21);
  // The one-key object form is accepted only with null as its value; the 1 further down is
  // refused.
  EXPECT_EQ(capability_from_json(json{{"game_dvr", nullptr}}), Capability::GameDvr);
  // Each capital of MMCSS becomes a part of its own in the id, so the natural-looking spelling is
  // unknown.
  const auto bad = capability_from_json("mmcss_games_readonly_probe");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("unknown variant `mmcss_games_readonly_probe`, expected one of `varo_process_priority`"))
      << bad.error();
  EXPECT_FALSE(capability_from_json(json{{"game_dvr", 1}}));
  EXPECT_FALSE(capability_from_json(json::object()));
  EXPECT_FALSE(capability_from_json(3));
  EXPECT_EQ(capability_to_json(Capability::TemporaryPowerPlan), "temporary_power_plan");
  // Two spellings exist for one value: the snake-case id used in JSON and the enumerator's name.
  EXPECT_EQ(capability_name(Capability::TemporaryPowerPlan), "TemporaryPowerPlan");
}
