#include "capture_helper/probe.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "capture_helper/encode/adapters.hpp"
#include "capture_helper/protocol/ascii_text.hpp"
#include "capture_helper/protocol/protocol.hpp"
#include "capture_helper/pulse.hpp"

namespace lumo::capture {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

std::string KernelBuildNumber(const std::string& release) {
  unsigned long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    std::size_t digits = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      parts[k] = parts[k] * 10 + static_cast<unsigned long>(release[i] - '0');
      ++i;
      if (++digits > 6) return "0";
    }
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return std::to_string((parts[0] << 16) + (std::min(parts[1], 255ul) << 8) + std::min(parts[2], 255ul));
}

std::string CapabilitiesJson(const Capabilities& c) {
  Json adapters = Json::array();
  for (const auto& ad : c.adapters) {
    Json encoders = Json::array();
    for (const auto& en : ad.hardware_h264)
      encoders.push_back(
          Json{{"index", en.index}, {"name", AsciiNarrow(en.name)}, {"identity", PrintableAscii(en.identity)}});
    adapters.push_back(Json{{"index", ad.index},
                            {"name", AsciiNarrow(ad.name)},
                            {"identity", PrintableAscii(ad.identity)},
                            {"hardwareH264", std::move(encoders)}});
  }
  const Json doc{{"protocol", c.protocol},
                 {"platform", PrintableAscii(c.platform)},
                 {"platformBuild", PrintableAscii(c.platform_build)},
                 {"videoCapture", c.video_capture},
                 {"captureBorderControl", c.capture_border_control},
                 {"microphone", c.microphone},
                 {"softwareVP8", c.software_vp8},
                 {"processAudio", c.process_audio},
                 {"processAudioExclusion", c.process_audio_exclusion},
                 {"systemAudio", c.system_audio},
                 {"adapters", std::move(adapters)}};
  return doc.dump();
}

std::vector<lumo::capability::Adapter> ProbeAdapters() {
  std::vector<lumo::capability::Adapter> out;
  for (const auto& adapter : EnumerateAdapters()) {
    lumo::capability::Adapter info;
    info.index = adapter.index;
    info.name = adapter.description.description;
    info.identity = AdapterIdentityText(adapter.description.luid_high, adapter.description.luid_low);
    const auto encoders = EnumerateHardwareEncoders(adapter);
    for (std::uint32_t i = 0; i < encoders.size(); ++i)
      info.hardware_h264.push_back({i, encoders[i].friendly_name, encoders[i].identity});
    out.push_back(std::move(info));
  }
  return out;
}

Outcome<Capabilities> ProbeCapabilities() {
  Capabilities caps;
  caps.protocol = 7;
  caps.platform = "linux";
  caps.microphone = true;
  caps.software_vp8 = true;
  utsname u{};
  if (::uname(&u) != 0) return Fail("windows-version", "could not read the kernel version (uname)");
  caps.platform_build = KernelBuildNumber(u.release);
  caps.video_capture = true;
  caps.capture_border_control = false;  // X11 draws no capture border
  HRESULT error = 0;
  if (auto pulse = PulseConnection::Connect(error)) {
    // Per-process sound is read through monitor streams of sink inputs, which every
    // reachable server offers, in both directions.
    caps.process_audio = true;
    caps.process_audio_exclusion = true;
    if (const auto server = pulse->Server(); server && !server->default_sink.empty()) {
      const auto sink = pulse->SinkByName(server->default_sink);
      caps.system_audio = sink && !sink->monitor_source.empty();
    }
  }
  caps.adapters = ProbeAdapters();
  return caps;
}

Outcome<> WriteCapabilities() {
  const std::string doc = CapabilitiesJson(VARO_TRY(ProbeCapabilities()));
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return Fail("capability-output", "could not write the capability result");
  return {};
}

}  // namespace lumo::capture
