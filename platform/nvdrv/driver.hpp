#pragma once
// The narrow interface in front of the graphics driver's display functions: the calls the colour
// filter (digital vibrance) and the custom resolutions make, each answering a driver status
// (0 = success) and filling the driver's records. Three implementations stand behind it: vibrance
// as a RandR colour matrix on outputs whose KMS driver offers one ("CTM"), custom modes on RandR,
// and a scripted fake for test builds.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::platform::nvdrv {

using DriverStatus = std::int32_t;
using Handle = std::uintptr_t;  // a GPU or display handle: opaque, never 0 when valid

inline constexpr DriverStatus kOk = 0;
inline constexpr DriverStatus kError = -1;
inline constexpr DriverStatus kInvalidArgument = -5;
inline constexpr DriverStatus kDeviceNotFound = -6;
inline constexpr DriverStatus kEndEnumeration = -7;
inline constexpr DriverStatus kIncompatibleStructVersion = -9;
inline constexpr DriverStatus kNotSupported = -104;

// Function ids, as the driver publishes them.
namespace fn {
inline constexpr std::uint32_t kInitialize = 0x0150E828;
inline constexpr std::uint32_t kEnumPhysicalGpus = 0xE5AC921F;
inline constexpr std::uint32_t kAssociatedDisplayHandle = 0x35C29134;
inline constexpr std::uint32_t kGetDvcInfoEx = 0x0E45002D;
inline constexpr std::uint32_t kSetDvcLevelEx = 0x4A82C2B1;
inline constexpr std::uint32_t kConnectedDisplayIds = 0x0078DBA2;
inline constexpr std::uint32_t kEnumCustomDisplay = 0xA2072D59;
inline constexpr std::uint32_t kGetTiming = 0x175167E9;
inline constexpr std::uint32_t kTryCustomDisplay = 0x1F7DB630;
inline constexpr std::uint32_t kSaveCustomDisplay = 0x49882876;
inline constexpr std::uint32_t kRevertCustomDisplayTrial = 0xCBBD40F0;
inline constexpr std::uint32_t kDeleteCustomDisplay = 0x552E5B9B;
}  // namespace fn

// Record versions: structure size in the low half, structure version in the high half.
inline constexpr std::uint32_t kDvcInfoVersion = 0x10014;
inline constexpr std::uint32_t kDisplayIdsVersion = 0x30010;
inline constexpr std::uint32_t kCustomDisplayVersion = 0x10090;
inline constexpr std::uint32_t kTimingInputVersion = 0x10020;
inline constexpr std::uint32_t kTimingTypeCvtRb = 6;

struct DvcInfoEx {
  std::uint32_t version = kDvcInfoVersion;
  std::int32_t current_level = 0, min_level = 0, max_level = 0, default_level = 0;
};

struct DisplayIds {
  std::uint32_t version = kDisplayIdsVersion;
  std::uint32_t connector_type = 0;
  std::uint32_t display_id = 0;
  std::uint32_t flags = 0;  // bit 1: a multi-stream root node; bit 6: connected
};
inline constexpr std::uint32_t kFlagMultiStreamRoot = 1u << 1;
inline constexpr std::uint32_t kFlagConnected = 1u << 6;

struct Timing {
  std::uint16_t h_visible = 0, h_border = 0, h_front_porch = 0, h_sync_width = 0, h_total = 0;
  std::uint8_t h_sync_pol = 0;  // 0 positive, 1 negative
  std::uint16_t v_visible = 0, v_border = 0, v_front_porch = 0, v_sync_width = 0, v_total = 0;
  std::uint8_t v_sync_pol = 0;
  std::uint16_t interlaced = 0;
  std::uint32_t pclk = 0;  // pixel clock in units of 10 kHz
  bool operator==(const Timing&) const = default;
};

struct CustomDisplay {
  std::uint32_t version = kCustomDisplayVersion;
  std::uint32_t width = 0, height = 0, depth = 0, color_format = 0;
  std::array<float, 4> src_partition{0, 0, 1, 1};
  float x_ratio = 1, y_ratio = 1;
  Timing timing;
  bool hw_mode_set_only = false;
};

struct TimingInput {
  std::uint32_t version = kTimingInputVersion;
  std::uint32_t width = 0, height = 0;
  float rr = 0;
  std::array<std::uint32_t, 3> flag{};
  std::uint32_t type = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Whether the driver offers the function with this id (a missing one cannot be called).
  virtual bool offers(std::uint32_t id) = 0;
  virtual DriverStatus initialize() = 0;
  // Fills at most 64 handles.
  virtual DriverStatus enum_physical_gpus(std::array<Handle, 64>& gpus, std::uint32_t& count) = 0;
  virtual DriverStatus associated_display_handle(const std::string& name, Handle& display) = 0;
  virtual DriverStatus get_dvc_info(Handle display, std::uint32_t output_id, DvcInfoEx& info) = 0;
  virtual DriverStatus set_dvc_level(Handle display, std::uint32_t output_id, const DvcInfoEx& info) = 0;
  // `ids` null asks for the count only.
  virtual DriverStatus connected_display_ids(Handle gpu, DisplayIds* ids, std::uint32_t& count,
                                             std::uint32_t flags) = 0;
  virtual DriverStatus enum_custom_display(std::uint32_t display_id, std::uint32_t index, CustomDisplay& out) = 0;
  virtual DriverStatus get_timing(std::uint32_t display_id, const TimingInput& input, Timing& out) = 0;
  virtual DriverStatus try_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) = 0;
  virtual DriverStatus save_custom_display(const std::uint32_t* ids, std::uint32_t count, std::uint32_t output_only,
                                           std::uint32_t monitor_only) = 0;
  virtual DriverStatus revert_custom_display_trial(const std::uint32_t* ids, std::uint32_t count) = 0;
  virtual DriverStatus delete_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) = 0;
};

// The driver behind digital vibrance; fails with the loader's reason when this machine has none.
// A failure is not remembered: the next call looks again.
Result<std::shared_ptr<Driver>> load_colour_driver();
// The driver behind custom resolutions.
Result<std::shared_ptr<Driver>> load_mode_driver();
// Puts saved custom modes back on the displays (the server drops them with the connection that
// made them); logs what it did.
void restore_saved_modes();

#ifdef VARO_TEST_BUILD
// Both loaders answer this driver (null: back to the machine's own, or VARO_FAKE_NVDRV).
void install_for_tests(std::shared_ptr<Driver> driver);
#endif

}  // namespace varo::platform::nvdrv
