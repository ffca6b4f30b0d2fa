#include "share/session/validate.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::share {

namespace {

// Plain unsigned decimal: an optional "+", then digits only, no white space, within 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string_view codec_text(CodecMode m) {
  constexpr std::string_view kTexts[] = {"auto", "h264", "vp8"};
  return kTexts[static_cast<std::size_t>(m)];
}

std::string_view preference_text(PicturePreference p) {
  constexpr std::string_view kTexts[] = {"maintain-resolution", "balanced", "maintain-framerate"};
  return kTexts[static_cast<std::size_t>(p)];
}

std::string mbps_text(std::uint32_t bps) {
  // Rounding to one decimal would show 1,999,999 as "2.0", which the 2 Mbps lower limit then
  // contradicts; every significant digit is shown instead.
  std::string frac = fmt::format("{:06}", bps % 1'000'000);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}", bps / 1'000'000, frac);
}

Status check_video_profile(const publishing::VideoLayerProfile& p) {
  bool preset_size = false;
  for (const auto& preset : kSharePresets) preset_size |= p.width == preset.width && p.height == preset.height;
  if (!preset_size) return fail(fmt::format("分辨率必须是 480p/720p/1080p/1440p 之一，当前 {}×{}", p.width, p.height));
  if (p.fps < kFramerateMin || p.fps > kFramerateMax) return fail(fmt::format("帧率应在 15–60 之间，当前 {}", p.fps));
  if (p.bitrate < kBitrateMin || p.bitrate > kBitrateMax)
    return fail(fmt::format("码率应在 2–{} Mbps 之间，当前 {} Mbps", kBitrateMax / 1'000'000, mbps_text(p.bitrate)));
  return {};
}

Result<std::vector<std::string>> build_capture_video_args(const VideoCaptureConfig& c) {
  VARO_TRY(check_video_profile(c.source));
  if (c.window && (c.pid == 0 || c.creationTime == 0)) return fail("窗口采集缺少进程身份（PID 与创建时间）");
  if (!c.window && (c.pid != 0 || c.creationTime != 0)) return fail("显示器采集不应携带进程身份");
  std::vector<publishing::VideoLayerProfile> layers = c.outputs;
  if (layers.empty()) layers.push_back(c.source);
  if (layers.size() > kMaxOutputLayers) return fail(fmt::format("输出层最多 {} 个", kMaxOutputLayers));
  if (!(layers.front() == c.source)) return fail("第一个输出层必须等于源档位");
  for (const auto& l : layers) {
    if (l.width % 2 != 0 || l.height % 2 != 0 || l.width < 2 || l.width > 2560 || l.height < 2 || l.height > 1440)
      return fail(fmt::format("输出层几何不合法：{}×{}", l.width, l.height));
    if (l.fps < 1 || l.fps > 60) return fail(fmt::format("输出层帧率不合法：{}", l.fps));
    if (l.bitrate < 1000 || l.bitrate > kBitrateMax) return fail(fmt::format("输出层码率不合法：{}", l.bitrate));
    if (l.width > c.source.width || l.height > c.source.height || l.fps > c.source.fps || l.bitrate > c.source.bitrate)
      return fail("输出层不得超过源档位");
  }
  const auto& first = layers.front();
  std::vector<std::string> a{"--capture-video", c.window ? "window" : "display", std::to_string(c.sourceId),
                             std::to_string(c.pid), std::to_string(c.creationTime)};
  auto option = [&a](const char* name, std::string value) {
    a.push_back(name);
    a.push_back(std::move(value));
  };
  option("--adapter-index", std::to_string(c.adapterIndex));
  option("--mft-index", std::to_string(c.mftIndex));
  option("--width", std::to_string(first.width));
  option("--height", std::to_string(first.height));
  option("--fps", std::to_string(first.fps));
  option("--bitrate", std::to_string(first.bitrate));
  option("--preference", std::string(preference_text(c.preference)));
  option("--codec", std::string(codec_text(c.codec)));
  a.push_back("--protocol-v7");
  for (const auto& l : layers) {
    a.insert(a.end(), {"--output", std::to_string(l.width), std::to_string(l.height), std::to_string(l.fps),
                       std::to_string(l.bitrate)});
  }
  return a;
}

Result<VideoCaptureConfig> validate_start_request(const ShareStartRequest& r) {
  VideoCaptureConfig c;
  if (r.kind == "window") c.window = true;
  else if (r.kind == "display") c.window = false;
  else return fail(fmt::format("未知的源类型：{}", r.kind));

  const SharePreset* preset = nullptr;
  for (const auto& p : kSharePresets)
    if (r.resolution == p.id) preset = &p;
  if (!preset) return fail(fmt::format("分辨率档位不支持：{}", r.resolution));
  c.source = publishing::VideoLayerProfile{preset->width, preset->height, r.fps, r.bitrate};
  VARO_TRY(check_video_profile(c.source));

  if (varo::text::trim_unicode(r.creationTime).empty()) {
    c.creationTime = 0;
  } else if (auto v = parse_plain_u64(r.creationTime)) {
    c.creationTime = *v;
  } else {
    return fail(fmt::format("进程创建时间不合法：{}", r.creationTime));
  }
  auto source_id = parse_plain_u64(r.sourceId);
  if (!source_id) return fail(fmt::format("源 ID 不合法：{}", r.sourceId));
  c.sourceId = *source_id;

  if (r.codec == "auto") c.codec = CodecMode::Auto;
  else if (r.codec == "h264") c.codec = CodecMode::H264;
  else if (r.codec == "vp8") c.codec = CodecMode::Vp8;
  else return fail(fmt::format("未知的编码模式：{}", r.codec));

  if (r.preference == "balanced") c.preference = PicturePreference::Balanced;
  else if (r.preference == "maintain-framerate") c.preference = PicturePreference::MaintainFramerate;
  else if (r.preference == "maintain-resolution") c.preference = PicturePreference::MaintainResolution;
  else return fail(fmt::format("未知的画面偏好：{}", r.preference));

  c.pid = r.pid;
  c.adapterIndex = r.adapterIndex;
  c.mftIndex = r.mftIndex;
  c.audio = r.audio;
  VARO_TRY(build_capture_video_args(c));
  return c;
}

}  // namespace varo::share
