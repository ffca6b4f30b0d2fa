#pragma once
// Video encoder transforms: asynchronous encoders that ask for pictures and announce coded
// output through events, in the shape the recorder drives them (start-up once; enumeration with
// friendly names; activation; output type, then input type; begin streaming; NeedInput 601 and
// HaveOutput 602 events; ProcessInput and ProcessOutput; end of stream and flush).
//
// On this platform the one encoder is libx264 on a thread of its own, listed as the H.264
// encoder "x264 (CPU)"; there is no HEVC encoder. A "texture" is a shared NV12 buffer passed by
// reference, and a "device" an opaque token that textures and the encoder's device manager name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::platform::mft {

enum class Codec : std::uint8_t { h264, hevc };
enum class Subtype : std::uint8_t { h264, hevc, nv12 };

// The format of one stream. Frame rate and pixel aspect ratio are fractions.
struct MediaType {
  Subtype subtype = Subtype::nv12;
  std::uint32_t avg_bitrate = 0;  // bits per second; coded types only
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps_num = 0, fps_den = 1;
  std::uint32_t par_num = 1, par_den = 1;
  bool progressive = true;
  bool all_samples_independent = false;
};

// The token textures belong to. An encoder bound to one device takes only that device's textures.
class Device {
 public:
  static std::shared_ptr<const Device> create();
  std::uint64_t id() const { return id_; }

 private:
  explicit Device(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};
using DeviceRef = std::shared_ptr<const Device>;

// What a texture reports of itself when an encoder refuses it.
struct TextureDesc {
  std::uint32_t width = 0, height = 0;
  std::uint32_t format = 0;  // 103: NV12
  std::uint32_t bind_flags = 0, usage = 0, misc_flags = 0;
  std::uint32_t mip_levels = 1, array_size = 1;
};

// One NV12 picture, packed: `height` rows of `width` luma bytes, then `height / 2` rows of
// interleaved U and V. The pixels are shared, never copied, between the capture, the queue and
// the encoder.
struct Nv12Texture {
  DeviceRef device;
  std::uint32_t width = 0, height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;

  static constexpr std::uint32_t kFormatNv12 = 103;
  static std::size_t packed_size(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
  }
  TextureDesc describe() const;
};
using TextureRef = std::shared_ptr<const Nv12Texture>;

// A picture wrapped for the encoder. Fails on a missing texture or one whose pixels do not hold
// a whole picture of its size.
Result<TextureRef> wrap_texture(TextureRef texture);

// A sample: on input one picture and its time; on output one coded access unit (Annex B, start
// codes included) with the time of the picture it encodes. Times are in 100-ns units.
struct Sample {
  TextureRef texture;
  std::vector<std::uint8_t> data;
  std::int64_t time = 0;
  std::int64_t duration = 0;
  std::optional<std::int64_t> decode_time;
  bool clean_point = false;
};

inline constexpr std::int32_t kEventNeedInput = 601;
inline constexpr std::int32_t kEventHaveOutput = 602;

struct Event {
  std::int32_t type = 0;
};

enum class Message : std::uint8_t {
  command_flush,
  notify_begin_streaming,
  notify_end_streaming,
  notify_start_of_stream,
  notify_end_of_stream,
};

// Binds an encoder to the device whose textures it will read.
class DeviceManager {
 public:
  // A manager with no device yet, and the token that ResetDevice must present.
  static Result<std::shared_ptr<DeviceManager>> create(std::uint32_t& reset_token);
  Status reset_device(DeviceRef device, std::uint32_t reset_token);
  DeviceRef device() const;

 private:
  DeviceManager() = default;
  std::uint32_t token_ = 0;
  DeviceRef device_;
};

// The event queue of a transform. GetEvent waits at most `wait`; none when nothing came by then.
class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  virtual Result<std::optional<Event>> get_event(std::chrono::milliseconds wait) = 0;
};

struct StreamCounts {
  std::uint32_t inputs = 0, outputs = 0;
};
struct StreamIds {
  std::vector<std::uint32_t> inputs, outputs;
};

class Transform {
 public:
  virtual ~Transform() = default;
  // Lets the caller drive the asynchronous transform.
  virtual Status unlock_async() = 0;
  virtual Status set_device_manager(std::shared_ptr<DeviceManager> manager) = 0;
  virtual Result<StreamCounts> stream_count() = 0;
  // Fails when the transform numbers its streams from 0 without listing them.
  virtual Result<StreamIds> stream_ids() = 0;
  virtual Status set_output_type(std::uint32_t stream, const MediaType& type) = 0;
  virtual Status set_input_type(std::uint32_t stream, const MediaType& type, bool test_only) = 0;
  virtual Result<MediaType> current_input_type(std::uint32_t stream) = 0;
  virtual Result<std::shared_ptr<EventGenerator>> event_generator() = 0;
  virtual Status process_message(Message message) = 0;
  // Once per NeedInput event.
  virtual Status process_input(std::uint32_t stream, Sample sample) = 0;
  // Once per HaveOutput event; none when no output is ready. After end of stream it waits for
  // the pictures still inside the encoder and answers none once they have all come out.
  virtual Result<std::optional<Sample>> process_output(std::uint32_t stream) = 0;
  // A faster speed preset (x264's names) and a frame rate from the next picture on, while it
  // streams: what the encoder holds comes out first, and the next picture starts a new coded
  // stream (a key frame with its own parameter sets). Fails, changing nothing, where the
  // transform cannot.
  virtual Status change_settings(std::string_view preset, std::uint32_t fps_num, std::uint32_t fps_den) {
    (void)preset, (void)fps_num, (void)fps_den;
    return fail("编码器不支持在录制中更换设置");
  }
};

// One entry of the encoder list.
class Activate {
 public:
  virtual ~Activate() = default;
  // UTF-8; none when the name cannot be read.
  virtual std::optional<std::string> friendly_name() const = 0;
  virtual Result<std::unique_ptr<Transform>> activate() = 0;
};

// The platform's media start-up.
Status startup();

// The hardware video encoders whose output is `codec`, best first as the platform sorts them.
Result<std::vector<std::shared_ptr<Activate>>> enumerate_hardware_encoders(Codec codec);

#ifdef VARO_TEST_BUILD
namespace testing {
// Faults of the encoder, for tests of the recorder's watchdogs; also read from the environment
// variable VARO_TEST_MFT_FAULT when a transform is activated:
//   "silent"     takes every picture and never produces output;
//   "stall:N"    produces N access units, then takes pictures without output ("stall" = 30).
// An empty text clears the fault set here (the environment still applies).
void set_fault(std::string fault);
}  // namespace testing
#endif

}  // namespace varo::platform::mft
