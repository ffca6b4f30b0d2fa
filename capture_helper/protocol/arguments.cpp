#include "capture_helper/protocol/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "capture_helper/protocol/failure.hpp"
#include "core/text.hpp"

namespace lumo::capture {
namespace {

constexpr std::uint64_t kMaxPid = 4'294'967'295ull;

// The C library's unsigned conversion in base 10 at the given width: leading white space,
// an optional sign (a minus wraps as that conversion does), at least one digit, no
// overflow of the width, and the whole text consumed.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text, int bits) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::uint64_t limit =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (digits == 0 || i != text.size()) return std::nullopt;
  if (negative) value = (limit - value + 1) & limit;
  return value;
}

Outcome<std::uint32_t> Parse32(const std::string& text, const char* stage) {
  auto v = ParseUnsigned(text, 32);
  if (!v) return Fail(stage, "index is not a bounded unsigned integer");
  return static_cast<std::uint32_t>(*v);
}

Outcome<TargetKind> ParseKind(const std::string& text) {
  if (text == "window") return TargetKind::Window;
  if (text == "display") return TargetKind::Display;
  return Fail("argument-target-kind", "capture target kind is unsupported");
}

Outcome<std::uint64_t> ParseSourceId(const std::string& text) {
  auto v = ParseUnsigned(text, 64);
  if (!v || *v == 0) return Fail("argument-source", "value is not a positive bounded integer");
  return *v;
}

Outcome<std::uint64_t> ParsePid(const std::string& text) {
  auto v = ParseUnsigned(text, 64);
  if (!v) return Fail("argument-pid", "value is not a bounded integer");
  if (*v > kMaxPid) return Fail("argument-pid", "PID is outside the process id range");
  return *v;
}

Outcome<std::uint64_t> ParseCreationTime(const std::string& text) {
  auto v = ParseUnsigned(text, 64);
  if (!v) return Fail("argument-creation-time", "value is not a bounded integer");
  return *v;
}

Outcome<std::int32_t> ParsePreference(const std::string& text) {
  if (text == "maintain-resolution") return 0;
  if (text == "balanced") return 1;
  if (text == "maintain-framerate") return 2;
  return Fail("argument-preference", "degradation preference is invalid");
}

std::uint64_t Macroblocks(std::uint64_t w, std::uint64_t h) { return ((w + 15) / 16) * ((h + 15) / 16); }

bool WithinCodecBounds(const VideoProfile& p, std::uint32_t min_side, std::uint32_t min_bitrate) {
  const auto w = static_cast<std::uint32_t>(p.width), h = static_cast<std::uint32_t>(p.height);
  const auto fps = static_cast<std::uint32_t>(p.fps);
  if (w % 2 || h % 2 || w < min_side || h < min_side || w > 8192 || h > 8192) return false;
  const auto mbs = Macroblocks(w, h);
  if (mbs > 36'864) return false;
  if (fps < 1 || fps > 240 || fps * mbs > 2'073'600) return false;
  return p.bitrate >= min_bitrate && p.bitrate <= 240'000'000;
}

// One "--output" group starting at args[at]; `source` is the bound in --capture-video.
Outcome<VideoProfile> ParseOutput(const std::vector<std::string>& args, std::size_t at, std::int32_t preference,
                                  const VideoProfile* source) {
  if (args[at] != "--output") return Fail("argument-output", "output profile is missing");
  VideoProfile p;
  p.width = static_cast<std::int32_t>(VARO_TRY(Parse32(args[at + 1], "argument-output-width")));
  p.height = static_cast<std::int32_t>(VARO_TRY(Parse32(args[at + 2], "argument-output-height")));
  p.fps = static_cast<std::int32_t>(VARO_TRY(Parse32(args[at + 3], "argument-output-fps")));
  p.bitrate = VARO_TRY(Parse32(args[at + 4], "argument-output-bitrate"));
  p.preference = preference;
  // Values above 2^31 would read as negative widths; the bounds reject them either way.
  if (static_cast<std::uint32_t>(p.width) > 8192 || static_cast<std::uint32_t>(p.height) > 8192 ||
      static_cast<std::uint32_t>(p.fps) > 240 || !WithinCodecBounds(p, 2, 1'000))
    return Fail("argument-output", "output profile exceeds codec bounds");
  if (source &&
      (p.width > source->width || p.height > source->height || p.fps > source->fps || p.bitrate > source->bitrate))
    return Fail("argument-output", "output profile exceeds source bounds");
  return p;
}

Outcome<> CheckIdentity(const ProductArguments& a) {
  if (a.target_kind == TargetKind::Window) {
    if (a.pid == 0 || a.creation_time == 0) return Fail("argument-window-identity", "window identity is incomplete");
  } else if (a.pid != 0 || a.creation_time != 0) {
    return Fail("argument-display-identity", "display identity is invalid");
  }
  return {};
}

Outcome<> CheckPreviewSize(const ProductArguments& a) {
  auto ok = [](std::uint32_t v) { return v >= 4 && v <= 2048; };
  if (!ok(a.preview_width) || !ok(a.preview_height))
    return Fail("argument-preview-size", "preview size is outside the product bounds");
  return {};
}

std::unexpected<Failure> Unsupported() { return Fail("arguments", "unsupported or incomplete command-line argument"); }

bool IsGroupCount(std::size_t count, std::size_t base) {
  return count >= base + 5 && count <= base + 30 && (count - base) % 5 == 0;
}

using Args = std::vector<std::string>;

Outcome<ProductArguments> ParsePreviewStream(const Args& args, ProductArguments a) {
  a.mode = Mode::PreviewStream;
  a.target_kind = VARO_TRY(ParseKind(args[2]));
  a.source_id = VARO_TRY(ParseSourceId(args[3]));
  a.pid = VARO_TRY(ParsePid(args[4]));
  a.creation_time = VARO_TRY(ParseCreationTime(args[5]));
  a.preview_width = VARO_TRY(Parse32(args[6], "argument-preview-width"));
  a.preview_height = VARO_TRY(Parse32(args[7], "argument-preview-height"));
  a.preview_fps = VARO_TRY(Parse32(args[8], "argument-preview-fps"));
  VARO_TRY(CheckPreviewSize(a));
  if (a.preview_fps < 1 || a.preview_fps > 30)
    return Fail("argument-preview-fps", "preview fps is outside the product bounds");
  return a;
}

Outcome<ProductArguments> ParsePreview(const Args& args, ProductArguments a) {
  a.mode = Mode::Preview;
  a.target_kind = VARO_TRY(ParseKind(args[2]));
  a.source_id = VARO_TRY(ParseSourceId(args[3]));
  a.pid = VARO_TRY(ParsePid(args[4]));
  a.creation_time = VARO_TRY(ParseCreationTime(args[5]));
  if (args.size() == 8) {
    a.preview_width = VARO_TRY(Parse32(args[6], "argument-preview-width"));
    a.preview_height = VARO_TRY(Parse32(args[7], "argument-preview-height"));
    VARO_TRY(CheckPreviewSize(a));
  }
  return a;
}

Outcome<ProductArguments> ParseCaptureMicrophone(const Args& args, ProductArguments a) {
  a.mode = Mode::CaptureMicrophone;
  if (args.size() == 4) {
    const auto units = varo::text::utf16_length(args[3]);
    if (units < 1 || units > 512) return Fail("argument-device", "microphone device is invalid");
    a.device_id = args[3];
  }
  return a;
}

Outcome<ProductArguments> ParseCaptureAudio(const Args& args, ProductArguments a) {
  a.mode = Mode::CaptureAudio;
  if (args[2] == "exclude") {
    a.exclude = true;
    a.target_kind = TargetKind::Window;
  } else {
    a.target_kind = VARO_TRY(ParseKind(args[2]));
  }
  a.pid = VARO_TRY(ParsePid(args[3]));
  a.creation_time = VARO_TRY(ParseCreationTime(args[4]));
  VARO_TRY(CheckIdentity(a));
  return a;
}

Outcome<ProductArguments> ParseEncodedVideo(const Args& args, ProductArguments a) {
  if (args[2] != "--codec" || args[4] != "--adapter-index" || args[6] != "--mft-index" || args[8] != "--preference" ||
      args[10] != "--protocol-v7")
    return Unsupported();
  a.mode = Mode::EncodedVideo;
  a.codec = args[3];
  if (a.codec != "h264" && a.codec != "vp8") return Fail("argument-codec", "encoded input codec is unsupported");
  a.adapter_index = VARO_TRY(Parse32(args[5], "argument-adapter"));
  a.mft_index = VARO_TRY(Parse32(args[7], "argument-mft"));
  const auto pref = VARO_TRY(ParsePreference(args[9]));
  for (std::size_t at = 11; at < args.size(); at += 5)
    a.outputs.push_back(VARO_TRY(ParseOutput(args, at, pref, nullptr)));
  // The input's bound is the largest of the outputs in each measure.
  VideoProfile s{0, 0, 0, 0, pref};
  for (const auto& o : a.outputs) {
    s.width = std::max(s.width, o.width);
    s.height = std::max(s.height, o.height);
    s.fps = std::max(s.fps, o.fps);
    s.bitrate = std::max(s.bitrate, o.bitrate);
  }
  a.source = s;
  return a;
}

Outcome<ProductArguments> ParseCaptureVideo(const Args& args, ProductArguments a) {
  if (args[6] != "--adapter-index" || args[8] != "--mft-index" || args[10] != "--width" || args[12] != "--height" ||
      args[14] != "--fps" || args[16] != "--bitrate" || args[18] != "--preference" || args[20] != "--codec" ||
      args[22] != "--protocol-v7")
    return Unsupported();
  a.mode = Mode::CaptureVideo;
  a.target_kind = VARO_TRY(ParseKind(args[2]));
  a.source_id = VARO_TRY(ParseSourceId(args[3]));
  a.adapter_index = VARO_TRY(Parse32(args[7], "argument-adapter"));
  a.mft_index = VARO_TRY(Parse32(args[9], "argument-mft"));
  const auto w = VARO_TRY(Parse32(args[11], "argument-width"));
  const auto h = VARO_TRY(Parse32(args[13], "argument-height"));
  const auto fps = VARO_TRY(Parse32(args[15], "argument-fps"));
  const auto bitrate = VARO_TRY(Parse32(args[17], "argument-bitrate"));
  const auto pref = VARO_TRY(ParsePreference(args[19]));
  a.codec = args[21];
  if (a.codec != "auto" && a.codec != "h264" && a.codec != "vp8")
    return Fail("argument-codec", "video codec is unsupported");
  if (w > 8192 || h > 8192 || fps > 240) return Fail("argument-profile", "video profile is outside the product bounds");
  a.source = VideoProfile{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), static_cast<std::int32_t>(fps),
                          bitrate, pref};
  if (!WithinCodecBounds(a.source, 4, 100'000))
    return Fail("argument-profile", "video profile is outside the product bounds");
  for (std::size_t at = 23; at < args.size(); at += 5)
    a.outputs.push_back(VARO_TRY(ParseOutput(args, at, pref, &a.source)));
  const auto& original = a.outputs[a.original_output()];
  if (original.width != a.source.width || original.height != a.source.height || original.fps != a.source.fps ||
      original.bitrate != a.source.bitrate)
    return Fail("argument-output-source", "original output must match the source profile");
  a.pid = VARO_TRY(ParsePid(args[4]));
  a.creation_time = VARO_TRY(ParseCreationTime(args[5]));
  VARO_TRY(CheckIdentity(a));
  return a;
}

}  // namespace

Outcome<ProductArguments> ParseProductArguments(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  ProductArguments a;
  if (args.size() >= 3 && args[1] == "--capture-video" && args.back() == "--show-capture-border") {
    a.show_capture_border = true;
    args.pop_back();
  }
  const std::size_t n = args.size();
  if (n < 2) return Unsupported();
  const std::string& m = args[1];

  if (m == "--list" && n == 2) {
    a.mode = Mode::List;
    return a;
  }
  if (m == "--still-service" && n == 2) {
    a.mode = Mode::StillService;
    return a;
  }
  if (m == "--probe" && n == 2) {
    a.mode = Mode::Probe;
    return a;
  }
  if (m == "--preview-stream" && n == 9) return ParsePreviewStream(args, std::move(a));
  if (m == "--preview" && (n == 6 || n == 8)) return ParsePreview(args, std::move(a));
  if (m == "--list-microphones" && n == 2) {
    a.mode = Mode::ListMicrophones;
    return a;
  }
  if (m == "--capture-microphone" && (n == 2 || (n == 4 && args[2] == "--device")))
    return ParseCaptureMicrophone(args, std::move(a));
  if (m == "--capture-audio" && n == 5) return ParseCaptureAudio(args, std::move(a));
  if (m == "--encoded-video" && IsGroupCount(n, 11)) return ParseEncodedVideo(args, std::move(a));
  if (m == "--capture-video" && IsGroupCount(n, 23)) return ParseCaptureVideo(args, std::move(a));
  return Unsupported();
}

}  // namespace lumo::capture
