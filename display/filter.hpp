#pragma once
// The colour filter engine: one computed gamma ramp laid over every desktop display, digital
// vibrance moved on the driver's displays, and the baseline that puts back what was there.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::color_filter {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kBaselineFile;

struct FilterParams {
  std::int32_t vibrance = 0, brightness = 0, gamma = 0, shadows = 0, warmth = 0;
  bool operator==(const FilterParams&) const = default;
  bool neutral() const { return *this == FilterParams{}; }
  FilterParams clamped() const;
};
// The IPC form: an object of optional 32-bit integer members, or an array of up to five of them
// in declaration order. Errors are the reader's messages.
Result<FilterParams> read_filter_params(const nlohmann::ordered_json& v);
nlohmann::ordered_json to_json(const FilterParams& p);

// 256 red, 256 green, 256 blue.
using GammaRamp = std::array<std::uint16_t, 768>;
GammaRamp identity_ramp();
GammaRamp compute_ramp(const FilterParams& clamped);
std::uint32_t ramp_deviation(const GammaRamp& ramp);

// What the engine writes to and reads from: the displays of the desktop.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // Names of the desktop displays (the primary first).
  virtual Result<std::vector<std::string>> displays() = 0;
  virtual Result<GammaRamp> read_ramp(const std::string& name) = 0;
  // Failure: {found: false} when the display is gone, else the refusal's code or text.
  struct WriteError {
    bool found = true;
    std::string code;
  };
  virtual std::expected<void, WriteError> write_ramp(const std::string& name, const GammaRamp& ramp) = 0;
  // Whether the display server answers the colour question at all (advanced colour).
  virtual bool answers() = 0;
};
DisplayBackend& backend();

// The engine's operations.
Result<std::vector<std::string>> apply_filter(const FilterParams& params);
Status restore_baseline(bool reset_vibrance);
void startup_self_heal();
Status set_display_ramp(const std::string& name, const GammaRamp& ramp);
struct DisplayFailure {
  std::string name, error;
};
std::vector<DisplayFailure> set_ramp_all_displays(const GammaRamp& ramp);

// "color-filter-baseline.json": the displays' ramps from before the first filter, kept on disk
// until a restore puts them back, so a crash or kill while a filter is on loses nothing.
std::filesystem::path baseline_path();

#ifdef VARO_TEST_BUILD
void install_backend_for_tests(std::shared_ptr<DisplayBackend> b);
// Empties the baseline slot, clears both locks' broken marks and the driver cells.
void reset_for_tests();
// Marks the apply lock broken, as an earlier holder that ended abnormally would.
void break_apply_lock_for_tests();
bool baseline_held_for_tests();
#endif

}  // namespace varo::color_filter
