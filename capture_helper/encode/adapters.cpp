#include "capture_helper/encode/adapters.hpp"

#include <x264.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace lumo::capture {

namespace {
std::mutex catalog_mutex;
std::function<std::vector<EncoderActivation>(const Adapter&)> catalog_override;
}  // namespace

EncoderActivation X264Activation() {
  EncoderActivation a;
  a.friendly_name = "libx264 H.264 Encoder";
  a.identity = "libx264/" + std::to_string(X264_BUILD);
  return a;
}

std::vector<Adapter> EnumerateAdapters() {
  Adapter cpu;
  cpu.index = 0;
  cpu.description.description = "CPU encoding adapter";
  cpu.description.luid_low = 1;
  return {cpu};
}

Outcome<Adapter> FindAdapter(const std::vector<Adapter>& adapters, std::uint32_t index) {
  for (const auto& a : adapters)
    if (a.index == index) return a;
  return Fail("adapter-select", "selected DXGI adapter index is unavailable");
}

DeviceContext CreateDeviceContext(const Adapter& adapter) {
  DeviceContext c;
  c.device = std::make_shared<GraphicsDevice>();
  c.device->name = adapter.description.description;
  c.feature_level = 0xb000;
  return c;
}

std::vector<EncoderActivation> EnumerateHardwareEncoders(const Adapter& adapter) {
  std::vector<EncoderActivation> list;
  {
    std::lock_guard lock(catalog_mutex);
    if (catalog_override) list = catalog_override(adapter);
    else list.push_back(X264Activation());
  }
#if VARO_TEST_BUILD
  // Test builds can make every transform refuse activation, to walk the fallback path in a
  // real run of the program.
  if (const char* fault = std::getenv("LUMO_CAPTURE_TEST_MFT_FAULT"); fault && std::string_view(fault) == "not-async")
    for (auto& a : list) a.asynchronous = false;
#endif
  return list;
}

Outcome<std::vector<EncoderActivation>> RequireHardwareEncoders(const Adapter& adapter) {
  auto list = EnumerateHardwareEncoders(adapter);
  if (list.empty()) return Fail("mft-hardware-enumeration", "selected adapter exposed no hardware NV12-to-H264 MFT");
  return list;
}

Outcome<HardwareMft> ActivateHardwareEncoder(const std::vector<EncoderActivation>& list, std::uint32_t index,
                                             const DeviceContext& context) {
  if (index >= list.size()) return Fail("mft-select", "selected hardware MFT index is unavailable");
  const auto& a = list[index];
  if (a.friendly_name.empty()) return Fail("mft-identity", "hardware MFT has no friendly-name attribute");
  if (!a.hardware_url)
    return Fail("mft-hardware-identity", "hardware-only activation omitted its hardware URL attribute");
  if (!a.asynchronous) return Fail("mft-async-readback", "hardware MFT is not asynchronous");
  if (!a.device_aware) return Fail("mft-d3d11-aware-readback", "hardware MFT is not D3D11-aware");
  HardwareMft mft;
  mft.name = a.friendly_name;
  mft.identity = a.identity;
  mft.device = context.device.get();
  return mft;
}

Outcome<> CheckDeadline(SteadyTime deadline) {
  if (std::chrono::steady_clock::now() >= deadline)
    return Fail("codec-probe-timeout", "native codec selection exceeded its time budget");
  return {};
}

void SetEncoderCatalogForTesting(std::function<std::vector<EncoderActivation>(const Adapter&)> catalog) {
  std::lock_guard lock(catalog_mutex);
  catalog_override = std::move(catalog);
}

}  // namespace lumo::capture
