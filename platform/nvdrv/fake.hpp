#pragma once
// A scripted stand-in for the graphics driver: GPUs, displays with vibrance ranges, a table of
// custom modes, and the statuses a test wants each call to answer. Counts what was called.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nvdrv/driver.hpp"

namespace varo::platform::nvdrv {

struct FakeDisplay {
  std::string name;  // the desktop display it drives
  DvcInfoEx dvc{kDvcInfoVersion, 0, 0, 63, 0};
  DriverStatus dvc_status = kOk, set_status = kOk;
};

struct FakeModeDisplay {
  std::uint32_t id = 0;
  bool connected = true, mst_root = false;
  std::vector<CustomDisplay> modes;
};

struct FakeScript {
  std::set<std::uint32_t> missing;  // function ids the driver does not offer
  DriverStatus init_status = kOk;
  std::uint32_t gpus = 1;
  DriverStatus gpu_status = kOk;
  std::vector<FakeDisplay> displays;
  std::vector<FakeModeDisplay> mode_displays;
  DriverStatus timing_status = kOk, try_status = kOk, save_status = kOk, revert_status = kOk, delete_status = kOk;
  double pclk_scale = 1.0;  // skews the timings it computes, to reach the refresh checks
};

// The script from JSON: {"missing": [ids], "init_status", "gpus", "gpu_status",
// "displays": [{"name", "dvc": [cur, min, max, default], "dvc_status", "set_status"}],
// "mode_displays": [{"id", "connected", "mst_root", "modes": [[w, h, refresh]]}],
// "timing_status", "try_status", "save_status", "revert_status", "delete_status", "pclk_scale"}.
Result<FakeScript> fake_script_from_json(const nlohmann::json& j);

class FakeDriver : public Driver {
 public:
  explicit FakeDriver(FakeScript script) : s_(std::move(script)) {}

  bool offers(std::uint32_t id) override;
  DriverStatus initialize() override;
  DriverStatus enum_physical_gpus(std::array<Handle, 64>& gpus, std::uint32_t& count) override;
  DriverStatus associated_display_handle(const std::string& name, Handle& display) override;
  DriverStatus get_dvc_info(Handle display, std::uint32_t output_id, DvcInfoEx& info) override;
  DriverStatus set_dvc_level(Handle display, std::uint32_t output_id, const DvcInfoEx& info) override;
  DriverStatus connected_display_ids(Handle gpu, DisplayIds* ids, std::uint32_t& count, std::uint32_t flags) override;
  DriverStatus enum_custom_display(std::uint32_t display_id, std::uint32_t index, CustomDisplay& out) override;
  DriverStatus get_timing(std::uint32_t display_id, const TimingInput& input, Timing& out) override;
  DriverStatus try_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) override;
  DriverStatus save_custom_display(const std::uint32_t* ids, std::uint32_t count, std::uint32_t output_only,
                                   std::uint32_t monitor_only) override;
  DriverStatus revert_custom_display_trial(const std::uint32_t* ids, std::uint32_t count) override;
  DriverStatus delete_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) override;

  // Calls by function id.
  std::uint32_t calls(std::uint32_t id) const;
  // The level each display was last set to.
  std::optional<std::int32_t> level_of(const std::string& name) const;
  // The script as it stands (modes saved and deleted).
  FakeScript script() const;
  void set_script(FakeScript s);
  bool trial_active() const;

 private:
  void count(std::uint32_t id);
  FakeModeDisplay* mode_display(std::uint32_t id);
  mutable std::mutex mu_;
  FakeScript s_;
  std::map<std::uint32_t, std::uint32_t> calls_;
  std::optional<std::pair<std::uint32_t, CustomDisplay>> trial_;
};

// A custom record for width x height at `refresh` as the fake computes it (CVT-RB).
CustomDisplay fake_mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);

}  // namespace varo::platform::nvdrv
