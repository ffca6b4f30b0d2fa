#include "capture_helper/probe.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "capture_helper/gate_failure.hpp"
#include "capture_helper/protocol.hpp"
#include "capture_helper/pulse.hpp"
#include "capture_helper/text.hpp"
#include "capture_helper/video_capture.hpp"

namespace lumo::capture {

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
  std::string doc = fmt::format(
      R"({{"protocol":7,"platform":"linux","platformBuild":{},"videoCapture":{},"captureBorderControl":{},)"
      R"("microphone":true,"softwareVP8":true,"processAudio":{},"processAudioExclusion":{},"systemAudio":{},)"
      R"("adapters":[)",
      JsonQuote(c.platform_build), c.video_capture, c.capture_border_control, c.process_audio,
      c.process_audio_exclusion, c.system_audio);
  for (std::size_t a = 0; a < c.adapters.size(); ++a) {
    const auto& ad = c.adapters[a];
    if (a) doc += ',';
    doc += fmt::format(R"({{"index":{},"name":{},"identity":{},"hardwareH264":[)", ad.index,
                       JsonQuote(AsciiNarrow(ad.name)), JsonQuote(AdapterIdentityText(ad.luid_high, ad.luid_low)));
    for (std::size_t e = 0; e < ad.hardware_h264.size(); ++e) {
      const auto& en = ad.hardware_h264[e];
      if (e) doc += ',';
      doc += fmt::format(R"({{"index":{},"name":{},"identity":{}}})", en.index, JsonQuote(AsciiNarrow(en.name)),
                         JsonQuote(en.identity));
    }
    doc += "]}";
  }
  return doc + "]}";
}

std::vector<AdapterInfo> EnumerateAdapters() {
  namespace fs = std::filesystem;
  std::vector<std::pair<int, fs::path>> nodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/drm", ec)) {
    const auto name = e.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.emplace_back(std::atoi(name.c_str() + 7), e.path());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<AdapterInfo> out;
  std::uint32_t index = 0;
  for (const auto& [number, path] : nodes) {
    const std::uint32_t position = index++;
    std::string driver;
    if (auto link = fs::read_symlink(path / "device" / "driver", ec); !ec) driver = link.filename().string();
    // A render node of a software rasteriser is no graphics adapter; its index still counts.
    if (driver.empty() || driver == "vgem" || driver == "vkms") continue;
    auto read = [&](const char* file) {
      std::ifstream in(path / "device" / file);
      std::string v;
      in >> v;
      return v;
    };
    AdapterInfo a;
    a.index = position;
    a.name = fmt::format("{} {}:{}", driver, read("vendor"), read("device"));
    struct stat st {};
    if (::stat(("/dev/dri/" + path.filename().string()).c_str(), &st) == 0) {
      a.luid_high = major(st.st_rdev);
      a.luid_low = minor(st.st_rdev);
    } else {
      a.luid_low = static_cast<std::uint32_t>(number);
    }
    out.push_back(std::move(a));
  }
  return out;
}

void WriteCapabilities() {
  Capabilities caps;
  utsname u{};
  if (::uname(&u) != 0) ThrowGateFailure("windows-version", "could not read Windows version");
  caps.platform_build = KernelBuildNumber(u.release);
  caps.video_capture = VideoCaptureAvailable();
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
  caps.adapters = EnumerateAdapters();
  const std::string doc = CapabilitiesJson(caps);
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    ThrowGateFailure("capability-output", "could not write the capability result");
}

}  // namespace lumo::capture
