#pragma once
// The recording writer's hardware path and the choice of its encoder. The writer feeds the
// capture's NV12 textures to an asynchronous encoder transform and hands every access unit to the
// muxer (MPEG-TS in the single-process layout, bare otherwise), which writes it to the encoder
// process's standard input.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "media/encode/encoder_input.hpp"
#include "media/encode/pace.hpp"
#include "media/encode/video_input.hpp"
#include "platform/mft/mft.hpp"

namespace varo::recorder {

// One captured picture in the texture queue: the texture and its capture time (100-ns units).
struct QueuedTexture {
  platform::mft::TextureRef texture;
  std::int64_t timestamp = 0;
};

struct WriterJob;

// What the writer needs of the recording it serves: the texture queue, the stop and pause flags,
// the error slot, the framesPushed counter, the encoder slot and the completion signal. The
// recording engine implements it over its own shared state.
class WriterHost {
 public:
  enum class Take { taken, empty, poisoned };
  virtual ~WriterHost() = default;
  // Takes the front picture of the texture queue; `while_locked` runs on it before the queue's
  // lock is released.
  virtual Take take_texture(QueuedTexture& out, const std::function<void(const QueuedTexture&)>& while_locked) = 0;
  virtual bool stop_requested() = 0;
  virtual void request_stop() = 0;
  virtual bool paused() = 0;
  // Replaces the writer's failure text.
  virtual void set_error(std::string text) = 0;
  virtual std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed() = 0;
  // The raw-frame path: the NV12 frames of the frame queue, written at the recording's rate.
  virtual void write_raw_frames(WriterJob& job) = 0;
  // Completion: the encoder goes back to the session's slot, then the done signal is sent.
  virtual void return_encoder(std::unique_ptr<media::encode::EncoderInput> encoder) = 0;
  virtual void signal_done() = 0;
  // A step down the recording asks for, handed out once: the writer changes its encoder's
  // settings before the next picture and answers with what came of it.
  virtual std::optional<media::encode::pace::Settings> take_step() { return std::nullopt; }
  virtual void step_answer(const Status& result) { (void)result; }
};

// The waits of the hardware path. These are the product's figures; tests shorten them.
struct WriterTimings {
  std::chrono::milliseconds poll_interval{2};
  std::uint32_t frame_wait_polls = 2500;  // empty polls in a row before the frame time-out (≈5 s)
  std::uint32_t poisoned_retries = 2500;  // the same for a broken texture queue
  std::chrono::nanoseconds output_silence{std::chrono::seconds(8)};
  // How long one wait for an encoder event lasts before stop and the silence checks are looked at.
  std::chrono::milliseconds event_wait{100};
};

struct WriterJob {
  std::unique_ptr<media::encode::EncoderInput> encoder;
  std::shared_ptr<WriterHost> host;
  platform::mft::DeviceRef device;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 0;      // 0 counts as 1 for durations, times and pacing
  std::uint32_t bitrate = 0;  // bits per second
  bool mpegts = false;
  media::encode::VideoInputKind input_kind = media::encode::VideoInputKind::h264_stream;
  WriterTimings timings;
};

namespace mf_encoder {

// The platform's media start-up, run once per process; later callers get the kept result.
Status media_foundation_startup();

// The preferred hardware encoder for HEVC (true) or H.264: NVIDIA, then AMD, then Intel, else the
// first listed.
Result<std::shared_ptr<platform::mft::Activate>> find_hardware_encoder(bool hevc);
// The vendor rule alone; null for an empty list.
std::shared_ptr<platform::mft::Activate> choose_encoder(
    const std::vector<std::shared_ptr<platform::mft::Activate>>& list);

// Whether the zero-copy hardware path can run for the codec.
bool hardware_encoder_available(bool hevc);

// Tells the transform that the stream is over, ignoring what it answers.
void end_streaming(platform::mft::Transform& transform);

// The body of the writer thread "varo-rec-writer".
void run(WriterJob job);

#ifdef VARO_TEST_BUILD
namespace testing {
// Replaces the platform's encoder list (none: the platform's own again).
void override_encoders(
    std::function<Result<std::vector<std::shared_ptr<platform::mft::Activate>>>(platform::mft::Codec)> list);
// How often the encoder list was asked for.
int enumerations();
}  // namespace testing
#endif

}  // namespace mf_encoder
}  // namespace varo::recorder
