#include "capture_helper/frame.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "capture_helper/protocol/failure.hpp"
#include "platform/x11/monitors.hpp"

namespace lumo::capture {

PresentationSizeTracker::Source X11PresentationSource(varo::platform::x11::Connection& display, TargetKind kind,
                                                      std::uint64_t source) {
  namespace x11 = varo::platform::x11;
  PresentationSizeTracker::Source s;
  s.monitor = [&display, kind, source]() -> std::optional<std::pair<std::uint64_t, bool>> {
    if (kind == TargetKind::Display) {
      if (!x11::find_monitor(display, source)) return std::nullopt;
      return std::pair{source, true};
    }
    const auto filled = x11::monitor_filled_by(display, static_cast<std::uint32_t>(source));
    if (!filled) return std::nullopt;
    return std::pair{*filled, true};
  };
  s.paths = [&display](std::uint64_t monitor) {
    std::vector<DisplayPath> paths;
    for (const auto& p : x11::output_paths(display, monitor))
      paths.push_back(DisplayPath{p.connected, p.stretched, p.source_width, p.source_height, p.active_width,
                                  p.active_height, p.rotation});
    return paths;
  };
  return s;
}

FrameImage CopyOpaque(const varo::platform::x11::GrabbedPixels& grab) {
  FrameImage out;
  out.width = grab.width;
  out.height = grab.height;
  out.stride = grab.width * 4;
  out.pixels.resize(static_cast<std::size_t>(out.stride) * grab.height);
  // Copy and make opaque in one pass: a full-screen frame is this path's biggest copy.
  const std::size_t width = grab.width;
  for (std::uint32_t row = 0; row < grab.height; ++row) {
    const std::uint8_t* src = grab.data + static_cast<std::size_t>(row) * grab.stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(row) * out.stride;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 4 <= width; i += 4) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(px, alpha));
    }
#endif
    for (; i < width; ++i) {
      std::uint32_t px;
      std::memcpy(&px, src + i * 4, 4);
      px |= 0xFF000000u;
      std::memcpy(dst + i * 4, &px, 4);
    }
  }
  return out;
}

FrameImage IconImage(const varo::platform::x11::Icon& icon) {
  return FrameImage{PixelFormat::Bgra8, icon.width, icon.height, icon.width * 4, icon.bgra};
}

float HalfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::uint16_t FloatToHalf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  const std::uint32_t mant = bits & 0x7FFFFF;
  if (exp <= 0) return sign;
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  return static_cast<std::uint16_t>(sign | (exp << 10) | ((mant + 0x1000) >> 13));
}

DisplayColorInfo MakeDisplayColorInfo(const OutputColorReport& report) {
  DisplayColorInfo info;
  if (!report.hdr) return info;
  info.hdr = true;
  info.sdr_white_nits = report.sdr_white_level ? static_cast<float>(report.sdr_white_level) * 80.0f / 1000.0f : 80.0f;
  float peak = report.max_luminance;
  if (!std::isfinite(peak) || peak <= 0.0f) peak = 10'000.0f;
  info.peak_nits = std::max(peak, info.sdr_white_nits);
  return info;
}

DisplayColorInfo DisplayColorTracker::Query() {
  const std::uint64_t monitor = source_.monitor_of ? source_.monitor_of() : 0;
  const std::uint64_t generation = source_.generation ? source_.generation() : 0;
  if (cached_ && generation == generation_ && monitor == monitor_) return info_;
  std::optional<OutputColorReport> report;
  if (source_.report_for) report = source_.report_for(monitor);
  if (!report) return DisplayColorInfo{};  // not cached: the next query tries again
  cached_ = true;
  monitor_ = monitor;
  generation_ = generation;
  info_ = MakeDisplayColorInfo(*report);
  return info_;
}

DisplayColorTracker::Source X11ColorSource() {
  DisplayColorTracker::Source s;
  s.monitor_of = [] { return std::uint64_t{0}; };
  s.report_for = [](std::uint64_t) { return std::optional<OutputColorReport>(OutputColorReport{}); };
  s.generation = [] { return std::uint64_t{0}; };
  return s;
}

namespace {

float SrgbEncode(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Brings a luminance in nits from [0, peak] into [0, white]: unchanged up to a knee at half
// the white level, then an extended Reinhard shoulder that reaches `white` exactly at `peak`.
float ToneMapNits(float nits, float peak, float white) {
  const float knee = 0.5f * white;
  if (nits <= knee || peak <= white) return nits;
  const float u = (nits - knee) / (white - knee);
  const float p = (peak - knee) / (white - knee);
  const float y = u * (1.0f + u / (p * p)) / (1.0f + u);
  return knee + (white - knee) * y;
}

}  // namespace

namespace {

Outcome<> CheckCaptured(const FrameImage& captured, const DisplayColorInfo& info) {
  const PixelFormat expected = info.hdr ? PixelFormat::Rgba16Float : PixelFormat::Bgra8;
  if (captured.format != expected)
    return Fail("capture-color-format", "Captured frame and display color generation differ");
  const std::uint32_t bpp = captured.format == PixelFormat::Bgra8 ? 4 : 8;
  if (captured.stride < captured.width * bpp ||
      captured.pixels.size() < static_cast<std::size_t>(captured.stride) * captured.height)
    return Check(HresultFromWin32(win32::kInvalidData), "capture-owned-input");
  return {};
}

}  // namespace

Outcome<std::shared_ptr<const FrameImage>> FrameConditioner::Condition(FrameImage&& captured,
                                                                       const DisplayColorInfo& info) {
  VARO_TRY(CheckCaptured(captured, info));
  if (info.hdr) return Condition(std::as_const(captured), info);
  return std::make_shared<const FrameImage>(std::move(captured));
}

Outcome<std::shared_ptr<const FrameImage>> FrameConditioner::Condition(const FrameImage& captured,
                                                                       const DisplayColorInfo& info) {
  VARO_TRY(CheckCaptured(captured, info));
  if (!info.hdr) return std::make_shared<const FrameImage>(captured);

  auto out = std::make_shared<FrameImage>(FrameImage::Bgra(captured.width, captured.height));
  const float white = info.sdr_white_nits > 0 ? info.sdr_white_nits : 80.0f;
  const float peak = info.peak_nits;
  for (std::uint32_t y = 0; y < captured.height; ++y) {
    const auto* src = captured.pixels.data() + static_cast<std::size_t>(y) * captured.stride;
    auto* dst = out->pixels.data() + static_cast<std::size_t>(y) * out->stride;
    for (std::uint32_t x = 0; x < captured.width; ++x, src += 8, dst += 4) {
      std::uint16_t h[3];
      std::memcpy(h, src, sizeof h);
      float rgb[3];
      float m = 0.0f;
      for (int c = 0; c < 3; ++c) {
        float v = HalfToFloat(h[c]);
        if (!std::isfinite(v) || v < 0.0f) v = 0.0f;
        rgb[c] = v * 80.0f;  // scRGB: 1.0 is 80 nits
        m = std::max(m, rgb[c]);
      }
      const float scale = m > 0.0f ? ToneMapNits(m, peak, white) / m : 0.0f;
      dst[2] = static_cast<std::uint8_t>(std::lround(SrgbEncode(rgb[0] * scale / white) * 255.0f));
      dst[1] = static_cast<std::uint8_t>(std::lround(SrgbEncode(rgb[1] * scale / white) * 255.0f));
      dst[0] = static_cast<std::uint8_t>(std::lround(SrgbEncode(rgb[2] * scale / white) * 255.0f));
      dst[3] = 255;
    }
  }
  return std::shared_ptr<const FrameImage>(std::move(out));
}

std::pair<std::uint32_t, std::uint32_t> PresentationFromPaths(const std::vector<DisplayPath>& paths,
                                                              std::uint32_t content_w, std::uint32_t content_h) {
  const std::pair content{content_w, content_h};
  if (paths.size() != 1) return content;  // none, or cloned displays
  const auto& p = paths.front();
  if (!p.target_available || !p.stretched) return content;
  if (p.source_width != content_w || p.source_height != content_h) return content;
  std::uint32_t w = p.active_width, h = p.active_height;
  if (p.rotation == 90 || p.rotation == 270) std::swap(w, h);
  if (w < 1 || h < 1 || w > 16'384 || h > 16'384) return content;
  return {w, h};
}

std::pair<std::uint32_t, std::uint32_t> PresentationSizeTracker::Query(std::uint32_t content_w, std::uint32_t content_h,
                                                                       bool refresh) {
  const std::pair content{content_w, content_h};
  const auto monitor = source_.monitor ? source_.monitor() : std::nullopt;
  if (!monitor || !monitor->second) {
    monitor_.reset();
    return content;
  }
  if (refresh || monitor_ != monitor->first || content_ != content) {
    presentation_ = PresentationFromPaths(source_.paths ? source_.paths(monitor->first) : std::vector<DisplayPath>{},
                                          content_w, content_h);
    monitor_ = monitor->first;
    content_ = content;
  }
  return presentation_;
}

}  // namespace lumo::capture
