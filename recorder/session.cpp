#include "recorder/session.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "media/audio_tracks.hpp"
#include "media/capture/capture_client.hpp"
#include "media/encode/children.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/pace.hpp"
#include "recorder/capture.hpp"
#include "recorder/finish.hpp"
#include "recorder/hotkeys.hpp"
#include "recorder/mf_encoder.hpp"
#include "recorder/raw_writer.hpp"
#include "recorder/workers.hpp"

namespace varo::recorder {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "recorder", text); }

std::atomic<std::int64_t> g_finalize_limit_ns{7'800'000'000'000};

}  // namespace

SessionHandle& SessionHandle::operator=(SessionHandle&& o) noexcept {
  if (this != &o) {
    release();
    commands_ = std::move(o.commands_);
    final_status_ = std::move(o.final_status_);
    shared_ = std::move(o.shared_);
    seq_ = o.seq_;
  }
  return *this;
}

SessionHandle::~SessionHandle() { release(); }

void SessionHandle::release() {
  if (commands_) commands_.send(SessionCommand::stop);
  commands_.reset();
  final_status_.reset();
  shared_.reset();
}

namespace session {

std::size_t frame_queue_limit(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  constexpr std::uint64_t kCap = 268'435'456;
  const std::uint64_t b = (width != 0 && height != 0)
                              ? std::max<std::uint64_t>(static_cast<std::uint64_t>(width) * height * 3 / 2, 1)
                              : 5'529'600;
  const std::uint64_t m = b > kCap ? 0 : kCap / b;
  const std::uint64_t l = std::min<std::uint64_t>(m, std::max<std::uint32_t>(fps, 1));
  return static_cast<std::size_t>(std::max<std::uint64_t>(l, 2));
}

std::uint32_t clamp_bitrate(std::uint32_t mbps) { return std::clamp<std::uint32_t>(mbps, 5, 100) * 1'000'000; }

bool join_with_timeout(async::Receiver<std::monostate>& done, std::chrono::nanoseconds limit) {
  return done.wait_for(limit).has_value();
}

void finalize(FinalizeArgs args) {
  args.handle.send(SessionCommand::stop);
  auto st = args.handle.final_status().wait_for(std::chrono::nanoseconds(g_finalize_limit_ns.load()));
  if (!st) {
    st = status(*args.handle.shared());
    st->error = "录制收尾超时";
  }
  events::emit_to_all("recorder:finalized", st->serialize());
  if (args.finalizing) args.finalizing->fetch_sub(1);
}

#ifdef VARO_TEST_BUILD
void testing::set_finalize_limit(std::chrono::nanoseconds limit) { g_finalize_limit_ns.store(limit.count()); }
#endif

}  // namespace session

namespace {

using EncoderSlot = Guarded<std::unique_ptr<media::encode::EncoderInput>>;

// A step down between the control loop and the writer: the settings asked for, then the writer's
// answer.
struct StepSlot {
  std::mutex mu;
  std::optional<media::encode::pace::Settings> wanted;
  std::optional<Status> answer;
};

// The writer's view of the session: its queues, flags, error slot, encoder slot and done signal.
class SessionWriterHost final : public WriterHost {
 public:
  std::shared_ptr<TextureQueue> textures;
  std::shared_ptr<RawFrameQueue> frames;
  std::shared_ptr<std::atomic<bool>> stop, pause;
  std::shared_ptr<ErrorSlot> error;
  SharedRef shared;
  std::shared_ptr<EncoderSlot> encoder_slot;
  async::Sender<std::monostate> done;
  std::uint32_t fps = 1;
  // The time (100-ns units from the capture's origin) of the first picture handed to the encoder,
  // -1 before it: its capture time on the hardware path, the instant the raw frames' time begins
  // on the software path.
  std::shared_ptr<std::atomic<std::int64_t>> first_picture;
  Clock::time_point picture_origin;
  std::shared_ptr<StepSlot> step;

  Take take_texture(QueuedTexture& out, const std::function<void(const QueuedTexture&)>& while_locked) override {
    if (textures->poisoned()) return Take::poisoned;
    auto t = textures->take(while_locked);
    if (!t) return textures->poisoned() ? Take::poisoned : Take::empty;
    out = std::move(*t);
    std::int64_t none = -1;
    first_picture->compare_exchange_strong(none, out.timestamp);
    shared->frames_fed.fetch_add(1, std::memory_order_relaxed);
    return Take::taken;
  }
  std::optional<media::encode::pace::Settings> take_step() override {
    std::lock_guard lk(step->mu);
    auto wanted = std::move(step->wanted);
    step->wanted.reset();
    return wanted;
  }
  void step_answer(const Status& result) override {
    std::lock_guard lk(step->mu);
    step->answer = result;
  }
  bool stop_requested() override { return stop->load(); }
  void request_stop() override { stop->store(true); }
  bool paused() override { return pause->load(); }
  void set_error(std::string text) override {
    // A broken slot still takes the text: the session must learn why the writer ended.
    std::lock_guard lk(error->mutex);
    error->value = std::move(text);
  }
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed() override {
    return std::shared_ptr<std::atomic<std::uint64_t>>(shared, &shared->frames_pushed);
  }
  void write_raw_frames(WriterJob& job) override {
    auto started = [first = first_picture, origin = picture_origin](Clock::time_point at) {
      std::int64_t none = -1;
      first->compare_exchange_strong(none,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin).count() / 100);
    };
    auto end = raw_writer::run_timeline({frames, fps, stop.get(), pause.get(), job.encoder.get(),
                                         &shared->frames_pushed, &shared->frames_repeated, started});
    if (end.failure) set_error(std::move(*end.failure));
  }
  void return_encoder(std::unique_ptr<media::encode::EncoderInput> encoder) override {
    ignore_failure(encoder_slot->set(std::move(encoder)), "recorder",
                   "a poisoned slot drops the encoder, which ends with its holder");
  }
  void signal_done() override {
    done.send(std::monostate{});
    done.reset();
  }
};

std::unique_ptr<media::encode::EncoderInput> take_encoder(EncoderSlot& slot) {
  auto r = slot.with([](std::unique_ptr<media::encode::EncoderInput>& e) { return std::move(e); });
  return r ? std::move(*r) : nullptr;
}

media::encode::ffmpeg_file::EncoderProcess* as_process(const std::unique_ptr<media::encode::EncoderInput>& e) {
  return dynamic_cast<media::encode::ffmpeg_file::EncoderProcess*>(e.get());
}

std::string join_texts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

struct PipeInfo {
  audio_pipe::AudioPipe pipe;
  std::string label;
  bool connected = false;
  Clock::time_point connected_at{};
};

using session::forget_missing_output;
using session::set_error;
using session::set_phase;
using session::spawn_worker;
using session::status;
using session::stop_writer;
using session::WorkerHandle;

// How a recording encodes: the hardware path when there is one (then the hybrid container is one
// process), else ffmpeg encodes the raw pictures; both choices go to the log.
struct EncodePath {
  bool zero_copy = false;
  bool single_process = false;
  media::encode::VideoInputKind input_kind = media::encode::VideoInputKind::raw_nv12;
};

EncodePath choose_path(const SessionStart& job) {
  const bool hevc = job.codec == media::encode::VideoCodec::Hevc;
  const bool zero_copy = job.codec != media::encode::VideoCodec::Av1 && mf_encoder::hardware_encoder_available(hevc);
  // This build's in-process encoder is x264: the texts name it, not the system interface it stands in for.
  log("info",
      fmt::format("录制编码路径：{}", zero_copy ? fmt::format("零拷贝（进程内 {} 编码）", hevc ? "HEVC" : "x264 H.264")
                                                : std::string("ffmpeg 编码（没有可用的进程内编码器）")));
  const bool single_process = job.settings.container == "hybrid" && zero_copy;
  log("info", fmt::format("封装方式：{}", job.settings.container == "split" ? "停止后合并（兼容模式）"
                                          : zero_copy ? "边录边封装（单进程 hybrid MP4）"
                                                      : "停止后合并（进程内编码器不可用，自动回退）"));
  const media::encode::VideoInputKind input_kind = !zero_copy ? media::encode::VideoInputKind::raw_nv12
                                                   : hevc     ? media::encode::VideoInputKind::hevc_stream
                                                              : media::encode::VideoInputKind::h264_stream;
  return {zero_copy, single_process, input_kind};
}

// The capture helper's game sound and microphone runs; a run that cannot start leaves its track
// silent and says so.
struct SoundSources {
  std::optional<media::capture::HelperStream> game, mic;
};

// What a sound helper delivered before its track's feeder starts, with the capture time the helper
// stamped on each block (100-ns steps of the monotonic clock, the steady clock's own).
struct Preroll {
  std::deque<std::pair<std::uint64_t, media::audio_tracks::Block>> blocks;
};
// Ten seconds: more than any start-up waits before its feeders run.
constexpr std::size_t kPrerollBlocks = 500;

// One recording from its start to its end: the session thread's state, owned here, and its phases
// as members. The capture opens, the encoders and the writer start, the sound follows the first
// picture, the control loop steers until a stop or a failure, and the end winds it all down. The
// workers hold shared pieces of it (queues, flags, slots); the rest is the recording's own.
class Recording {
 public:
  explicit Recording(SessionStart start);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // However the recording ends, also by a failure that unwinds it, its workers are told to stop:
  // the writer then hands its encoder back to the slot, whose release ends the process, and no
  // thread it started records on.
  ~Recording();

  RecorderStatus run();

 private:
  // None when the phase went through; else the failed recording's status.
  std::optional<RecorderStatus> open_capture();
  std::optional<RecorderStatus> start_encoding();
  void start_sound();
  std::optional<std::string> control_loop();
  bool disk_full() const;
  std::optional<std::string> failure();
  RecorderStatus end_failed(const std::string& error_text);
  RecorderStatus end_stopped();

  void close_pipes();
  RecorderStatus capture_abort(const std::string& text);
  bool mix() const { return job.mic_pipe_path.has_value(); }
  std::vector<std::string> track_names() const;
  media::encode::ffmpeg_file::EncoderJob encoder_job(const fs::path& out, bool with_tracks,
                                                     media::encode::VideoInputKind kind) const;
  std::optional<media::encode::ffmpeg_file::EncoderProcess> start_audio_process();
  void start_feeder(PipeInfo& p, std::optional<media::capture::HelperStream>& helper_run, Preroll& pre,
                    media::audio_tracks::TrackKind kind);
  ffmpeg_file::FinishJob finish_job();

  SessionStart job;
  RecorderShared& sh;
  // The encoding path and the files it writes.
  const EncodePath path;
  const std::uint32_t fps;
  std::shared_ptr<RawFrameQueue> frames;
  std::shared_ptr<TextureQueue> textures;
  std::shared_ptr<std::atomic<bool>> capture_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ErrorSlot> capture_error = std::make_shared<ErrorSlot>();
  std::optional<WorkerHandle> capture;
  SoundSources sound;
  Preroll game_pre, mic_pre;
  platform::mft::DeviceRef device;
  Clock::time_point picture_origin;
  // The encoder jobs: the picture's rate and size, the sound tracks (game sound, and with a
  // microphone the mix first, then both tracks alone), what the ffmpeg build can do.
  std::uint32_t bitrate = 0;
  media::encode::ffmpeg_file::FfmpegFeatures features;
  std::optional<media::encode::ffmpeg_file::EncoderProcess> audio_process;
  std::uint32_t encoder_pid = 0;
  // What the picture (or single) process says, kept here: the writer owns the process itself.
  std::shared_ptr<media::encode::ffmpeg_file::StderrTail> encoder_tail;
  std::shared_ptr<std::atomic<bool>> writer_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> audio_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ErrorSlot> writer_error = std::make_shared<ErrorSlot>();
  std::shared_ptr<EncoderSlot> encoder_slot = std::make_shared<EncoderSlot>();
  // The time of the first picture the writer took (-1 before it): the sound's zero, and where the
  // hardware path's pace counts from.
  std::shared_ptr<std::atomic<std::int64_t>> first_picture = std::make_shared<std::atomic<std::int64_t>>(-1);
  std::shared_ptr<StepSlot> step_slot = std::make_shared<StepSlot>();
  async::Receiver<std::monostate> done_rx;
  std::vector<PipeInfo> pipes;
  std::vector<WorkerHandle> feeders;
  HotkeySetup hotkeys;
};

std::vector<std::string> Recording::track_names() const {
  return mix() ? std::vector<std::string>{std::string(media::encode::ffmpeg_file::kMixTitle), "游戏声音", "麦克风"}
               : std::vector<std::string>{"游戏声音"};
}

media::encode::ffmpeg_file::EncoderJob Recording::encoder_job(const fs::path& out, bool with_tracks,
                                                              media::encode::VideoInputKind kind) const {
  media::encode::ffmpeg_file::EncoderJob j;
  j.output = out.string();
  if (with_tracks) {
    j.tracks = {{job.game_pipe_path, "游戏声音", true, false}};
    if (job.mic_pipe_path) j.tracks.push_back({*job.mic_pipe_path, "麦克风", false, true});
  }
  j.width = job.width;
  j.height = job.height;
  j.fps = fps;
  j.bitrate = bitrate;
  j.cbr = job.settings.rate_control == "cbr";
  j.mix = with_tracks && mix();
  j.input = kind;
  j.features = features;
  return j;
}

// The thread "varo-rec-writer", which takes the pictures to the encoder process; false when it could
// not be started (the encoder process goes with its job then).
bool start_writer(std::shared_ptr<SessionWriterHost> host, media::encode::ffmpeg_file::EncoderProcess encoder,
                  platform::mft::DeviceRef device, const SessionStart& job, std::uint32_t bitrate,
                  const EncodePath& path) {
  auto wj = std::make_shared<WriterJob>();
  wj->encoder = std::make_unique<media::encode::ffmpeg_file::EncoderProcess>(std::move(encoder));
  wj->fps = host->fps;
  wj->host = std::move(host);
  wj->device = std::move(device);
  wj->width = job.width;
  wj->height = job.height;
  wj->bitrate = bitrate;
  // The encoder's own stream goes out in MPEG-TS in both layouts: its times are the pictures', so
  // a step down to a lower rate is carried by the file.
  wj->mpegts = path.zero_copy;
  wj->input_kind = path.input_kind;
  auto writer = threads::spawn("varo-rec-writer", [wj] { mf_encoder::run(std::move(*wj)); });
  if (!writer) return false;
  writer->detach();
  return true;
}

// The audio pipes, in ffmpeg's input order, each connected (with 60 ms of silence written ahead)
// within 10 s or left out of the recording.
std::vector<PipeInfo> connect_pipes(const SessionStart& job, const ErrorSlot& capture_error) {
  std::vector<PipeInfo> pipes{{job.game_pipe, "游戏声音"}};
  if (job.mic_pipe) pipes.push_back({*job.mic_pipe, "麦克风"});
  for (auto& p : pipes) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      if (audio_pipe::try_connect(p.pipe)) {
        const std::vector<std::uint8_t> silence(audio_pipe::kBlockBytes, 0);
        for (int i = 0; i < 3; ++i)
          if (!audio_pipe::write(p.pipe, silence).ok()) break;
        log("info", fmt::format("{}音频管道已连接（预写 {}ms 静音）", p.label, 60));
        p.connected = true;
        p.connected_at = Clock::now();
        break;
      }
      if (capture_error.get() || Clock::now() >= deadline) {
        log("warn", fmt::format("{}音频管道连接超时，该轨将缺失", p.label));
        audio_pipe::close(p.pipe);
        break;
      }
    }
  }
  return pipes;
}

SoundSources start_sound_sources(const SessionStart& job) {
  SoundSources s;
  {
    auto helper = media::capture::helper_exe_path();
    auto r = helper ? media::capture::start_process_audio(*helper, {false, 0, 0})
                    : Result<media::capture::HelperStream>(::varo::fail(helper.error()));
    if (r) s.game.emplace(std::move(*r));
    else log("warn", fmt::format("系统声音采集启动失败（该轨缺失，麦克风轨不受影响）：{}", r.error()));
  }
  {
    auto helper = media::capture::helper_exe_path();
    if (!helper) {
      log("warn", fmt::format("麦克风采集组件不可用（该轨缺失）：{}", helper.error()));
    } else if (job.mic_pipe) {
      auto r = media::capture::start_microphone(*helper, job.settings.microphone_device);
      if (r) {
        s.mic.emplace(std::move(*r));
        log("info", fmt::format("麦克风采集已启动（设备：{}）", job.settings.microphone_device.value_or("系统默认")));
      } else {
        log("warn", fmt::format("麦克风采集启动失败（该轨缺失，游戏声音轨不受影响）：{}", r.error()));
      }
    }
  }
  return s;
}

// Takes what the run has delivered so far (the silent block a helper opens with is stamped 0 and
// is not the stream).
void drain(media::capture::HelperStream& run, Preroll& pre) {
  for (;;) {
    auto r = media::capture::try_recv_record(run.records());
    if (r.status != media::capture::RecvStatus::Record) break;
    if (r.record.kind != 1 || r.record.payload.empty() || r.record.timestamp == 0) continue;
    pre.blocks.emplace_back(r.record.timestamp, std::move(r.record.payload));
    while (pre.blocks.size() > kPrerollBlocks) pre.blocks.pop_front();
  }
}

// What the finished files and the encoder's exit make of the recording: a file too small to hold a
// picture is removed and the recording failed; otherwise the file stands, with every warning and
// a failed encoder exit as its error text.
void settle_outcome(RecorderShared& sh, const ffmpeg_file::FinishOutcome& outcome,
                    const Result<std::optional<std::string>>& e, std::vector<std::string> warnings, bool writer_stuck) {
  const std::optional<std::string> e_text = !e ? std::optional<std::string>(e.error()) : *e;
  bool usable = false;
  if (outcome.final_path) {
    usable = ffmpeg_file::has_content(*outcome.final_path);
    std::error_code ec;
    if (!usable) fs::remove(*outcome.final_path, ec);
  }
  if (!usable) {
    forget_missing_output(sh);
    std::string text = "录制未能写入任何画面（编码进程启动后未收到帧），文件不可用";
    if (writer_stuck) text += "；写线程卡住，已强制结束编码进程";
    for (const auto& w : warnings) text += "；" + w;
    set_phase(sh, RecorderPhase::failed);
    set_error(sh, text);
    log("warn", text);
    return;
  }
  media::session_shared::set_output_path(sh.output_path, outcome.final_path->string());
  std::vector<std::string> parts;
  if (e_text) parts.push_back(*e_text);
  parts.insert(parts.end(), warnings.begin(), warnings.end());
  if (writer_stuck) {
    set_phase(sh, RecorderPhase::idle);
    set_error(sh, join_texts(parts));
    log("warn", "收尾时写线程卡住，已强制结束编码进程；文件已合并且保留");
  } else if (e_text) {
    set_phase(sh, RecorderPhase::failed);
    set_error(sh, join_texts(parts));
  } else {
    set_phase(sh, RecorderPhase::idle);
    if (!parts.empty()) set_error(sh, join_texts(parts));
  }
}

// A full disk ends the recording at once: ffmpeg itself goes on after its failed writes, and the
// recording would run on, writing nothing, until the user stops it.
std::string disk_full_text() { return fmt::format("{}，录制已停止", text::errno_text(ENOSPC)); }

// The recording against its promise, looked at once a second: the watch, the step ladder and the
// status note it put up.
struct PaceLook {
  SharedRef shared;
  // The hardware path: its x264 can step down while it records; its pace counts from the first
  // picture the writer took (-1 before it), by the pictures fed.
  std::shared_ptr<const std::atomic<std::int64_t>> first_picture;
  std::shared_ptr<StepSlot> step;
  bool zero_copy = false;
  std::uint32_t fps = 1;
  Clock::time_point next_look = Clock::now() + 1s;
  std::optional<media::encode::pace::Watch> pace;
  std::optional<std::string> behind_note;
  // The ladder: the hardware path's x264 starts at superfast; the pictures due run at the rate in
  // use, `due_before` of them up to the last change at `due_from` seconds.
  media::encode::pace::Settings settings{zero_copy ? "superfast" : "", std::max<std::uint32_t>(fps, 1)};
  std::vector<std::string> steps;
  std::optional<media::encode::pace::Next> asked;  // a step the writer has not answered yet
  bool stepping = zero_copy && step;
  double due_before = 0, due_from = 0;
  // The pictures waiting for the writer or the encoder now.
  std::function<std::size_t()> queued;

  media::encode::pace::Counters counters() const {
    const double secs = static_cast<double>(shared->elapsed_nanos.load()) / 1e9;
    return media::encode::pace::Counters{secs,
                                         zero_copy ? shared->frames_fed.load() : shared->frames_pushed.load(),
                                         shared->frames_repeated.load(),
                                         shared->frames_dropped.load(),
                                         due_before + (secs - due_from) * settings.fps,
                                         queued ? queued() : 0};
  }

  // The watch starts with the first picture the writer takes and judges the whole recording from
  // the first look on beside the last ten seconds, so a start-up that repeats or drops pictures
  // says so even once a later window keeps up.
  void start_watch() {
    if (pace) return;
    if (zero_copy ? !first_picture || first_picture->load() < 0 : shared->frames_pushed.load() == 0) return;
    pace.emplace(settings.fps, 10.0, std::numeric_limits<double>::infinity());
    pace->look(counters());
  }

  // The writer's answer to a step asked for: taken, the capture goes to the new rate and the
  // pictures due with it; refused, the recording keeps its settings and asks no more.
  void take_answer() {
    if (!asked) return;
    std::optional<Status> answer;
    {
      std::lock_guard lk(step->mu);
      answer = std::move(step->answer);
      step->answer.reset();
    }
    if (!answer) return;
    if (*answer) {
      const double secs = static_cast<double>(shared->elapsed_nanos.load()) / 1e9;
      due_before += (secs - due_from) * settings.fps;
      due_from = secs;
      settings = asked->settings;
      shared->capture_fps.store(settings.fps);
      steps.push_back(media::encode::pace::step_text(*asked));
      // The new settings are judged by windows of their own.
      if (pace) pace->stepped(secs);
    } else {
      log("warn", fmt::format("编码跟不上，但录制中换用更快的设置失败：{}", answer->error()));
      stepping = false;
    }
    asked.reset();
  }

  // A window that falls short says so in the status (another warning already there stays in
  // front); one that keeps up again takes the note down. A last window that falls short asks the
  // writer for the next step down, when one is left.
  void look() {
    next_look = Clock::now() + 1s;
    if (!pace) return;
    take_answer();
    const auto behind = pace->look(counters());
    const auto current = shared->error.get();
    if (behind) {
      auto [wanted, text] = media::encode::pace::decide(*behind, settings, steps, stepping && !asked);
      if (wanted) {
        log("warn", fmt::format("编码跟不上，录制中换用更快的设置：预设 {}、{}fps", wanted->settings.preset,
                                wanted->settings.fps));
        std::lock_guard lk(step->mu);
        step->wanted = wanted->settings;
        asked = wanted;
      }
      if (current && current != behind_note) return;
      if (!behind_note) log("warn", text);
      set_error(*shared, text);
      behind_note = text;
    } else if (behind_note && current == behind_note) {
      media::session_shared::set_output_path(shared->error, std::nullopt);
      behind_note.reset();
      log("info", "编码已跟上实时，状态提示已撤下");
    }
  }
};

bool Recording::disk_full() const {
  return media::encode::mf_encoder::reports_disk_full(encoder_tail) ||
         (audio_process && media::encode::mf_encoder::reports_disk_full(audio_process->stderr_tail()));
}

// What ends the recording now: the capture's or the writer's failure, or a full disk; a sound
// process that died only costs the sound, which the status then says.
std::optional<std::string> Recording::failure() {
  auto cap_err = capture_error->get();
  auto wr_err = writer_error->get();
  if (!wr_err && !writer_stop->load() &&
      encoder_slot->with([](std::unique_ptr<media::encode::EncoderInput>& e) { return e != nullptr; }).value_or(false))
    wr_err = "编码写线程意外停止，视频流已中断；将保存已写入的片段";
  std::optional<std::string> audio_died;
  if (audio_process && audio_process->process().try_wait()) {
    audio_process->settle_stderr(500ms);
    if (disk_full()) return disk_full_text();
    audio_died =
        fmt::format("音频进程异常退出：{}", media::encode::mf_encoder::stderr_tail_text(audio_process->stderr_tail()));
    audio_process.reset();
    close_pipes();
    log("warn", *audio_died);
  }
  if (cap_err || wr_err) return cap_err ? *cap_err : disk_full() ? disk_full_text() : *wr_err;
  if (audio_died) {
    auto t = fmt::format("{}（录制继续，本次录像将没有声音）", *audio_died);
    set_error(sh, t);
    log("warn", t);
  }
  return std::nullopt;
}

// Pause, resume and stop from the view and the hotkeys until a stop, or until the capture or the
// writer fails (that error is returned); a sound process that dies only costs the sound.
std::optional<std::string> Recording::control_loop() {
  bool local_paused = false;
  auto pause = [&] {
    paused->store(true);
    local_paused = true;
    set_phase(sh, RecorderPhase::paused);
  };
  auto resume = [&] {
    paused->store(false);
    local_paused = false;
    set_phase(sh, RecorderPhase::recording);
  };
  auto next_disk_look = Clock::now();
  PaceLook pace{job.shared, first_picture, step_slot, path.zero_copy, job.fps};
  pace.queued = [this] { return path.zero_copy ? textures->size() : frames->size(); };
  media::encode::pace::GameFollow follow;
  for (;;) {
    std::optional<SessionCommand> cmd;
    const auto took = job.commands.try_recv(cmd);
    if (took == async::TryRecv::Closed || (cmd && *cmd == SessionCommand::stop)) return std::nullopt;
    if (cmd) {
      if (*cmd == SessionCommand::pause) pause();
      else resume();
      continue;
    }
    std::optional<bool> press;
    if (hotkeys.presses.try_recv(press) == async::TryRecv::Value) {
      if (!*press) return std::nullopt;
      if (local_paused) resume();
      else pause();
      continue;
    }
    if (!local_paused) pace.start_watch();
    if (!local_paused && Clock::now() >= pace.next_look) pace.look();
    follow.look("recorder");
    if (Clock::now() >= next_disk_look) {
      next_disk_look = Clock::now() + 250ms;
      if (disk_full()) return disk_full_text();
    }
    if (auto e = failure()) return e;
    std::this_thread::sleep_for(2ms);
  }
}

// Starts the feeder of one connected pipe with its helper run (a pipe that did not connect lets the
// run go): the sound the helper delivered since the picture began is written first (silence where
// it has none), so sound and picture start together.
void Recording::start_feeder(PipeInfo& p, std::optional<media::capture::HelperStream>& helper_run, Preroll& pre,
                             media::audio_tracks::TrackKind kind) {
  if (!p.connected) {
    helper_run.reset();
    return;
  }
  // The track's time runs from its connection: the time the sound helpers took to start is
  // silence, or the sound would lag the picture by it. The picture stream the encoder is sent
  // starts at 0 with the first picture, which was taken before ffmpeg had even opened the sound
  // pipes (the encoder's delay and ffmpeg's look at the stream lie between): the sound runs from
  // that picture's time, or the picture would run ahead of the sound by that time. That holds for
  // the raw frames that ffmpeg encodes as well: their time starts with the first frame written.
  auto zero = p.connected_at;
  if (const auto first = first_picture->load(); first >= 0)
    zero = std::min(
        zero, picture_origin + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(first * 100)));
  const std::vector<std::uint8_t> silence(audio_pipe::kBlockBytes, 0);
  auto& non_silent =
      kind == media::audio_tracks::TrackKind::Game ? job.shared->game_audio_blocks : job.shared->mic_audio_blocks;
  // The track holds 60 ms of silence from its connection: the sound from there on, as the helper
  // stamped it, is what the track's time has come to.
  constexpr std::uint64_t kBlock100ns = 200'000;
  const auto start = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>((zero + 60ms).time_since_epoch()).count() / 100);
  if (helper_run) drain(*helper_run, pre);
  while (!pre.blocks.empty() && pre.blocks.front().first + kBlock100ns / 2 < start) pre.blocks.pop_front();
  // What the track holds up to now goes to its feeder, which writes it while the pipe takes it and
  // paces on from where it ends. Written here, a sound process slow to read (seconds on a loaded
  // machine, with many seconds owed since the picture began) refused the rest, and the track ended
  // that much short of the picture.
  std::deque<media::audio_tracks::Block> owed;
  if (!pre.blocks.empty()) {
    // No more than the time that has passed: a source that hands out seconds of sound at once
    // stamps them ahead of the clock, and the track would run ahead of the picture by as much.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100);
    std::uint64_t budget = now > start ? (now - start + kBlock100ns / 2) / kBlock100ns : 0;
    const std::uint64_t first = pre.blocks.front().first;
    for (auto n = first > start ? (first - start + kBlock100ns / 2) / kBlock100ns : 0; n > 0 && budget > 0;
         --n, --budget)
      owed.push_back(silence);
    for (auto& [ts, block] : pre.blocks) {
      if (budget == 0) break;
      --budget;
      if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) non_silent.fetch_add(1);
      owed.push_back(std::move(block));
    }
  } else {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - zero) - 60ms;
    for (auto n = waited / media::audio_tracks::kBlockPeriod; n > 0; --n) owed.push_back(silence);
  }
  pre.blocks.clear();
  // Where the track's sound begins, against the file's first picture: the silence before it is
  // the time its helper took to reach the sound server, or a game silent at the start.
  const auto sounding = std::find_if(owed.begin(), owed.end(), [](const media::audio_tracks::Block& b) {
    return std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; });
  });
  if (sounding != owed.end())
    log("info", fmt::format("{}轨的声音从文件的第 {} ms 起", p.label,
                            60 + 20 * static_cast<std::int64_t>(sounding - owed.begin())));
  else log("info", fmt::format("{}轨开头 {} ms 内没有声音", p.label, 60 + 20 * static_cast<std::int64_t>(owed.size())));
  auto f = std::make_shared<media::audio_tracks::AudioFeeder>();
  f->run = std::move(helper_run);
  helper_run.reset();
  f->stop = audio_stop;
  f->pause = paused;
  f->non_silent = std::shared_ptr<std::atomic<std::uint64_t>>(job.shared, &non_silent);
  f->audio_dropped = std::shared_ptr<std::atomic<std::uint64_t>>(job.shared, &job.shared->audio_dropped);
  f->pipe = p.pipe;
  f->kind = kind;
  f->paced_from = zero + 60ms + static_cast<std::int64_t>(owed.size()) * media::audio_tracks::kBlockPeriod;
  f->owed = std::move(owed);
  const bool game = kind == media::audio_tracks::TrackKind::Game;
  auto w = spawn_worker(game ? "varo-rec-audio-game" : "varo-rec-audio-mic", [f, game] {
    if (game) media::audio_tracks::game_audio_loop(std::move(*f));
    else media::audio_tracks::mic_audio_loop(std::move(*f));
  });
  if (w) feeders.push_back(std::move(*w));
}

ffmpeg_file::FinishJob Recording::finish_job() {
  ffmpeg_file::FinishJob f;
  f.audio_process = std::move(audio_process);
  audio_process.reset();
  f.ffmpeg_path = job.ffmpeg_path;
  f.video_fragment = job.video_fragment;
  f.audio_fragment = job.audio_fragment;
  f.output_path = job.output_path;
  f.track_names = track_names();
  f.default_track = 0;
  f.single_process = path.single_process;
  return f;
}

// A recording the capture or the writer ended: what was written is finished and kept, and the
// error (with every warning) is the recording's.
RecorderStatus Recording::end_failed(const std::string& error_text) {
  ignore_failure(stop_writer(*writer_stop, done_rx, encoder_pid), "recorder",
                 "the recording's own failure is what is told; the writer's end adds nothing");
  std::vector<std::string> warnings;
  if (path.single_process) {
    // The single process reads the sound pipes too and finishes its file only when they end as
    // well; left open, it would be killed at the time limit and lose its last fragment, which
    // after an early failure is the whole picture.
    warnings = join_workers(*capture_stop, std::move(capture), *audio_stop, std::move(feeders));
    close_pipes();
  }
  if (auto enc = take_encoder(*encoder_slot); auto* p = as_process(enc))
    ignore_failure(media::encode::ffmpeg_file::wait_encoder_exit(*p, 5s), "recorder",
                   "the start has failed already; its own error is the one reported");
  if (!path.single_process) warnings = join_workers(*capture_stop, std::move(capture), *audio_stop, std::move(feeders));
  if (hotkeys.handle) hotkeys.handle->stop();
  close_pipes();
  auto outcome = ffmpeg_file::finish(finish_job());
  warnings.insert(warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
  if (outcome.final_path) media::session_shared::set_output_path(sh.output_path, outcome.final_path->string());
  else forget_missing_output(sh);
  set_phase(sh, RecorderPhase::failed);
  std::string text = error_text;
  for (const auto& w : warnings) text += "；" + w;
  set_error(sh, text);
  log("warn", text);
  return status(sh);
}

// The pictures taken before the stop belong in the file: an encoder that fell behind (one slow to
// start, a loaded machine) still has up to two seconds of them in its queue, and a stop that let
// the writer go at once would throw them away (the raw frames' writer fills its timeline to the
// pause itself). The wait lasts while the writer keeps taking them, as long as that is on a loaded
// machine, and ends when it takes none for a while.
void wait_for_queued_pictures(const TextureQueue& textures) {
  const auto queued = [&] { return textures.size(); };
  constexpr auto kNoProgress = 2s;
  const auto limit = Clock::now() + 30s;
  std::size_t last = queued();
  auto moved = Clock::now();
  while (last > 0) {
    std::this_thread::sleep_for(5ms);
    const auto now = Clock::now();
    const std::size_t left = queued();
    if (left < last) moved = now;
    last = left;
    if (now - moved >= kNoProgress || now >= limit) {
      if (left > 0) log("warn", fmt::format("编码器收尾时 {} 帧画面未写出：写线程已停止取帧", left));
      break;
    }
  }
}

// A stopped recording: both timelines end, the workers and the encoder are let go, and the files
// are finished and judged.
RecorderStatus Recording::end_stopped() {
  set_phase(sh, RecorderPhase::finalizing);
  // Both timelines end now: the writer would otherwise go on repeating the last picture while the
  // capture and the audio threads are joined, and the picture would outlast the sound.
  paused->store(true);
  // The feeders write out the sound a slow audio process had not read yet before its pipes close:
  // closed first, that sound was lost and the track ended short of the picture.
  auto warnings = join_workers(*capture_stop, std::move(capture), *audio_stop, std::move(feeders));
  close_pipes();
  {
    const auto deadline = Clock::now() + 500ms;
    while (frames->size() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  wait_for_queued_pictures(*textures);
  const bool writer_stuck = stop_writer(*writer_stop, done_rx, encoder_pid);
  auto enc = take_encoder(*encoder_slot);
  if (hotkeys.handle) hotkeys.handle->stop();
  Result<std::optional<std::string>> exit = ::varo::fail("编码线程未归还句柄");
  // An encoder still writing out the pictures it holds on a loaded machine is let finish: killed at
  // a fixed limit, it took seconds of picture with it and the sound outlasted it.
  if (auto* p = as_process(enc))
    exit = media::encode::ffmpeg_file::wait_encoder_exit(
        *p, {15s, 120s, path.single_process ? job.output_path : job.video_fragment});
  enc.reset();
  auto outcome = ffmpeg_file::finish(finish_job());
  warnings.insert(warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
  if (writer_stuck) warnings.push_back("编码进程无响应已强制结束（末尾最多丢 2 秒）");

  settle_outcome(sh, outcome, exit, std::move(warnings), writer_stuck);
  return status(sh);
}

// The sound process of a split recording; none (its pipes closed: the recording has no sound) when
// it does not start.
std::optional<media::encode::ffmpeg_file::EncoderProcess> Recording::start_audio_process() {
  auto a =
      media::encode::ffmpeg_file::spawn_encoder(job.ffmpeg_path,
                                                media::encode::ffmpeg_file::audio_process_args(encoder_job(
                                                    job.audio_fragment, true, media::encode::VideoInputKind::raw_nv12)),
                                                false, "varo-rec-audio-err");
  if (a) return std::move(*a);
  log("warn", fmt::format("音频进程启动失败（本次录制将没有声音）：{}", a.error()));
  close_pipes();
  return std::nullopt;
}

// The sound's time starts from the first picture the writer took: a writer that is still starting
// its encoder gets a moment to take it.
void wait_for_first_picture(const std::atomic<std::int64_t>& first_picture, const ErrorSlot& capture_error) {
  for (const auto until = Clock::now() + 3s; first_picture.load() < 0 && Clock::now() < until && !capture_error.get();)
    std::this_thread::sleep_for(5ms);
}

}  // namespace

namespace session {

// Ends a capture thread whose recording cannot go on. It gets five seconds; one that does not end
// by then is left to end by itself, so that the failure reaches the user now.
void end_early_capture(std::optional<WorkerHandle>& capture, std::atomic<bool>& stop) {
  stop.store(true);
  const auto deadline = Clock::now() + 5s;
  while (!capture->finished() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (capture->finished()) {
    capture->thread.join();
  } else {
    capture->thread.detach();
    log("warn", "早期失败路径：采集线程 5 秒内未退出，已停止等待（detach）");
  }
  capture.reset();
}

}  // namespace session

Recording::Recording(SessionStart start)
    : job(std::move(start)), sh(*job.shared), path(choose_path(job)), fps(std::max<std::uint32_t>(job.fps, 1)) {
  // Both queues get two seconds of room (within the raw frames' memory bound): on a loaded machine
  // an encoder takes that long to start (ffmpeg up to 1.4 s before it reads at full speed) or to get
  // past a stall, and a full queue throws its oldest pictures away. Pictures for the hardware-path
  // encoder are copies in memory here, not pooled device textures.
  const std::size_t limit = session::frame_queue_limit(job.width, job.height, 2 * fps);
  frames = std::make_shared<RawFrameQueue>(limit, std::min<std::size_t>(limit, 64));
  textures = std::make_shared<TextureQueue>(limit, std::min<std::size_t>(limit, 64));
}

Recording::~Recording() {
  for (const auto& flag : {capture_stop, writer_stop, audio_stop}) flag->store(true);
}

void Recording::close_pipes() {
  audio_pipe::close(job.game_pipe);
  if (job.mic_pipe) audio_pipe::close(*job.mic_pipe);
}

RecorderStatus Recording::capture_abort(const std::string& text) {
  session::end_early_capture(capture, *capture_stop);
  close_pipes();
  return session::fail(sh, text);
}

RecorderStatus Recording::run() {
  session::set_part_files(sh, path.single_process ? std::vector<fs::path>{job.output_path}
                                                  : std::vector<fs::path>{job.video_fragment, job.audio_fragment});
  if (auto failed = open_capture()) return std::move(*failed);
  if (auto failed = start_encoding()) return std::move(*failed);
  start_sound();
  hotkeys = setup_hotkeys(job.settings, job.parse_hotkey, sh);
  const std::optional<std::string> error_text = control_loop();
  return error_text ? end_failed(*error_text) : end_stopped();
}

std::optional<RecorderStatus> Recording::open_capture() {
  auto [ready_tx, ready_rx] = async::make_channel<CaptureReady>();
  // The capture thread first: the file begins with its first picture, and nothing stands between
  // the press and it.
  const std::uint32_t width = std::max<std::uint32_t>(job.width, 2);
  const std::uint32_t height = std::max<std::uint32_t>(job.height, 2);
  CaptureThreadArgs cargs{ready_tx, job.capture_target, capture_stop, paused, capture_error,
                          textures, job.shared,         frames,       width,  height,
                          fps,      path.zero_copy};
  ready_tx.reset();
  capture = spawn_worker("varo-rec-capture", [cargs = std::move(cargs)]() mutable { capture::run(std::move(cargs)); });
  if (!capture) {
    close_pipes();
    return session::fail(sh, "启动采集线程失败：系统拒绝创建线程");
  }

  // The sound helpers start while the capture opens and the encoders start: what they deliver
  // before their pipes are connected is held and goes into the track ahead of the feeders' own
  // blocks, so the silence at the track's start lasts only as long as a helper takes to reach the
  // sound server. A silent game (a sound server that sleeps while nothing plays) delivers nothing
  // and costs the picture nothing: its track is silence until it plays.
  sound = start_sound_sources(job);

  auto ready = ready_rx.wait_for(10s);
  if (!ready) return capture_abort("采集启动超时");
  if (auto* e = std::get_if<std::string>(&*ready)) return capture_abort(*e);
  if (job.width < 64 || job.height < 64)
    return capture_abort(fmt::format("采集尺寸异常（{}×{}），无法录制", job.width, job.height));
  device = std::get<CaptureOpened>(*ready).device;
  picture_origin = std::get<CaptureOpened>(*ready).origin;
  return std::nullopt;
}

// The encoder processes (the sound process only for a split recording) and the writer that takes
// the pictures to them.
std::optional<RecorderStatus> Recording::start_encoding() {
  bitrate = session::clamp_bitrate(job.settings.bitrate_mbps);
  features = media::encode::ffmpeg_file::probe_features(job.ffmpeg_path);
  if (!path.single_process) audio_process = start_audio_process();

  const auto video_list =
      path.single_process
          ? media::encode::ffmpeg_file::hybrid_args(encoder_job(job.output_path, true, path.input_kind), job.codec)
          : media::encode::ffmpeg_file::video_args(encoder_job(job.video_fragment, false, path.input_kind), job.encoder,
                                                   job.codec);
  auto spawned = media::encode::ffmpeg_file::spawn_encoder(job.ffmpeg_path, video_list, true, "varo-rec-ffmpeg-err");
  if (!spawned) {
    audio_process.reset();
    return capture_abort(spawned.error());
  }
  encoder_pid = spawned->pid();
  encoder_tail = spawned->stderr_tail();

  auto [done_tx, done] = async::make_channel<std::monostate>();
  done_rx = std::move(done);
  auto host = std::make_shared<SessionWriterHost>();
  host->textures = textures;
  host->frames = frames;
  host->stop = writer_stop;
  host->pause = paused;
  host->error = writer_error;
  host->shared = job.shared;
  host->encoder_slot = encoder_slot;
  host->done = done_tx;
  host->fps = fps;
  host->first_picture = first_picture;
  host->picture_origin = picture_origin;
  host->step = step_slot;
  done_tx.reset();
  if (!start_writer(std::move(host), std::move(*spawned), device, job, bitrate, path)) {
    // Without a writer nothing reaches the encoder: the recording ends like a capture that could
    // not start, and the encoder process went with the job.
    audio_process.reset();
    return capture_abort("启动编码写线程失败：系统拒绝创建线程");
  }
  return std::nullopt;
}

// The audio pipes, in ffmpeg's input order, and their feeders from the first picture on.
void Recording::start_sound() {
  pipes = connect_pipes(job, *capture_error);
  auto& [game_run, mic_run] = sound;
  wait_for_first_picture(*first_picture, *capture_error);
  start_feeder(pipes[0], game_run, game_pre, media::audio_tracks::TrackKind::Game);
  if (pipes.size() > 1) start_feeder(pipes[1], mic_run, mic_pre, media::audio_tracks::TrackKind::Mic);
}

namespace session {

RecorderStatus run(SessionStart job) {
  Recording recording(std::move(job));
  return recording.run();
}

void start(SessionStart job) {
  // Before any worker starts: the capture, writer and sound threads and the encoder programs
  // inherit it.
  media::encode::pace::raise_encoding_priority("recorder");
  auto final_status = std::move(job.final_status);
  auto st = run(std::move(job));
  final_status.send(std::move(st));
}

}  // namespace session
}  // namespace varo::recorder
