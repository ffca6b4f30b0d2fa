#include "capture_helper/encode/live_encoder.hpp"
#include "core/threads.hpp"

#include <x264.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace lumo::capture {

namespace {

constexpr HRESULT kInvalidArg = kEInvalidArg;

std::uint32_t Kbps(std::uint32_t bitrate) { return std::max<std::uint32_t>(1, (bitrate + 500) / 1000); }

// Constant bitrate for a live link: the mean and the ceiling are the same, with a buffer
// of one frame's worth so no frame may borrow more than its share.
void ApplyRate(x264_param_t& p, std::uint32_t bitrate, std::int32_t fps) {
  const auto kbps = static_cast<int>(Kbps(bitrate));
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = std::max(1, kbps * 2 / std::max(1, fps));
}

bool LowLatency(const x264_param_t& p) {
  return p.i_bframe == 0 && p.rc.i_lookahead == 0 && p.i_sync_lookahead == 0 && !p.rc.b_mb_tree;
}

std::unexpected<Failure> Weakened(const std::string& step) {
  return Fail(step + "-weakened", "codec property readback changed the requested value");
}

std::unexpected<Failure> Failing(const char* stage, HRESULT code) { return Fail(stage, kFailingCode, code); }

// Start code at p: 3 or 4 bytes, 0 when none.
std::size_t StartCodeAt(const std::uint8_t* d, std::size_t n, std::size_t p) {
  if (p + 3 <= n && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (p + 4 <= n && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

}  // namespace

std::string FormatProfileLevelId(std::uint8_t profile, std::uint8_t flags, std::uint8_t level) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : {profile, flags, level}) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

Outcome<AccessUnitScan> ScanAccessUnit(const std::uint8_t* d, std::size_t n) {
  AccessUnitScan scan;
  std::size_t first = 0;
  std::size_t code = 0;
  for (; first + 3 <= n; ++first)
    if ((code = StartCodeAt(d, n, first)) != 0) break;
  if (code == 0 || first != 0) return scan;
  scan.annex_b = true;
  std::size_t pos = code;
  while (pos <= n) {
    std::size_t next = pos, next_code = 0;
    for (; next + 3 <= n; ++next)
      if ((next_code = StartCodeAt(d, n, next)) != 0) break;
    if (next_code == 0) next = n;
    if (next > pos) {
      const std::uint8_t type = d[pos] & 0x1F;
      const std::size_t nal_length = next - pos;
      if (type == 7) {
        scan.has_sps = true;
        if (nal_length > 3) {
          auto id = FormatProfileLevelId(d[pos + 1], d[pos + 2], d[pos + 3]);
          if (scan.profile_level_id && *scan.profile_level_id != id)
            return Fail("bitstream-sps-consistency", "one access unit contained conflicting SPS profile bytes");
          scan.profile_level_id = id;
        }
      } else if (type == 8) {
        scan.has_pps = true;
      } else if (type == 5) {
        scan.has_idr = true;
      }
    }
    if (next_code == 0) break;
    pos = next + next_code;
  }
  return scan;
}

Outcome<std::string> ActiveProfileLevelId(const std::vector<std::uint8_t>& unit) {
  const auto scan = VARO_TRY(ScanAccessUnit(unit.data(), unit.size()));
  if (!scan.profile_level_id) return Fail("capture-active-profile", "first H264 output did not carry an SPS profile");
  return *scan.profile_level_id;
}

bool IsSupportedProfileLevelId(std::string_view text) {
  if (text.size() != 6) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<std::uint32_t>(digit);
  }
  const std::uint32_t profile = v >> 16, flags = (v >> 8) & 0xFF, level = v & 0xFF;
  static constexpr std::uint32_t kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) return false;
  return (profile == 66 && (flags & 0x4F) == 0x40) || (profile == 77 && (flags & 0x8F) == 0x80) ||
         (profile == 88 && (flags & 0xCF) == 0xC0);
}

LiveEncoder::LiveEncoder(HardwareMft mft, const VideoProfile& settings)
    : VideoEncoder(kH264, mft.name, mft.identity), mft_(std::move(mft)), settings_(settings) {}

Outcome<std::unique_ptr<LiveEncoder>> LiveEncoder::Create(HardwareMft mft, const VideoProfile& settings) {
  std::unique_ptr<LiveEncoder> encoder(new LiveEncoder(std::move(mft), settings));
  VARO_TRY(encoder->Open());
  return encoder;
}

Outcome<> LiveX264Params(const VideoProfile& settings, x264_param_t& p) {
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 || settings.fps < 1)
    return Fail("output-type-size-weakened", "output dimensions changed");
  // Zero latency: no B-frames, no look-ahead, sliced threads, so every input comes out at once.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return Failing("mft-activate", kInvalidArg);
  // Sliced threads meet once per frame, so each one waits for the slowest slice: x264's
  // automatic count (1.5 per core) makes every frame wait on dozens of threads and roughly
  // halves the frame rate on a busy machine. A few slices, about one per 16 macroblock
  // rows, keep a 1080p frame well inside its interval.
  const int mb_rows = (settings.height + 15) / 16;
  const int cores = static_cast<int>(varo::threads::usable_cpus());
  p.i_threads = std::clamp((mb_rows + 15) / 16, 1, std::min(4, cores));
  p.i_csp = X264_CSP_NV12;
  p.i_width = settings.width;
  p.i_height = settings.height;
  p.i_fps_num = static_cast<std::uint32_t>(settings.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;
  p.b_vfr_input = 0;
  ApplyRate(p, settings.bitrate, settings.fps);
  p.i_keyint_max = 2 * settings.fps;
  p.i_keyint_min = std::min(p.i_keyint_min, p.i_keyint_max);
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.i_log_level = X264_LOG_NONE;
  // Studio-range BT.601, as the NV12 converter produces it.
  p.vui.i_colorprim = 6;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 6;
  p.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return Fail("output-type-profile-weakened", "media type changed a required value");
  return {};
}

Outcome<> LiveEncoder::Open() {
  const VideoProfile& settings = settings_;
  x264_param_t p;
  VARO_TRY(LiveX264Params(settings, p));
  encoder_ = x264_encoder_open(&p);
  if (encoder_ == nullptr) return Failing("mft-begin-streaming", kEFail);

  // Read back what the encoder really runs with.
  x264_param_t got;
  x264_encoder_parameters(encoder_, &got);
  const auto kbps = static_cast<int>(Kbps(settings.bitrate));
  const bool cbr = got.rc.i_rc_method == X264_RC_ABR && got.rc.i_vbv_max_bitrate == kbps;
  // A refused encoder is closed with the object.
  if (!cbr || !LowLatency(got) || got.rc.i_bitrate != kbps || got.i_keyint_max != 2 * settings.fps)
    return Fail("codec-final-readback", "one or more codec properties were weakened");
  if (got.i_width != settings.width || got.i_height != settings.height)
    return Fail("output-type-size-weakened", "output dimensions changed");
  return {};
}

LiveEncoder::~LiveEncoder() {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
}

Outcome<EncodedFrame> LiveEncoder::Encode(const Texture& texture, std::uint64_t timestamp, bool force_key_frame,
                                          SteadyTime deadline) {
  if (texture.device != mft_.device || texture.format != TextureFormat::Nv12 ||
      texture.width != static_cast<std::uint32_t>(settings_.width) ||
      texture.height != static_cast<std::uint32_t>(settings_.height))
    return Failing("input-dxgi-buffer", kInvalidArg);
  if (timestamp > static_cast<std::uint64_t>(INT64_MAX)) return Failing("input-sample-time", kInvalidArg);

  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<std::uint8_t*>(texture.data.data());
  in.img.i_stride[0] = static_cast<int>(texture.width);
  in.img.plane[1] = const_cast<std::uint8_t*>(texture.uv());
  in.img.i_stride[1] = static_cast<int>(texture.width);
  in.i_pts = static_cast<std::int64_t>(timestamp);
  in.i_type = force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  const int size = x264_encoder_encode(encoder_, &nals, &nal_count, &in, &out);
  if (size < 0) return Failing("mft-process-input", kEFail);
  if (size == 0) return Fail("mft-output-timeout", "hardware MFT did not produce live output in time");
  if (out.i_pts != static_cast<std::int64_t>(timestamp))
    return Fail("output-order", "hardware MFT changed or reordered a live timestamp");
  if (static_cast<std::size_t>(size) > kMaxPayload)
    return Fail("output-buffer-bounds", "encoded output size is empty or unbounded");

  EncodedFrame frame;
  frame.timestamp = timestamp;
  // With Annex-B output the NAL units lie back to back in one buffer.
  frame.payload.assign(nals[0].p_payload, nals[0].p_payload + size);

  const auto scan = VARO_TRY(ScanAccessUnit(frame.payload.data(), frame.payload.size()));
  if (!scan.annex_b) return Fail("bitstream-annexb", "live output is not Annex-B H264");
  frame.key_frame = scan.has_sps && scan.has_pps && scan.has_idr;
  if (!sps_profile_ && !frame.key_frame)
    return Fail("bitstream-recovery-unit", "initial H264 output lacks SPS, PPS, or IDR");
  if (scan.profile_level_id) {
    if (!IsSupportedProfileLevelId(*scan.profile_level_id))
      return Fail("bitstream-profile", "hardware MFT emitted unsupported H.264 coding tools or level");
    if (sps_profile_ && *sps_profile_ != *scan.profile_level_id)
      return Fail("bitstream-profile-change", "hardware MFT changed SPS profile");
    if (!sps_profile_) sps_profile_ = scan.profile_level_id;
  }
  if (!sps_profile_) return Fail("bitstream-sps", "first live access unit did not carry an SPS");
  if (pending_readback_) {
    x264_param_t got;
    x264_encoder_parameters(encoder_, &got);
    if (got.rc.i_bitrate != *pending_readback_ || got.rc.i_vbv_max_bitrate != got.rc.i_bitrate)
      return Weakened("codec-live-bitrate");
    pending_readback_.reset();
  }
  VARO_TRY(CheckDeadline(deadline));
  return frame;
}

Outcome<> LiveEncoder::SetBitrate(std::uint32_t bitrate) {
  x264_param_t p;
  x264_encoder_parameters(encoder_, &p);
  ApplyRate(p, bitrate, settings_.fps);
  if (x264_encoder_reconfig(encoder_, &p) < 0) return Failing("codec-live-bitrate-set", kInvalidArg);
  settings_.bitrate = bitrate;
  // The encoder takes a new rate with its next frame; that is when it can be read back.
  pending_readback_ = static_cast<int>(Kbps(bitrate));
  return {};
}

}  // namespace lumo::capture
