#include "share/session/video_pump.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "media/encode/ffmpeg.hpp"
#include "share/publishing/video_pacer.hpp"
#include "share/publishing/writers.hpp"
#include "share/session/sent_video.hpp"
#include "share/session/status_report.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Frame {
  std::vector<std::uint8_t> bytes;
  std::chrono::nanoseconds duration{0};
  FrameTimes times;
  std::uint16_t width = 0, height = 0;  // as encoded; 0 where the capture does not say
};

struct CaptureEvent {
  enum class Kind { None, Frame, Status, Ended };
  Kind kind = Kind::None;
  Frame frame;
  json status;
};

std::chrono::nanoseconds from_100ns(std::uint64_t units) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (units > kMax / 100) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(units * 100));
}

CaptureEvent event_of(media::capture::CaptureRecord&& r) {
  CaptureEvent e;
  switch (r.kind) {
    case 2:
    case 4:
      e.kind = CaptureEvent::Kind::Frame;
      e.frame = Frame{std::move(r.payload), from_100ns(r.duration), {}};
      // The helper stamps with the monotonic clock in 100 ns units; 0 means it gave none.
      if (r.timestamp != 0)
        e.frame.times.captured = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_100ns(r.timestamp)));
      e.frame.times.read = r.read_at;
      e.frame.width = r.width;
      e.frame.height = r.height;
      return e;
    case 3: {
      e.kind = CaptureEvent::Kind::Status;
      const std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
      if (varo::text::is_valid_utf8(text)) e.status = json::parse(text, nullptr, false);
      if (e.status.is_discarded()) e.status = nullptr;
      return e;
    }
    default: e.kind = CaptureEvent::Kind::Status; return e;
  }
}

std::string encoder_id_of(media::encode::ffmpeg::EncoderKind k) {
  return std::string(media::encode::ffmpeg::kind_id(k));
}

// The pump's own state around the running capture.
class Pump {
 public:
  explicit Pump(VideoPumpStart p) : p_(std::move(p)) {}

  runtime::Task<void> run();

 private:
  CaptureEvent poll_capture();
  void arm_capture();
  void stop_capture();
  void install(StartedCapture started);
  void handle(CaptureEvent&& e);
  void on_frame(Frame&& f);
  void on_ended();
  // Returns false when the pump ends.
  bool handle(VideoPumpCommand&& c);
  void key_frame(std::optional<std::uint8_t> layer);
  void set_bitrate(std::uint8_t layer, std::uint32_t bitrate);
  std::size_t output_count() const { return p_.config.outputs.empty() ? 1 : p_.config.outputs.size(); }

  // What a resume starts again with what this share settled on, rather than choosing anew.
  VideoCaptureConfig resume_config() const;

  VideoPumpStart p_;
  // The encoder of the last own capture this pump stopped.
  std::optional<media::capture::self_capture::EncoderChoice> chosen_encoder_;
  std::shared_ptr<async::Notify> wake_ = std::make_shared<async::Notify>();
  std::optional<Clock::time_point> next_slow_report_;
  std::minstd_rand rng_{std::random_device{}()};
  SentVideoMeter sent_;
};

CaptureEvent Pump::poll_capture() {
  if (!p_.capture) return {};
  if (auto* side = std::get_if<SidecarCapture>(&*p_.capture)) {
    auto r = media::capture::try_recv_record(side->run->records());
    if (r.status == media::capture::RecvStatus::Empty) return {};
    if (r.status == media::capture::RecvStatus::Ended) return CaptureEvent{CaptureEvent::Kind::Ended, {}, {}};
    return event_of(std::move(r.record));
  }
  auto& self = std::get<SelfCapture>(*p_.capture);
  bool gone = false;
  if (auto unit = self.handle->frames->try_pop(&gone)) {
    FrameTimes times;
    times.captured = unit->taken;
    times.read = unit->encoded;
    return CaptureEvent{CaptureEvent::Kind::Frame, Frame{std::move(unit->bytes), unit->duration, times}, {}};
  }
  return gone ? CaptureEvent{CaptureEvent::Kind::Ended, {}, {}} : CaptureEvent{};
}

void Pump::arm_capture() {
  if (!p_.capture) return;
  if (auto* side = std::get_if<SidecarCapture>(&*p_.capture))
    media::capture::on_record_ready(side->run->records(), [wake = wake_] { wake->notify_one(); });
  // The own capture's queue calls its ready hook on every unit (set at install).
}

void Pump::stop_capture() {
  if (!p_.capture) return;
  if (auto* side = std::get_if<SidecarCapture>(&*p_.capture)) {
    media::capture::stop_helper(*side->run);
  } else {
    auto& handle = *std::get<SelfCapture>(*p_.capture).handle;
    chosen_encoder_ = media::capture::self_capture::current_encoder(handle);
    media::capture::self_capture::shutdown(handle);
  }
  p_.capture.reset();
}

VideoCaptureConfig Pump::resume_config() const {
  VideoCaptureConfig c = p_.config;
  // A helper left to choose its codec runs its hardware trials again and may settle on another
  // codec than the one the viewers negotiated; it resumes with the one it reported.
  if (c.codec != CodecMode::Auto) return c;
  const auto info = p_.records->stream_info.with([](const std::optional<VideoCaptureInfo>& i) { return i; });
  if (!info || !*info) return c;
  const std::string codec = varo::text::ascii_lower((*info)->codec);
  if (codec.find("h264") != std::string::npos || codec.find("avc") != std::string::npos) c.codec = CodecMode::H264;
  else if (codec == "vp8") c.codec = CodecMode::Vp8;
  return c;
}

void Pump::install(StartedCapture started) {
  auto& rec = *p_.records;
  if (auto* side = std::get_if<SidecarCapture>(&started.capture)) {
    std::lock_guard lk(rec.helper_pids.mutex);
    if (!rec.helper_pids.poisoned) rec.helper_pids.pids.push_back(side->run->pid());
    rec.video_source.set(VideoSourceMode::Sidecar);
    rec.self_capture_status.with([&](SelfCaptureStatus& s) {
      s.active = false;
      s.explanation = started.note;
    });
  } else {
    auto& h = *std::get<SelfCapture>(started.capture).handle;
    rec.video_source.set(VideoSourceMode::Self);
    const auto info = h.encoder_info->snapshot();
    rec.self_capture_status.with([&](SelfCaptureStatus& s) {
      s.active = true;
      s.encoder_id = encoder_id_of(info.kind);
      s.encoder_label = std::string(media::encode::ffmpeg::kind_label(info.kind));
      s.explanation = info.note;
      s.stats = h.stats->snapshot();
    });
    h.frames->set_ready_hook([wake = wake_] { wake->notify_one(); });
  }
  stop_capture();
  p_.capture = std::move(started.capture);
}

void Pump::on_frame(Frame&& f) {
  const auto received = Clock::now();
  f.times.pushed = received;
  sent_.note(f.width, f.height, f.times.captured);
  p_.records->sent_video.set(sent_.figures());
  video_pacer::push_frame(*p_.publisher, std::move(f.bytes), f.duration, f.times);
  if (p_.capture)
    if (auto* self = std::get_if<SelfCapture>(&*p_.capture)) {
      const auto stats = self->handle->stats->snapshot();
      p_.records->self_capture_status.with([&](SelfCaptureStatus& s) { s.stats = stats; });
    }
  const auto now = Clock::now();
  const auto spent = now > received ? now - received : Clock::duration::zero();
  if (spent >= 50ms && (!next_slow_report_ || now >= *next_slow_report_)) {
    const double ms = std::chrono::duration<double, std::milli>(spent).count();
    VARO_LOG("info", kModule, "[share] 视频泵单帧处理耗时 {}ms（>50ms；若与音频 tick 超摆同窗，排查共享锁/资源）",
             static_cast<long long>(std::llround(ms)));
    next_slow_report_ = now + 1s;
  }
}

void Pump::on_ended() {
  std::string text;
  if (auto* side = std::get_if<SidecarCapture>(&*p_.capture)) {
    media::capture::stop_helper(*side->run);
    // The failure report arrives on standard error, which may still be being read.
    const auto tail = side->run->stderr_tail();
    for (int i = 0; i < 100 && !tail->ended.load(); ++i) std::this_thread::sleep_for(10ms);
    text = media::capture::describe_helper_failure(*tail).value_or("采集进程已结束");
  } else {
    auto& self = std::get<SelfCapture>(*p_.capture);
    media::capture::self_capture::shutdown(*self.handle);
    const auto failure = self.handle->stats->snapshot().last_error;
    text = failure.empty() ? "自研采集已结束" : failure;
  }
  p_.capture.reset();
  p_.records->end_message.with([&](std::optional<std::string>& m) {
    if (!m) m = text;
  });
}

void Pump::handle(CaptureEvent&& e) {
  switch (e.kind) {
    case CaptureEvent::Kind::Frame: on_frame(std::move(e.frame)); return;
    case CaptureEvent::Kind::Status: {
      if (auto h264 = apply_status_report(e.status, p_.records->stream_info))
        publisher::set_session_codec(p_.publisher, *h264);
      if (p_.capture)
        if (auto* side = std::get_if<SidecarCapture>(&*p_.capture))
          p_.records->video_reader_counters.set(reader_counters_of(*side->run->stats()));
      return;
    }
    case CaptureEvent::Kind::Ended: on_ended(); return;
    case CaptureEvent::Kind::None: return;
  }
}

void Pump::key_frame(std::optional<std::uint8_t> layer) {
  if (!p_.capture) return;
  if (auto* side = std::get_if<SidecarCapture>(&*p_.capture)) {
    // Only outputs that exist are asked; a request for another layer asks them all.
    const int l = layer && *layer < output_count() ? *layer : -1;
    ignore_failure(media::capture::send_control(side->run->stdin_fd(), media::capture::ControlCommand::key_frame(l)),
                   kModule, "a key frame is a wish: a helper that no longer reads is seen ending by the pump");
  } else {
    std::get<SelfCapture>(*p_.capture).handle->key_frame_request->store(true);
  }
}

void Pump::set_bitrate(std::uint8_t layer, std::uint32_t bitrate) {
  if (!p_.capture) return;
  auto* side = std::get_if<SidecarCapture>(&*p_.capture);
  if (!side) return;
  if (layer >= output_count()) {
    VARO_LOG("info", kModule, "[share] 输出层 {} 不存在（共 {} 层），忽略码率调整", layer, output_count());
    return;
  }
  // Kept within what an output layer may carry, so no value from the view can upset the capture.
  const std::uint32_t bps = std::clamp<std::uint32_t>(bitrate, kBitrateMin, kBitrateMax);
  ignore_failure(
      media::capture::send_control(side->run->stdin_fd(), media::capture::ControlCommand::set_bitrate(layer, bps)),
      kModule, "the next adjustment asks again; a helper that no longer reads is seen ending by the pump");
  if (layer == 0) p_.publisher->video_profile.with([&](publishing::VideoLayerProfile& v) { v.bitrate = bps; });
}

bool Pump::handle(VideoPumpCommand&& command) {
  auto& rec = *p_.records;
  return std::visit(
      [&](auto&& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RequestKeyframe>) {
          key_frame(c.layer);
        } else if constexpr (std::is_same_v<C, SetBitrate>) {
          set_bitrate(c.layer, c.bitrate);
        } else if constexpr (std::is_same_v<C, PausePump>) {
          stop_capture();
          rec.sent_video.set(SentVideo{});
          rec.pause_error.set(std::nullopt);
          rec.paused.store(true);
        } else if constexpr (std::is_same_v<C, ResumePump>) {
          if (p_.capture) return true;
          auto started = choose_capture_path(p_.options, p_.helper, resume_config(), chosen_encoder_);
          if (!started) {
            rec.pause_error.set(fmt::format("恢复采集失败：{}", started.error()));
            return true;
          }
          sent_.restart();
          install(std::move(*started));
          rec.paused.store(false);
          rec.pause_error.set(std::nullopt);
        } else if constexpr (std::is_same_v<C, Retarget>) {
          stop_capture();
          p_.config = *c.config;
          p_.publisher->video_profile.set(p_.config.source);
          auto started = choose_capture_path(p_.options, p_.helper, p_.config);
          if (!started) {
            rec.paused.store(true);
            rec.pause_error.set(fmt::format("切换共享目标失败：{}", started.error()));
            VARO_LOG("error", kModule, "[share] 切换共享目标失败：{}", started.error());
            return true;
          }
          const bool self = std::holds_alternative<SelfCapture>(started->capture);
          if (self || p_.config.codec != CodecMode::Auto)
            publisher::set_session_codec(p_.publisher, self || p_.config.codec == CodecMode::H264);
          else p_.publisher->codec_known.store(false);  // the new capture's first report names it
          sent_.restart();
          install(std::move(*started));
          rec.paused.store(false);
          rec.pause_error.set(std::nullopt);
          VARO_LOG("info", kModule, "[share] 已切换共享目标，观众端稍等片刻即接上新画面");
        } else if constexpr (std::is_same_v<C, StopPump>) {
          stop_capture();
          c.reply.send(true);
          return false;
        }
        return true;
      },
      std::move(command));
}

runtime::Task<void> Pump::run() {
  p_.commands.watch(wake_);
  if (p_.capture)
    if (auto* self = std::get_if<SelfCapture>(&*p_.capture))
      self->handle->frames->set_ready_hook([wake = wake_] { wake->notify_one(); });
  auto keyframe_request = p_.publisher->keyframe_request;
  for (;;) {
    if (keyframe_request->exchange(false)) key_frame(std::nullopt);
    // Both sources are looked at; when both have something, which goes first is chosen at random.
    const bool capture_first = (rng_() & 1) != 0;
    bool handled = false;
    for (int pass = 0; pass < 2 && !handled; ++pass) {
      if ((pass == 0) == capture_first) {
        CaptureEvent e = poll_capture();
        if (e.kind == CaptureEvent::Kind::None) continue;
        const bool ended = e.kind == CaptureEvent::Kind::Ended;
        handle(std::move(e));
        if (ended) co_return;
        handled = true;
      } else {
        std::optional<VideoPumpCommand> c;
        const auto got = p_.commands.try_recv(c);
        if (got == async::TryRecv::Empty) continue;
        if (got == async::TryRecv::Closed) {
          stop_capture();
          co_return;
        }
        if (!handle(std::move(*c))) co_return;
        handled = true;
      }
    }
    if (handled) continue;
    arm_capture();
    co_await wake_->wait();
  }
}

}  // namespace

ReaderCounters reader_counters_of(const media::capture::StreamStats& s) {
  return {s.video_records.load(), s.video_bytes.load(),    s.video_key_frames.load(), s.audio_records.load(),
          s.audio_bytes.load(),   s.status_records.load(), s.error_records.load(),    s.stream_failures.load()};
}

runtime::Task<void> video_pump(VideoPumpStart start) {
  // The pacer serves this session's frames, on the thread where its viewers' video is sent; it ends
  // with the pump.
  auto pacer = async::TaskHandle::spawn_on(publisher::video_send_executor(), video_pacer::run(start.publisher));
  struct EndPacer {
    async::TaskHandle& h;
    std::shared_ptr<async::Notify> wake;
    ~EndPacer() {
      h.cancel();
      wake->notify_one();
    }
  } end_pacer{pacer, start.publisher->pacer_wake};
  Pump pump(std::move(start));
  co_await pump.run();
}

}  // namespace varo::share
