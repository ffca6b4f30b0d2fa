#pragma once
// Graphics adapters, their device contexts and the H.264 encoder transforms each adapter
// offers. This system has one adapter: the CPU, whose one encoder transform is libx264.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_helper/encode/texture.hpp"

namespace lumo::capture {

using SteadyTime = std::chrono::steady_clock::time_point;

struct AdapterDescription {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t luid_high = 0;
  std::uint32_t luid_low = 0;
};

struct Adapter {
  std::uint32_t index = 0;
  AdapterDescription description;
};

// The device of one adapter. Move-only, like the device it stands for.
struct DeviceContext {
  std::shared_ptr<GraphicsDevice> device;
  std::int32_t feature_level = 0;
  DeviceContext() = default;
  DeviceContext(DeviceContext&&) = default;
  DeviceContext& operator=(DeviceContext&&) = default;
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;
};

// One enumerated encoder transform before activation: the attributes activation checks.
struct EncoderActivation {
  std::string friendly_name;
  std::string identity;
  bool hardware_url = true;
  bool asynchronous = true;
  bool device_aware = true;
};

// One activated encoder transform: its name and identity, bound to a device.
struct HardwareMft {
  std::string name;
  std::string identity;
  const GraphicsDevice* device = nullptr;
};

std::vector<Adapter> EnumerateAdapters();
Outcome<Adapter> FindAdapter(const std::vector<Adapter>& adapters, std::uint32_t index);
DeviceContext CreateDeviceContext(const Adapter& adapter);
std::vector<EncoderActivation> EnumerateHardwareEncoders(const Adapter& adapter);
// The same, refused ("mft-hardware-enumeration") when the adapter offers none.
Outcome<std::vector<EncoderActivation>> RequireHardwareEncoders(const Adapter& adapter);
Outcome<HardwareMft> ActivateHardwareEncoder(const std::vector<EncoderActivation>& list, std::uint32_t index,
                                             const DeviceContext& context);
// "codec-probe-timeout" once the deadline has passed.
Outcome<> CheckDeadline(SteadyTime deadline);

// Replaces the transform list of every adapter (tests; an empty function restores it).
void SetEncoderCatalogForTesting(std::function<std::vector<EncoderActivation>(const Adapter&)> catalog);

// "libx264 H.264 Encoder" and its identity "libx264/<build>".
EncoderActivation X264Activation();

}  // namespace lumo::capture
