#include "capture_helper/encode/adaptive_encoder.hpp"

#include <fmt/format.h>
#include <libyuv/convert.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <type_traits>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "api/adaptation/resource.h"
#include "api/field_trials_view.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "call/video_send_stream.h"
#include "media/base/video_adapter.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"
#include "video/config/video_encoder_config.h"
#include "video/frame_cadence_adapter.h"
#include "video/send_statistics_proxy.h"
#include "video/video_stream_encoder.h"

#include "capture_helper/encode/lag_judge.hpp"
#include "capture_helper/encode/muted_overuse.hpp"
#include "core/procfs.hpp"
#include "core/threads.hpp"

namespace lumo::capture {

namespace {

constexpr std::int32_t kBalanced = 1;

constexpr std::string_view kQualityScalingKey = "WebRTC-Video-QualityScaling";
constexpr std::string_view kQualityScalingValue = "Enabled-29,95,149,205,24,37,26,36,0.9998,0.9998,1";
constexpr std::string_view kScalerSettingsKey = "WebRTC-Video-QualityScalerSettings";
constexpr std::string_view kScalerSettingsValue = "initial_scale_factor:1.0,min_frames:30";

class CaptureFieldTrials final : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view key) const override {
    return CaptureFieldTrialLookup(std::string_view(key.data(), key.size()));
  }
};

// A failure of the stack's own code (it may throw), as this run reports it.
Failure StackFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Failure{"adaptive-encoder", x.what(), 0};
  } catch (...) {
    return Failure{"adaptive-encoder", "WebRTC encoder callback failed", 0};
  }
}

// The first failure inside the stack's callbacks, which answer the stack with error codes;
// it comes back on the caller's thread.
class FailureSlot {
 public:
  void Store(Failure failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  void Fail(const std::string& text) { Store(Failure{"adaptive-encoder", text, 0}); }
  Outcome<> Check() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<Failure> failure_;
};

// Runs one of our steps inside a callback of the stack: what the libraries under it throw
// becomes this run's failure instead of leaving the stack's thread.
template <typename Fn>
auto Contained(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return std::unexpected(StackFailure(std::current_exception()));
  }
}

// Runs `fn` on `queue` and waits for its outcome. The stack's queues are threads of their
// own: nothing thrown there may leave the task.
template <typename Fn>
Outcome<> RunSync(webrtc::TaskQueueBase* queue, Fn&& fn) {
  std::promise<Outcome<>> done;
  auto future = done.get_future();
  queue->PostTask([&fn, &done]() mutable {
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        done.set_value(Outcome<>{});
      } else {
        done.set_value(fn());
      }
    } catch (...) {
      done.set_value(std::unexpected(StackFailure(std::current_exception())));
    }
  });
  return future.get();
}

Outcome<> Barrier(webrtc::TaskQueueBase* queue) {
  return RunSync(queue, [] {});
}

// The stack's queues start their threads under the real-time FIFO policy wherever the process
// may use it, and the threads libvpx and x264 start from them inherit it. Their slices
// spin-wait for each other: FIFO spinners on every core this process may use never give way,
// so the thread they wait for never runs again, and nothing else on those cores does either.
// The queues here run at the ordinary policy, like every other thread of the helper.
class OrdinaryTaskQueueFactory final : public webrtc::TaskQueueFactory {
 public:
  OrdinaryTaskQueueFactory(const webrtc::FieldTrialsView* trials, FailureSlot& slot)
      : inner_(webrtc::CreateDefaultTaskQueueFactory(trials)), slot_(slot) {}
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                   Priority priority) const override {
    auto queue = inner_->CreateTaskQueue(name, priority);
    // The first task of a new queue: nothing of the stack has run on it yet.
    auto ordinary = RunSync(queue.get(), []() -> Outcome<> {
      const sched_param param{};
      if (const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param); rc != 0)
        return Fail("adaptive-thread-policy", fmt::format("Encoder thread policy: {}", std::strerror(rc)));
      return {};
    });
    if (!ordinary) slot_.Store(std::move(ordinary).error());
    return queue;
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> inner_;
  FailureSlot& slot_;
};

// The stack's CPU adaptation told by the output's own lag (`LagJudge`): a size or a rate is given
// up only when the machine cannot encode it in time (with the balanced preference, in place of
// the encoder's picture quality as well).
class LagResource : public webrtc::Resource {
 public:
  std::string Name() const override { return "CaptureLag"; }
  void SetResourceListener(webrtc::ResourceListener* listener) override {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }
  void Tell(LagVerdict verdict) {
    if (verdict == LagVerdict::None) return;
    std::lock_guard lock(mutex_);
    if (listener_ == nullptr) return;
    listener_->OnResourceUsageStateMeasured(
        rtc::scoped_refptr<webrtc::Resource>(this),
        verdict == LagVerdict::Overuse ? webrtc::ResourceUsageState::kOveruse : webrtc::ResourceUsageState::kUnderuse);
  }

 private:
  std::mutex mutex_;
  webrtc::ResourceListener* listener_ = nullptr;
};

// Reads NV12 pictures into I420 for the software encoder; the only pixel read-back while encoding.
class Nv12Readback {
 public:
  explicit Nv12Readback(FailureSlot& slot) : slot_(slot) {}
  rtc::scoped_refptr<webrtc::I420BufferInterface> Read(const Texture& texture) {
    const int w = static_cast<int>(texture.width), h = static_cast<int>(texture.height);
    auto buffer = webrtc::I420Buffer::Create(w, h);
    const int rc =
        libyuv::NV12ToI420(texture.data.data(), w, texture.uv(), w, buffer->MutableDataY(), buffer->StrideY(),
                           buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), w, h);
    if (rc != 0) {
      slot_.Store(Failure{"adaptive-vp8-convert", "NV12 conversion failed", 0});
      return nullptr;
    }
    return buffer;
  }

 private:
  FailureSlot& slot_;
};

// A frame that holds an NV12 picture instead of pixels.
class NativeVideoFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  NativeVideoFrameBuffer(TexturePtr texture, std::uint64_t capture_timestamp, Nv12Readback* readback,
                         SteadyTime deadline)
      : texture_(std::move(texture)), capture_timestamp_(capture_timestamp), readback_(readback), deadline_(deadline) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return static_cast<int>(texture_->width); }
  int height() const override { return static_cast<int>(texture_->height); }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return readback_->Read(*texture_); }

  const Texture& texture() const { return *texture_; }
  std::uint64_t capture_timestamp() const { return capture_timestamp_; }
  SteadyTime deadline() const { return deadline_; }

 private:
  TexturePtr texture_;
  std::uint64_t capture_timestamp_;
  Nv12Readback* readback_;
  SteadyTime deadline_;
};

// libwebrtc's view of the H.264 encoder: native NV12 frames in, one access unit per frame out.
class HardwareEncoder final : public webrtc::VideoEncoder {
 public:
  HardwareEncoder(webrtc::Clock* clock, const VideoProfile& ceiling, EncoderFactory factory,
                  std::unique_ptr<lumo::capture::VideoEncoder> initial, FailureSlot& slot)
      : clock_(clock), ceiling_(ceiling), factory_(std::move(factory)), initial_(std::move(initial)), slot_(slot) {}

  int32_t InitEncode(const webrtc::VideoCodec* codec, int32_t, size_t) override {
    auto initialized = Contained([&] { return Initialize(codec); });
    if (initialized) return WEBRTC_VIDEO_CODEC_OK;
    if (codec != nullptr)
      WriteDiagnosticLine(fmt::format(
          "event=encoder-initialization-failed codec=h264 width={} height={} fps={} bitrate={}", codec->width,
          codec->height, codec->maxFramerate, static_cast<std::uint64_t>(codec->startBitrate) * 1000));
    slot_.Store(std::move(initialized).error());
    ResetState();
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    ResetState();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    auto encoded = Contained([&] { return EncodeFrame(frame, types); });
    if (encoded) return WEBRTC_VIDEO_CODEC_OK;
    slot_.Store(std::move(encoded).error());
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  }

  void SetRates(const RateControlParameters& rates) override {
    if (!active_) return;
    if (auto applied = Contained([&] { return ApplyRates(rates); }); !applied) slot_.Store(std::move(applied).error());
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "Windows Media Foundation H264";
    info.is_hardware_accelerated = true;
    info.has_trusted_rate_controller = false;
    info.is_qp_trusted = true;
    // Balanced gives up size for the machine's lag alone, never for the quantizer.
    if (ceiling_.preference == kBalanced) info.scaling_settings = ScalingSettings::kOff;
    else info.scaling_settings = ScalingSettings(24, 37);
    info.requested_resolution_alignment = 2;
    info.supports_native_handle = true;
    info.supports_simulcast = false;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
    return info;
  }

 private:
  Outcome<> Initialize(const webrtc::VideoCodec* codec) {
    ResetState();
    if (codec == nullptr || codec->codecType != webrtc::kVideoCodecH264 || codec->width == 0 || codec->height == 0 ||
        codec->width % 2 || codec->height % 2 || codec->width > ceiling_.width || codec->height > ceiling_.height ||
        codec->maxFramerate == 0 || static_cast<std::int32_t>(codec->maxFramerate) > ceiling_.fps ||
        codec->startBitrate == 0 || codec->numberOfSimulcastStreams > 1 || codec->H264().numberOfTemporalLayers > 1)
      return Fail("adaptive-h264-config", "WebRTC requested an unsupported H264 configuration");
    current_ = ceiling_;
    current_.width = codec->width;
    current_.height = codec->height;
    current_.fps = static_cast<std::int32_t>(codec->maxFramerate);
    current_.bitrate = codec->startBitrate * 1000;
    if (initial_ && current_.width == ceiling_.width && current_.height == ceiling_.height &&
        current_.fps == ceiling_.fps) {
      active_ = std::move(initial_);
      VARO_TRY(active_->SetBitrate(current_.bitrate));
    } else {
      initial_.reset();
      active_ = VARO_TRY(factory_(current_));
    }
    if (!active_ || active_->record_kind != kH264)
      return Fail("adaptive-h264-create", "The native H264 encoder is unavailable");
    applied_bitrate_ = current_.bitrate;
    return {};
  }

  Outcome<> EncodeFrame(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) {
    VARO_TRY(slot_.Check());
    if (!active_ || callback_ == nullptr) return Fail("adaptive-h264-encode", "The H264 encoder is not initialized");
    if (types != nullptr)
      for (auto t : *types)
        if (t == webrtc::VideoFrameType::kVideoFrameKey) key_frame_pending_ = true;
    if (paused_ || (types != nullptr && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kEmptyFrame)) {
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return {};
    }
    auto buffer = frame.video_frame_buffer();
    auto* native = buffer->type() == webrtc::VideoFrameBuffer::Type::kNative
                       ? dynamic_cast<NativeVideoFrameBuffer*>(buffer.get())
                       : nullptr;
    if (native == nullptr || frame.width() != current_.width || frame.height() != current_.height)
      return Fail("adaptive-h264-input", "H264 requires the selected native NV12 surface");
    const std::int64_t start_ms = clock_->TimeInMilliseconds();
    auto unit = VARO_TRY(
        active_->Encode(native->texture(), native->capture_timestamp(), key_frame_pending_, native->deadline()));
    if (unit.key_frame) key_frame_pending_ = false;

    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.payload.data(), unit.payload.size()));
    image._encodedWidth = static_cast<std::uint32_t>(current_.width);
    image._encodedHeight = static_cast<std::uint32_t>(current_.height);
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.rotation_ = frame.rotation();
    if (frame.color_space()) image.SetColorSpace(frame.color_space());
    image.capture_time_ms_ = frame.timestamp_us() / 1000;
    image._frameType =
        unit.key_frame ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.SetSpatialIndex(0);
    image.SetTemporalIndex(0);
    image.SetVideoFrameTrackingId(frame.id());
    image.SetEncodeTime(start_ms, clock_->TimeInMilliseconds());
    image.SetAtTargetQuality(true);

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = 0;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = unit.key_frame;
    if (callback_->OnEncodedImage(image, &info).error != webrtc::EncodedImageCallback::Result::OK)
      return Fail("adaptive-h264-callback", "WebRTC rejected the encoded H264 frame");
    return {};
  }

  Outcome<> ApplyRates(const RateControlParameters& rates) {
    const std::uint32_t b = rates.bitrate.get_sum_bps();
    if (b != rates.bitrate.GetBitrate(0, 0) || !std::isfinite(rates.framerate_fps))
      return Fail("adaptive-h264-rates", "WebRTC supplied unsupported H264 rates");
    if (b == 0) {
      paused_ = true;
      return {};
    }
    const double f = rates.framerate_fps > 0 ? rates.framerate_fps : current_.fps;
    const double compensated = static_cast<double>(current_.fps) * b / f;
    if (!std::isfinite(compensated) || compensated < 1 || compensated > 4294967295.0)
      return Fail("adaptive-h264-rates", "H264 rate compensation overflowed");
    const auto value = static_cast<std::uint32_t>(compensated);
    if (value != applied_bitrate_) VARO_TRY(active_->SetBitrate(value));
    applied_bitrate_ = value;
    key_frame_pending_ = key_frame_pending_ || paused_;
    paused_ = false;
    return {};
  }

  void ResetState() {
    active_.reset();
    paused_ = false;
    key_frame_pending_ = true;
    applied_bitrate_ = 0;
  }

  webrtc::Clock* clock_;
  VideoProfile ceiling_;
  EncoderFactory factory_;
  std::unique_ptr<lumo::capture::VideoEncoder> initial_;
  std::unique_ptr<lumo::capture::VideoEncoder> active_;
  FailureSlot& slot_;
  VideoProfile current_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::uint32_t applied_bitrate_ = 0;
  bool paused_ = false;
  bool key_frame_pending_ = true;
};

// libvpx as the stack drives it, told at each start how many threads it may take: the CPUs idle
// at that moment. The stack starts it again for every size the ladder steps to, so a share begun
// on a quiet machine gives its threads back when a load comes: libvpx's threads wait for each
// other's rows by spinning, and on busy cores a 720p picture with two of them took over a second.
class Vp8ThreadGate final : public webrtc::VideoEncoder {
 public:
  Vp8ThreadGate(std::unique_ptr<webrtc::VideoEncoder> inner, std::int32_t layer)
      : inner_(std::move(inner)), layer_(layer) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override { inner_->SetFecControllerOverride(o); }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    const auto allowed = static_cast<std::uint32_t>(std::max(1, settings.number_of_cores));
    const std::uint32_t cores = std::min(allowed, IdleCpus(allowed));
    if (codec != nullptr)
      WriteDiagnosticLine(fmt::format("event=encoder-cores output={} codec=vp8 width={} height={} cores={} of={}",
                                      layer_, codec->width, codec->height, cores, allowed));
    return inner_->InitEncode(codec,
                              Settings(settings.capabilities, static_cast<int>(cores), settings.max_payload_size));
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return inner_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& rates) override { inner_->SetRates(rates); }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& notification) override { inner_->OnLossNotification(notification); }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  std::unique_ptr<webrtc::VideoEncoder> inner_;
  std::int32_t layer_;
};

webrtc::SdpVideoFormat FormatFor(std::uint8_t kind) {
  auto [name, params] = SupportedFormat(kind);
  webrtc::SdpVideoFormat::Parameters p;
  for (auto& [k, v] : params) p[k] = v;
  return webrtc::SdpVideoFormat(name, p);
}

}  // namespace

std::string CaptureFieldTrialLookup(std::string_view key) {
  if (key == kQualityScalingKey) return std::string(kQualityScalingValue);
  if (key == kScalerSettingsKey) return std::string(kScalerSettingsValue);
  return {};
}

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> SupportedFormat(std::uint8_t kind) {
  if (kind == kH264)
    return {"H264", {{"profile-level-id", "42c034"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}};
  return {"VP8", {}};
}

std::vector<Vp8Rung> Vp8Ladder(std::int32_t width, std::int32_t height, std::int32_t fps) {
  // Below about 640×360 a picture says too little: from there on the rate gives way instead.
  constexpr std::int64_t kSmallestPixels = 640 * 360;
  std::vector<Vp8Rung> out;
  std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  out.push_back({static_cast<int>(pixels), fps});
  // Each size step three quarters of the sides, as the stack's own adaptation steps.
  while (pixels * 9 / 16 >= kSmallestPixels) {
    pixels = pixels * 9 / 16;
    out.push_back({static_cast<int>(pixels), fps});
  }
  for (const std::int32_t share : {3, 2}) {
    const std::int32_t lower = fps * share / 4;
    if (lower >= 1 && lower < out.back().fps) out.push_back({static_cast<int>(pixels), lower});
  }
  return out;
}

std::uint32_t IdleCpusOf(std::uint32_t usable, double load_average, std::uint32_t runnable_now) {
  const double others = runnable_now > 0 ? static_cast<double>(runnable_now - 1) : 0.0;
  const double idle = static_cast<double>(usable) - std::max(std::ceil(std::max(0.0, load_average)), others);
  return idle < 1 ? 1u : static_cast<std::uint32_t>(idle);
}

std::uint32_t IdleCpus(std::uint32_t usable) {
  return IdleCpusOf(usable, varo::procfs::load_average().value_or(0), varo::procfs::runnable_tasks().value_or(0));
}

struct AdaptiveEncoder::Impl final : public rtc::VideoSourceInterface<webrtc::VideoFrame>,
                                     public webrtc::VideoStreamEncoderInterface::EncoderSink,
                                     public webrtc::VideoEncoderFactory,
                                     public webrtc::EncoderSwitchRequestCallback {
  Impl(std::uint8_t kind, const VideoProfile& ceiling_profile, std::shared_ptr<GraphicsDevice> dev,
       EncoderFactory factory, std::unique_ptr<lumo::capture::VideoEncoder> initial, std::int32_t output_layer)
      : record_kind(kind),
        ceiling(ceiling_profile),
        layer(output_layer),
        device(std::move(dev)),
        encoder_factory(std::move(factory)),
        initial_encoder(std::move(initial)),
        readback(failure),
        video_adapter(2) {}

  ~Impl() override {
    if (adaptation_queue) {
      // Nothing is left to report a failure to while the stack winds down.
      static_cast<void>(RunSync(adaptation_queue.get(), [this] {
        if (stream_encoder) stream_encoder->Stop();
        stream_encoder.reset();
        encoder_queue = nullptr;
      }));
    }
    if (lag) lag->SetResourceListener(nullptr);
    std::lock_guard lock(output_mutex);
    pending_output.reset();
  }

  // Source side: the stream encoder registers as our one sink.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* s, const rtc::VideoSinkWants& wants) override {
    sink = s;
    video_adapter.OnSinkWants(wants);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* s) override {
    if (sink == s) sink = nullptr;
  }
  void RequestRefreshFrame() override {}

  // Encoder sink.
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    std::lock_guard lock(output_mutex);
    auto refuse = [this](const char* stage, std::string detail) {
      failure.Store(Failure{stage, std::move(detail), 0});
      return Result(Result::ERROR_SEND_FAILED);
    };
    if (pending_output)
      return refuse("adaptive-output-duplicate", "WebRTC returned more than one access unit for the current input");
    if (image.Timestamp() != expected_rtp)
      return refuse("adaptive-output-timestamp", "WebRTC returned an access unit from a different input");
    if (image.size() == 0 || image.size() > kMaxPayload)
      return refuse("adaptive-output-size", fmt::format("Encoded access unit bytes={}", image.size()));
    if (image._encodedWidth == 0 || image._encodedHeight == 0 ||
        image._encodedWidth > static_cast<std::uint32_t>(ceiling.width) ||
        image._encodedHeight > static_cast<std::uint32_t>(ceiling.height))
      return refuse("adaptive-output-dimensions", "WebRTC returned output outside its configured dimensions");
    EncodedAccessUnit unit;
    unit.timestamp = static_cast<std::int64_t>(expected_capture_time);
    unit.key_frame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    unit.payload.assign(image.data(), image.data() + image.size());
    unit.width = image._encodedWidth;
    unit.height = image._encodedHeight;
    unit.duration = static_cast<std::int64_t>(expected_duration);
    pending_output = std::move(unit);
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason) override {}
  void OnEncoderConfigurationChanged(std::vector<webrtc::VideoStream>, bool, webrtc::VideoEncoderConfig::ContentType,
                                     int) override {}
  void OnBitrateAllocationUpdated(const webrtc::VideoBitrateAllocation&) override {}
  void OnVideoLayersAllocationUpdated(webrtc::VideoLayersAllocation) override {}

  // Encoder factory: one format, the encoder of the record kind.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {FormatFor(record_kind)}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (record_kind != kVp8)
      return std::make_unique<HardwareEncoder>(clock, ceiling, encoder_factory, std::move(initial_encoder), failure);
    initial_encoder.reset();
    auto encoder = software_factory->CreateVideoEncoder(format);
    if (!encoder) {
      failure.Store(Failure{"adaptive-vp8-create", "WebRTC VP8 encoder is unavailable", 0});
      return encoder;
    }
    return std::make_unique<Vp8ThreadGate>(std::move(encoder), layer);
  }

  // Encoder switch requests: this output has exactly one encoder, so a switch is a failure.
  void RequestEncoderFallback() override { failure.Fail("WebRTC could not continue with the selected encoder"); }
  void RequestEncoderSwitch(const webrtc::SdpVideoFormat&, bool) override {
    failure.Fail("WebRTC could not continue with the selected encoder");
  }

  Outcome<> Configure();
  Outcome<> FrameTask(const SurfaceRequest& surface, std::uint32_t width, std::uint32_t height, std::int64_t timestamp,
                      bool key_frame, std::uint32_t target_bitrate, SteadyTime deadline);
  void StatisticsTask();

  std::uint8_t record_kind;
  VideoProfile ceiling;
  std::int32_t layer;
  bool debug = false;
  std::optional<std::int64_t> last_statistics_ms;
  std::shared_ptr<GraphicsDevice> device;
  EncoderFactory encoder_factory;
  std::unique_ptr<lumo::capture::VideoEncoder> initial_encoder;
  CaptureFieldTrials field_trials;
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory;
  FailureSlot failure;
  Nv12Readback readback;
  std::unique_ptr<webrtc::VideoEncoderFactory> software_factory;
  std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> allocator_factory;
  std::unique_ptr<webrtc::SendStatisticsProxy> statistics;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> adaptation_queue;
  std::unique_ptr<webrtc::VideoStreamEncoder> stream_encoder;
  webrtc::TaskQueueBase* encoder_queue = nullptr;
  rtc::VideoSinkInterface<webrtc::VideoFrame>* sink = nullptr;
  cricket::VideoAdapter video_adapter;
  std::optional<std::uint32_t> applied_bitrate;
  rtc::scoped_refptr<LagResource> lag;
  std::optional<LagJudge> judge;
  std::uint32_t missed = 0;
  std::uint32_t cores = 1;
  // VP8's own steps for a machine that cannot keep up (`Vp8Ladder`), and the rung it is on.
  std::vector<Vp8Rung> ladder;
  std::size_t rung = 0;
  // The picture size the ladder was made from.
  std::int64_t ladder_pixels = 0;
  void Step(LagVerdict verdict);
  std::optional<std::uint64_t> capture_anchor;
  std::int64_t anchor_clock_us = 0;
  std::int64_t anchor_ntp_ms = 0;

  std::mutex output_mutex;
  std::optional<EncodedAccessUnit> pending_output;
  std::uint64_t expected_capture_time = 0;
  std::uint64_t expected_duration = 0;
  std::uint32_t expected_rtp = 0;
};

Outcome<> AdaptiveEncoder::Impl::Configure() {
  const auto format = GetSupportedFormats().front();
  webrtc::VideoSendStream::Config config(nullptr);
  config.rtp.ssrcs.push_back(1);
  config.rtp.payload_name = format.name;
  config.rtp.payload_type = 96;
  statistics = std::make_unique<webrtc::SendStatisticsProxy>(
      clock, config, webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo, field_trials);

  auto queue = task_queue_factory->CreateTaskQueue("CaptureEncoder", webrtc::TaskQueueFactory::Priority::NORMAL);
  encoder_queue = queue.get();
  // This stack version runs the cadence adapter on the encoder queue.
  auto cadence = webrtc::FrameCadenceAdapterInterface::Create(clock, encoder_queue, field_trials);
  auto overuse = std::make_unique<MutedOveruseDetector>(statistics.get(), field_trials);

  webrtc::VideoStreamEncoderSettings settings(webrtc::VideoEncoder::Capabilities(false));
  settings.experiment_cpu_load_estimator = false;
  settings.encoder_factory = this;
  settings.bitrate_allocator_factory = allocator_factory.get();
  settings.encoder_switch_request_callback = this;
  // Under taskset or a cpuset the online count overstates what libvpx may use: three threads on
  // two allowed cores for 720p only contend with each other.
  cores = varo::threads::usable_cpus();
  // VP8 takes of these only the CPUs idle at each of its starts (`Vp8ThreadGate`).
  stream_encoder = std::make_unique<webrtc::VideoStreamEncoder>(
      clock, static_cast<int>(cores), statistics.get(), settings, std::move(overuse), std::move(cadence),
      std::move(queue), webrtc::VideoStreamEncoder::BitrateAllocationCallbackType::kVideoBitrateAllocation,
      field_trials, nullptr);

  video_adapter.OnOutputFormatRequest(absl::nullopt, ceiling.width * ceiling.height, ceiling.fps);
  stream_encoder->SetSink(this, false);
  webrtc::DegradationPreference preference;
  switch (ceiling.preference) {
    case 0: preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION; break;
    case 1: preference = webrtc::DegradationPreference::BALANCED; break;
    case 2: preference = webrtc::DegradationPreference::MAINTAIN_FRAMERATE; break;
    default: return Fail("adaptive-preference", "Unknown degradation preference");
  }
  stream_encoder->SetSource(this, preference);
  const bool balanced = ceiling.preference == kBalanced;
  // Whatever the preference, the machine is judged by the pictures it could not take. H.264 steps
  // through the stack's adaptation as the preference allows; VP8 on its own ladder, size first.
  judge.emplace(ceiling.fps);
  if (record_kind != kVp8) {
    lag = rtc::make_ref_counted<LagResource>();
    stream_encoder->AddAdaptationResource(lag);
  }
  stream_encoder->SetStartBitrate(static_cast<int>(ceiling.bitrate));

  webrtc::VideoEncoderConfig encoder_config;
  encoder_config.codec_type = record_kind == kH264 ? webrtc::kVideoCodecH264 : webrtc::kVideoCodecVP8;
  encoder_config.video_format = format;
  encoder_config.content_type = webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo;
  encoder_config.frame_drop_enabled = true;
  encoder_config.max_bitrate_bps = static_cast<int>(ceiling.bitrate);
  encoder_config.number_of_streams = 1;
  encoder_config.is_quality_scaling_allowed = !balanced;
  // The stack leaves the QP ceiling unset; use its media engine's usual values.
  encoder_config.max_qp = record_kind == kH264 ? 51 : 56;
  webrtc::VideoStream stream;
  stream.active = true;
  stream.max_framerate = ceiling.fps;
  stream.max_bitrate_bps = static_cast<int>(ceiling.bitrate);
  stream.num_temporal_layers = 1;
  stream.max_qp = encoder_config.max_qp;
  encoder_config.simulcast_layers = {stream};
  if (record_kind == kVp8) {
    auto vp8 = webrtc::VideoEncoder::GetDefaultVp8Settings();
    vp8.automaticResizeOn = !balanced;
    encoder_config.encoder_specific_settings =
        rtc::make_ref_counted<webrtc::VideoEncoderConfig::Vp8EncoderSpecificSettings>(vp8);
  }
  stream_encoder->ConfigureEncoder(std::move(encoder_config), 1200);
  return {};
}

Outcome<> AdaptiveEncoder::Impl::FrameTask(const SurfaceRequest& surface, std::uint32_t width, std::uint32_t height,
                                           std::int64_t timestamp, bool key_frame, std::uint32_t target_bitrate,
                                           SteadyTime deadline) {
  const std::uint32_t effective = std::min(target_bitrate, ceiling.bitrate);
  if (!applied_bitrate || *applied_bitrate != effective) {
    const auto rate = webrtc::DataRate::BitsPerSec(effective);
    // The stack aborts on a link allocation of 0; the link is the target itself here.
    stream_encoder->OnBitrateUpdated(rate, rate, rate, 0, 0, 0);
    statistics->OnSetEncoderTargetRate(effective);
    applied_bitrate = effective;
  }
  if (key_frame) stream_encoder->SendKeyFrame();
  if (sink == nullptr) return {};

  const auto ts = static_cast<std::uint64_t>(timestamp);
  if (!capture_anchor) {
    capture_anchor = ts;
    anchor_clock_us = clock->TimeInMicroseconds();
    anchor_ntp_ms = clock->CurrentNtpInMilliseconds();
  }
  if (ts < *capture_anchor) return Fail("adaptive-timestamp", "Capture timestamp moved before its output anchor");
  const std::uint64_t d = ts - *capture_anchor;
  const std::int64_t frame_us = anchor_clock_us + static_cast<std::int64_t>(d / 10);
  const std::int64_t ntp_ms = anchor_ntp_ms + static_cast<std::int64_t>(d / 10'000);

  // VP8's ladder starts from the picture it is given, not from its ceiling: a 720p capture under a
  // 1080p ceiling spent its first step on a size above its own, and lagged a step longer for it.
  if (record_kind == kVp8) {
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels != ladder_pixels) {
      ladder = Vp8Ladder(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), ceiling.fps);
      ladder_pixels = pixels;
      rung = std::min(rung, ladder.size() - 1);
      video_adapter.OnOutputFormatRequest(absl::nullopt, ladder[rung].pixels, ladder[rung].fps);
    }
  }
  int cropped_w = 0, cropped_h = 0, out_w = 0, out_h = 0;
  if (!video_adapter.AdaptFrameResolution(static_cast<int>(width), static_cast<int>(height), frame_us * 1000,
                                          &cropped_w, &cropped_h, &out_w, &out_h)) {
    sink->OnDiscardedFrame();
    return {};
  }
  auto texture = VARO_TRY(surface(static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h)));
  if (!texture) return Fail("adaptive-surface", "The selected NV12 surface is unavailable");
  if (texture->format != TextureFormat::Nv12 || texture->device != device.get() ||
      texture->width != static_cast<std::uint32_t>(out_w) || texture->height != static_cast<std::uint32_t>(out_h))
    return Fail("adaptive-surface", "The selected NV12 surface has a different device or size");
  {
    std::lock_guard lock(output_mutex);
    expected_capture_time = ts;
    expected_rtp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntp_ms) * 90);
    const float max_fps = std::min<float>(video_adapter.GetMaxFramerate(), static_cast<float>(ceiling.fps));
    expected_duration = static_cast<std::uint64_t>(10'000'000.0 / std::max(1.0f, max_fps));
  }
  auto buffer = rtc::make_ref_counted<NativeVideoFrameBuffer>(std::move(texture), ts, &readback, deadline);
  auto frame = webrtc::VideoFrame::Builder()
                   .set_video_frame_buffer(buffer)
                   .set_timestamp_us(frame_us)
                   .set_ntp_time_ms(ntp_ms)
                   .set_rotation(webrtc::kVideoRotation_0)
                   .build();
  sink->OnFrame(frame);
  return {};
}

void AdaptiveEncoder::Impl::Step(LagVerdict verdict) {
  if (verdict == LagVerdict::Overuse && rung + 1 < ladder.size()) ++rung;
  else if (verdict == LagVerdict::Underuse && rung > 0) --rung;
  else return;
  video_adapter.OnOutputFormatRequest(absl::nullopt, ladder[rung].pixels, ladder[rung].fps);
  WriteDiagnosticLine(fmt::format("event=encoder-step output={} codec=vp8 maxPixels={} maxFps={}", layer,
                                  ladder[rung].pixels, ladder[rung].fps));
}

void AdaptiveEncoder::Impl::StatisticsTask() {
  const std::int64_t now = (clock->TimeInMicroseconds() + 500) / 1000;
  if (last_statistics_ms && now - *last_statistics_ms < 2000) return;
  last_statistics_ms = now;
  const auto s = statistics->GetStats();
  std::ostringstream line;
  line << "event=encoder-stats output=" << layer << " codec=" << (record_kind == kH264 ? "h264" : "vp8")
       << " ceilingWidth=" << ceiling.width << " ceilingHeight=" << ceiling.height << " ceilingFps=" << ceiling.fps
       << " ceilingBitrate=" << ceiling.bitrate << " inputFps=" << s.input_frame_rate
       << " encodeFps=" << s.encode_frame_rate << " inputFrames=" << s.frames << " encodedFrames=" << s.frames_encoded
       << " encodeTimeMs=" << s.total_encode_time_ms << " averageEncodeTimeMs=" << s.avg_encode_time_ms
       << " encodeUsagePercent=" << s.encode_usage_percent << " targetBitrate=" << s.target_media_bitrate_bps
       << " encodedBitrate=" << s.media_bitrate_bps << " droppedCapturer=" << s.frames_dropped_by_capturer
       << " droppedTimestamp=0"
       << " droppedQueue=" << s.frames_dropped_by_encoder_queue
       << " droppedRateLimiter=" << s.frames_dropped_by_rate_limiter
       << " droppedCongestionWindow=" << s.frames_dropped_by_congestion_window
       << " droppedEncoder=" << s.frames_dropped_by_encoder << " cpuResolutionLimited=" << s.cpu_limited_resolution
       << " cpuFpsLimited=" << s.cpu_limited_framerate << " bandwidthResolutionLimited=" << s.bw_limited_resolution
       << " bandwidthFpsLimited=" << s.bw_limited_framerate << " cpuAdaptations=" << s.number_of_cpu_adapt_changes
       << " qualityAdaptations=" << s.number_of_quality_adapt_changes
       << " resolutionChanges=" << s.quality_limitation_resolution_changes << " suspended=" << s.suspended;
  for (const auto& [ssrc, sub] : s.substreams) {
    line << " outputWidth=" << sub.width << " outputHeight=" << sub.height << " outputFrames=" << sub.frames_encoded;
    if (sub.qp_sum) line << " qpSum=" << *sub.qp_sum;
  }
  WriteDiagnosticLine(line.str());
}

Outcome<AdaptiveEncoder> AdaptiveEncoder::Create(std::uint8_t kind, const VideoProfile& ceiling,
                                                 std::shared_ptr<GraphicsDevice> device, EncoderFactory encoder_factory,
                                                 std::unique_ptr<VideoEncoder> initial, std::int32_t layer) {
  const bool ok = (kind == kH264 || kind == kVp8) && device && (kind != kH264 || encoder_factory) &&
                  ceiling.width > 0 && ceiling.height > 0 && ceiling.width % 2 == 0 && ceiling.height % 2 == 0 &&
                  static_cast<std::int64_t>(ceiling.width) * ceiling.height <= 2'147'483'647 && ceiling.fps >= 1 &&
                  ceiling.fps <= 1000 && ceiling.bitrate >= 1000 && ceiling.bitrate <= 2'147'483'647u;
  if (!ok) return Fail("adaptive-profile", "Invalid adaptive encoder profile");
  // Standard error carries the helper's diagnostic lines; the stack's own log stays off it.
  static std::once_flag quiet;
  std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
  AdaptiveEncoder encoder;
  encoder.impl_ =
      std::make_unique<Impl>(kind, ceiling, std::move(device), std::move(encoder_factory), std::move(initial), layer);
  Impl& impl = *encoder.impl_;
  const char* debug = std::getenv("LUMO_CAPTURE_DEBUG");
  impl.debug = debug != nullptr && std::string_view(debug) == "1";
  impl.task_queue_factory = std::make_unique<OrdinaryTaskQueueFactory>(&impl.field_trials, impl.failure);
  impl.software_factory = webrtc::CreateBuiltinVideoEncoderFactory();
  impl.allocator_factory = webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
  impl.adaptation_queue =
      impl.task_queue_factory->CreateTaskQueue("CaptureAdaptation", webrtc::TaskQueueFactory::Priority::NORMAL);
  VARO_TRY(RunSync(impl.adaptation_queue.get(), [&impl] { return impl.Configure(); }));
  VARO_TRY(Barrier(impl.encoder_queue));
  VARO_TRY(impl.failure.Check());
  return encoder;
}

void AdaptiveEncoder::CountMissed(std::uint32_t pictures) { impl_->missed += pictures; }

std::uint32_t AdaptiveEncoder::Cores() const { return impl_->cores; }

AdaptiveEncoder::~AdaptiveEncoder() = default;
AdaptiveEncoder::AdaptiveEncoder(AdaptiveEncoder&&) noexcept = default;
AdaptiveEncoder& AdaptiveEncoder::operator=(AdaptiveEncoder&&) noexcept = default;

Outcome<std::optional<EncodedAccessUnit>> AdaptiveEncoder::Encode(const SurfaceRequest& surface, std::uint32_t width,
                                                                  std::uint32_t height, std::int64_t timestamp,
                                                                  bool key_frame, std::uint32_t target_bitrate,
                                                                  SteadyTime deadline) {
  auto& impl = *impl_;
  if (!surface || width < 1 || height < 1 || width > static_cast<std::uint32_t>(impl.ceiling.width) ||
      height > static_cast<std::uint32_t>(impl.ceiling.height) || timestamp < 0)
    return Fail("adaptive-input", "Invalid adaptive encoder input");
  VARO_TRY(impl.failure.Check());
  VARO_TRY(RunSync(impl.adaptation_queue.get(), [&] {
    return impl.FrameTask(surface, width, height, timestamp, key_frame, target_bitrate, deadline);
  }));
  // The cadence adapter has already posted the frame to the encoder queue; once that queue
  // has drained, the frame's unit (if any) is stored.
  VARO_TRY(Barrier(impl.encoder_queue));
  if (impl.debug) VARO_TRY(RunSync(impl.adaptation_queue.get(), [&] { impl.StatisticsTask(); }));
  VARO_TRY(impl.failure.Check());
  if (impl.judge) {
    const LagVerdict verdict = impl.judge->Note(std::exchange(impl.missed, 0));
    if (impl.lag) impl.lag->Tell(verdict);
    else if (verdict != LagVerdict::None) VARO_TRY(RunSync(impl.adaptation_queue.get(), [&] { impl.Step(verdict); }));
  }
  std::lock_guard lock(impl.output_mutex);
  auto out = std::move(impl.pending_output);
  impl.pending_output.reset();
  return out;
}

}  // namespace lumo::capture
