#pragma once
// The share's own capture path: a capture thread grabs a display or a window, converts each frame
// to NV12, feeds it at a fixed rate to an ffmpeg encoder process and hands the encoded H.264 access
// units to the share session. Also the encoder choice and the opening of the capture backends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/threads.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/capture/window_capture.hpp"
#include "media/encode/ffmpeg.hpp"

namespace varo::media::capture::self_capture {

using encode::ffmpeg::EncoderKind;

struct OwnWindowSource {
  std::string title;
  std::uint32_t handle = 0;  // X window id
};
struct OwnDisplaySource {
  std::uint32_t output_index = 0;  // global output index
};

struct OwnCaptureSource {
  using Window = OwnWindowSource;
  using Display = OwnDisplaySource;
  std::variant<Window, Display> value;
};

// ---- encoder choice ----
struct EncoderChoice {
  EncoderKind kind = EncoderKind::MfSw;
  std::string reason;
  std::vector<EncoderKind> fallback;
};

struct OwnCaptureRequest {
  OwnCaptureSource source;
  std::optional<std::string> encoder;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  // An encoder chosen before for the same share (a resume after a pause): used as it is, without
  // the listing and the trial encodes of a new choice, which on a busy machine cost seconds.
  std::optional<EncoderChoice> chosen;
};

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;
  std::chrono::nanoseconds duration{0};
  bool key_frame = false;
  // When its picture went into the encoder, and when the encoded unit came out of it.
  std::optional<std::chrono::steady_clock::time_point> taken, encoded;
};

struct OwnEncoderInfo {
  EncoderKind kind = EncoderKind::MfSw;
  std::string note;
  // The candidates still left behind `kind`, for a runtime fallback.
  std::vector<EncoderKind> fallback;
};

struct OwnCaptureStats {
  std::string mode_text;
  std::string last_error;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t packets = 0;
  std::uint64_t key_packets = 0;
  std::uint64_t rebuilds = 0;
  std::uint64_t size_restarts = 0;
  std::uint64_t key_frame_restarts = 0;
  std::uint64_t natural_key_frame_waits = 0;
  std::uint64_t encoder_fallbacks = 0;
  // Pictures grabbed because the screen was drawn in their interval (the rest at its start or end).
  std::uint64_t grabs_after_drawing = 0;
  double last_frame_ms = 0;
  std::uint32_t source_width = 0, source_height = 0;
};

template <class T>
struct Locked {
  mutable std::mutex mu;
  T value;
  T snapshot() const {
    std::lock_guard lk(mu);
    return value;
  }
};

// Units the share session may leave unread before the newest are dropped (about 8 s at 30 fps).
inline constexpr std::size_t kFrameChannelCapacity = 256;

using FrameChannel = encode::ffmpeg::UnitChannel<EncodedPacket>;

struct CaptureThread {
  threads::Thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

struct OwnCaptureHandle {
  std::shared_ptr<FrameChannel> frames;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> key_frame_request;
  std::shared_ptr<Locked<OwnCaptureStats>> stats;
  std::shared_ptr<Locked<OwnEncoderInfo>> encoder_info;
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_pid;
  std::optional<CaptureThread> capture_thread;

  OwnCaptureHandle() = default;
  OwnCaptureHandle(OwnCaptureHandle&&) = default;
  OwnCaptureHandle& operator=(OwnCaptureHandle&&) = default;
  // Dropping the handle shuts the session down and discards queued frames.
  ~OwnCaptureHandle();
};

std::optional<EncoderKind> parse_encoder_setting(const std::optional<std::string>& setting);
Result<EncoderChoice> choose_encoder(const std::optional<std::string>& setting);
extern const char* const kBitrateNote;

// ---- capture backends ----
struct CaptureBackend {
  enum class Variant { Desktop, Window, MonitorFallback };
  Variant variant = Variant::Desktop;
  std::unique_ptr<desktop_capture::DesktopCapture> desktop;
  std::unique_ptr<window_capture::WindowCapture> window;

  // The NV12 frame left by the last NewFrame step, and its size.
  std::span<const std::uint8_t> frame_bytes() const;
  std::uint32_t frame_width() const;
  std::uint32_t frame_height() const;
  double last_frame_ms() const;
};

Result<CaptureBackend> open_capture(const OwnCaptureSource& source, std::uint32_t fps, std::uint32_t out_width,
                                    std::uint32_t out_height);
void drop_capture(CaptureBackend backend);

// ---- the session ----
Result<OwnCaptureHandle> start(const OwnCaptureRequest& request);
void shutdown(OwnCaptureHandle& handle);
// The encoder the running session uses now (after any runtime fallback), as a choice a later start
// can take over.
EncoderChoice current_encoder(const OwnCaptureHandle& handle);

// Derived values of a session, exposed for checks of their arithmetic.
struct SessionLimits {
  std::chrono::nanoseconds frame_interval;
  std::chrono::nanoseconds key_frame_lateness;
  std::uint64_t send_budget;  // bits per second
};
SessionLimits session_limits(std::uint32_t fps, std::uint32_t encoder_bitrate);

}  // namespace varo::media::capture::self_capture
