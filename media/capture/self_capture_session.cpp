/*
 * Runs one capture session on its own thread: grabs raw frames from the X server, writes them to
 * an ffmpeg child and pushes the encoded units into a channel. start() chooses the encoder, spawns
 * the thread and waits for its set-up result; from then on both sides meet only through the shared
 * flags, the locked statistics and encoder info, and the channel. The thread forwards finished
 * units while it waits for the next grab, then grabs and writes. A lost source, a changed size, a
 * late key frame or an encoder that can't open is handled by a rebuild or restart within limits;
 * other errors end the session.
 */
#include "media/capture/self_capture_session.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/text.hpp"
#include "media/capture/grab_pacer.hpp"
#include "media/encode/children.hpp"
#include "media/encode/encoders.hpp"

namespace varo::media::capture::self_capture {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::self_capture";

void log_info(const std::string& m) { applog::log("info", applog::short_target(kModule), m); }
void log_error(const std::string& m) { applog::log("error", applog::short_target(kModule), m); }

// Without a newline, find gives npos and substr takes the whole text. Used to keep multi-line
// error texts to one line in logs and notes.
std::string first_line(std::string_view s) {
  auto nl = s.find('\n');
  std::string l(s.substr(0, nl));
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

// `what` must not be empty, since find would then match at 0 forever. Each search starts from the
// front again, so a match formed by a removal goes too: "ab" taken out of "aabb" leaves nothing.
std::string remove_all(std::string s, std::string_view what) {
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what)) s.erase(p, what.size());
  return s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  return fmt::format("{}", fmt::join(v, sep));
}

// A hand-over of the set-up result. The starter may give up waiting; a late sender then just leaves.
struct ReadySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> value;
  bool abandoned = false;

  // The first result wins. The abandoned flag is read under the lock that wait() sets it under, so
  // a result is either returned to the starter or dropped, with nothing in between.
  void send(Status s) {
    std::lock_guard lk(mu);
    if (abandoned || value) return;
    value = std::move(s);
    cv.notify_all();
  }
  std::optional<Status> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The predicate covers a result sent before the wait began as well as wake-ups without one.
    cv.wait_for(lk, limit, [&] { return value.has_value(); });
    if (!value) abandoned = true;
    return value;
  }
};

// How long one frame may take to go into the encoder before the encoder counts as hung.
constexpr auto kWriteLimit = 5s;
// How often the screen's drawing is looked at while an interval waits for its picture: a picture
// is grabbed at most this long after it was drawn.
constexpr auto kDrawingLook = 4ms;

}  // namespace

const char* const kBitrateNote =
    "提示：该编码器不受码率上限约束，输出超预算时观众端可能退化成约 1 FPS，可在共享设置手动选择其他编码器";

// ---------------------------------------------------------------- encoder choice

std::optional<EncoderKind> parse_encoder_setting(const std::optional<std::string>& setting) {
  // Case and outer blanks don't matter: " NVENC " gives Nvenc. An unknown text gives the same
  // result as no setting, which leaves the choice to choose_encoder's own order.
  if (!setting) return std::nullopt;
  std::string s = text::ascii_lower(text::trim_ascii(*setting));
  if (s == "nvenc") return EncoderKind::Nvenc;
  if (s == "qsv") return EncoderKind::Qsv;
  if (s == "amf") return EncoderKind::Amf;
  if (s == "mf-hw" || s == "mf_hw") return EncoderKind::MfHw;
  if (s == "mf-sw" || s == "mf_sw") return EncoderKind::MfSw;
  return std::nullopt;
}

Result<EncoderChoice> choose_encoder(const std::optional<std::string>& setting) {
  fs::path exe = VARO_TRY(encode::ffmpeg::locate_ffmpeg());
  std::vector<EncoderKind> available = VARO_TRY(encode::list_hw_encoders(exe));
  auto has = [&](EncoderKind k) { return std::find(available.begin(), available.end(), k) != available.end(); };
  std::vector<EncoderKind> cands;
  // A preference only moves its encoder to the front, and only if ffmpeg lists it; the others stay
  // candidates in the order of kAllKinds. The find in the loop below keeps the preferred one from
  // being entered twice.
  if (auto pref = parse_encoder_setting(setting); pref && has(*pref)) cands.push_back(*pref);
  for (EncoderKind k : encode::ffmpeg::kAllKinds)
    if (has(k) && std::find(cands.begin(), cands.end(), k) == cands.end()) cands.push_back(k);

  std::vector<std::string> failures;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < cands.size() && !chosen; ++i) {
    EncoderKind k = cands[i];
    // The software encoder is taken without a trial run, so the search ends here at the latest
    // once it is reached.
    if (k == EncoderKind::MfSw) {
      chosen = i;
      break;
    }
    auto r = encode::ffmpeg::probe_encoder_with_retry(exe, encode::ffmpeg::encoder_name(k),
                                                      encode::ffmpeg::kind_label(k), encode::ffmpeg::trial_args(k));
    if (r) chosen = i;
    else failures.push_back(r.error());
  }
  if (!chosen)
    return fail(fmt::format("本机没有可用的 H.264 编码器（候选逐一试编码均失败：{}）",
                            cands.empty() ? std::string("候选列表为空") : join(failures, "；")));
  EncoderChoice c;
  c.kind = cands[*chosen];
  // Only candidates behind the chosen one remain for later: if the first of four fails its trial
  // and the second passes, the third and fourth are kept. They haven't been tried yet, which is
  // why runtime_fallback probes hardware ones before use.
  c.fallback.assign(cands.begin() + static_cast<std::ptrdiff_t>(*chosen) + 1, cands.end());
  const std::string label(encode::ffmpeg::kind_label(c.kind));
  if (c.kind != EncoderKind::MfSw) {
    if (setting && *setting == encode::ffmpeg::kind_id(c.kind))
      c.reason = fmt::format("按设置使用 {}（已实测出包）", label);
    else c.reason = fmt::format("自动选择硬件编码：{}（已实测出包）", label);
    if (!failures.empty()) c.reason += fmt::format("；已跳过不可用候选：{}", join(failures, "；"));
    if (c.kind == EncoderKind::MfHw) c.reason += std::string("；") + kBitrateNote;
  } else {
    if (!failures.empty()) c.reason = fmt::format("没有可用硬件编码器（{}），改用软件编码", join(failures, "；"));
    else if (setting && *setting == "mf-sw") c.reason = fmt::format("按设置使用 {}", label);
    else c.reason = "没有可用硬件编码器，改用软件编码";
    // libx264 runs with -b:v/-maxrate/-bufsize and keeps to the cap: no warning for it.
  }
  std::vector<std::string> chain;
  for (EncoderKind k : c.fallback) chain.emplace_back(encode::ffmpeg::kind_label(k));
  log_info(
      fmt::format("共享编码器选型：{} · {} · 降级链 {}", label, c.reason, chain.empty() ? "无" : join(chain, " → ")));
  return c;
}

// ---------------------------------------------------------------- backends

std::span<const std::uint8_t> CaptureBackend::frame_bytes() const {
  // With no open backend or no converter the span is empty; the copy made of it then fails the
  // length check in write_frame.
  const gpu_convert::Nv12Converter* c = desktop ? desktop->converter.get() : window ? window->converter.get() : nullptr;
  if (!c) return {};
  return const_cast<gpu_convert::Nv12Converter*>(c)->bytes();
}

std::uint32_t CaptureBackend::frame_width() const {
  // One of the two backends must be open here, as neither pointer is checked. The size is made
  // even because NV12 stores its colour at half the width and height.
  return gpu_convert::even_size(desktop ? desktop->out_width : window->out_width);
}

std::uint32_t CaptureBackend::frame_height() const {
  return gpu_convert::even_size(desktop ? desktop->out_height : window->out_height);
}

double CaptureBackend::last_frame_ms() const { return desktop ? desktop->last_frame_ms : window->last_frame_ms; }

Result<CaptureBackend> open_capture(const OwnCaptureSource& source, std::uint32_t fps, std::uint32_t out_width,
                                    std::uint32_t out_height) {
  // A window gets a single attempt; the retries and the monitor fallback below are for displays
  // only.
  if (auto* w = std::get_if<OwnCaptureSource::Window>(&source.value)) {
    auto cap = window_capture::open_window(w->handle, fps, out_width, out_height);
    if (!cap) return fail(fmt::format("窗口采集（{}）打开失败：{}", w->title, cap.error()));
    CaptureBackend b;
    b.variant = CaptureBackend::Variant::Window;
    b.window = std::move(*cap);
    return b;
  }
  const std::uint32_t index = std::get<OwnCaptureSource::Display>(source.value).output_index;
  static constexpr std::string_view kSlots = "[capture-slots-exhausted]";
  std::string last;
  // Pauses come only before the second and third attempts, so a display that keeps refusing costs
  // 1.2 s of sleep before the fallback is tried.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt == 2) std::this_thread::sleep_for(300ms);
    if (attempt == 3) std::this_thread::sleep_for(900ms);
    auto cap = desktop_capture::open(index, fps, out_width, out_height);
    if (cap) {
      if (attempt > 1) log_info(fmt::format("[share] 屏幕采集第 {} 次尝试建成（前几次被 X 服务器拒绝）", attempt));
      CaptureBackend b;
      b.variant = CaptureBackend::Variant::Desktop;
      b.desktop = std::move(*cap);
      return b;
    }
    // The marker inside the error text is the only sign that the slots are used up. More attempts
    // or the fallback are then skipped, and the marker is cut out before the text goes to the
    // caller.
    if (cap.error().find(kSlots) != std::string::npos) {
      log_info("[share] 屏幕采集的名额已被占满，不再重试/降级");
      return fail(remove_all(cap.error(), kSlots));
    }
    if (attempt > 1) log_info(fmt::format("[share] 屏幕采集第 {} 次尝试仍失败：{}", attempt, first_line(cap.error())));
    last = cap.error();
  }
  // open_monitor wants a device name where the request carries an index, so the outputs are listed
  // to translate it. If that fails, the error of the last direct attempt is still the one reported
  // first.
  auto outs = desktop_capture::enumerate_outputs();
  std::optional<std::string> name;
  if (outs)
    for (auto& o : *outs)
      if (o.index == index) name = o.device_name;
  if (!name)
    return fail(
        fmt::format("{}\n（已尝试按 RandR 显示器改采同一块屏兜底，但没能取到第 {} 个输出的名称）", last, index));
  auto mon = window_capture::open_monitor(*name, fps, out_width, out_height);
  if (!mon)
    return fail(
        fmt::format("{}\n（已尝试按 RandR 显示器改采同一块屏「{}」兜底，同样失败：{}）", last, *name, mon.error()));
  log_info(
      fmt::format("[share] 屏幕采集不可用（{}），改按 RandR 显示器采集同一块屏「{}」兜底", first_line(last), *name));
  CaptureBackend b;
  // The fallback lives in the window member. Code that picks a backend must therefore test for
  // Desktop and treat the two other variants as a window capture.
  b.variant = CaptureBackend::Variant::MonitorFallback;
  b.window = std::move(*mon);
  return b;
}

void drop_capture(CaptureBackend backend) {
  backend.desktop.reset();
  backend.window.reset();
}

// ---------------------------------------------------------------- session

SessionLimits session_limits(std::uint32_t fps, std::uint32_t encoder_bitrate) {
  // A rate of 0 counts as 1, which keeps the division below defined.
  const double f = fps == 0 ? 1.0 : static_cast<double>(fps);
  const double interval_s = 1.0 / f;
  SessionLimits l;
  l.frame_interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(interval_s * 1e9)));
  // The time of max(fps, 2) frames plus 400 ms. At 30 fps that is 1 s + 0.4 s = 1.4 s; at 1 fps it
  // is two frames, so 2.4 s.
  l.key_frame_lateness = std::chrono::nanoseconds(static_cast<std::int64_t>(
                             std::llround(interval_s * std::max<std::uint32_t>(fps, 2) * 1e9))) +
                         400ms;
  double budget = 1.5 * static_cast<double>(encoder_bitrate);
  std::uint64_t b = budget <= 0 ? 0 : static_cast<std::uint64_t>(budget);
  // One and a half times the bitrate, held between 2 and 16 Mbit/s: 6,000,000 gives 9,000,000,
  // while 1,000,000 is lifted to 2,000,000 and 12,000,000 is cut to 16,000,000.
  l.send_budget = std::clamp<std::uint64_t>(b, 2'000'000, 16'000'000);
  return l;
}

namespace {

struct SessionShared {
  std::shared_ptr<std::atomic<bool>> stop, key_frame_request;
  std::shared_ptr<Locked<OwnCaptureStats>> stats;
  std::shared_ptr<Locked<OwnEncoderInfo>> info;
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_pid;
  std::shared_ptr<FrameChannel> frames;
  std::shared_ptr<ReadySlot> ready;
};

std::string border_text(window_capture::BorderAccessState s) {
  using S = window_capture::BorderAccessState;
  switch (s) {
    case S::Unsupported: return "此系统版本不支持（屏幕上仍会显示边框）";
    case S::Pending: return "正在申请（系统尚未答复）";
    case S::Allowed: return "已关闭";
    case S::Denied: return "系统不允许（屏幕上仍会显示边框）";
    case S::Failed: return "申请或设置失败（边框仍可能显示）";
    case S::TimedOut: return "申请超时（系统没有答复，边框仍可能显示）";
  }
  return {};
}

std::string mode_text(const CaptureBackend& b) {
  if (b.variant == CaptureBackend::Variant::Desktop) return "显示器采集（X11 共享内存，无系统采集边框）";
  const auto& w = *b.window;
  std::string tail = fmt::format("采集边框：{} · 包含鼠标指针：{} · 更新间隔按目标帧率：{}", border_text(w.border),
                                 w.cursor_included ? "是" : "否", w.interval_applied ? "是" : "否（系统未接受）");
  if (b.variant == CaptureBackend::Variant::Window)
    return std::string(b.window->pixmap ? "窗口采集（X11 Composite）· "
                                        : "窗口采集（仅屏幕区域：X 服务器没有 Composite）· ") +
           tail;
  return "显示器采集（整屏截取兜底，桌面采集打不开）· " + tail;
}

class Session {
 public:
  Session(OwnCaptureRequest req, fs::path exe, std::vector<EncoderKind> fallback, SessionShared sh)
      : req_(std::move(req)), exe_(std::move(exe)), fallback_(std::move(fallback)), sh_(std::move(sh)) {}

  // The set-up result goes out before a failed session is released, but start() joins the thread
  // on failure, so everything is freed when it returns. If start() has stopped waiting, the
  // success is dropped and loop() ends at its first look at the stop flag.
  void run() {
    auto err = setup();
    if (!err) {
      sh_.ready->send(fail(err.error()));
      release_all();
      return;
    }
    sh_.ready->send({});
    auto end = loop();
    finish(end);
  }

 private:
  OwnCaptureRequest req_;
  fs::path exe_;
  std::vector<EncoderKind> fallback_;
  SessionShared sh_;

  std::optional<CaptureBackend> backend_;
  std::unique_ptr<encode::ffmpeg::LiveEncoder> enc_;
  encode::ffmpeg::EncoderConfig cfg_;
  Clock::time_point enc_start_{};
  std::vector<std::uint8_t> frame_;
  // When each picture still inside the encoder went in: the encoder gives one unit per picture,
  // in order.
  std::deque<Clock::time_point> in_encoder_;
  // Tells whether frame_ holds a picture that may be written again when a grab brings nothing new.
  bool frame_written_ = false;
  // Whether the running encoder has given a unit yet: its first one is a key frame anyway.
  bool encoder_output_seen_ = false;
  // Grabbed frames since the capture was last built. Zero at a loss means the new capture failed
  // before giving one picture.
  std::uint64_t frames_since_create_ = 0;
  Clock::time_point window_start_{};
  std::uint32_t losses_ = 0, first_frame_losses_ = 0;
  // How the first loss of the current 60 s window came about; it only selects the explanation once
  // the losses become too many.
  enum class FirstLoss { Unset, FirstFrame, AfterFrames } first_loss_ = FirstLoss::Unset;
  // An empty last_key_unit_ means that no key frame has come from the running encoder, and
  // lateness is then counted from enc_start_.
  std::optional<Clock::time_point> last_rebuild_, last_key_unit_, last_key_restart_;
  Clock::time_point bw_start_{};
  std::uint64_t bw_bytes_ = 0;
  // Measuring periods in a row whose output was over budget; one period within budget sets it back
  // to 0.
  std::uint32_t bw_over_ = 0;
  std::optional<Clock::time_point> last_bw_warning_;
  std::optional<GrabPacer> pacer_;
  SessionLimits limits_{};

  template <class F>
  void stats(F&& f) {
    // `f` runs with the lock held, so it should only touch the statistics and must not call
    // stats() again.
    std::lock_guard lk(sh_.stats->mu);
    f(sh_.stats->value);
  }

  Status setup() {
    const std::uint32_t ow = std::max<std::uint32_t>(req_.width, 2), oh = std::max<std::uint32_t>(req_.height, 2);
    auto b = open_capture(req_.source, req_.fps, ow, oh);
    if (!b) return fail(fmt::format("打开采集失败：{}", b.error()));
    backend_ = std::move(*b);
    const std::uint32_t fw = backend_->frame_width(), fh = backend_->frame_height();
    if (fw < 64 || fh < 64) return fail(fmt::format("输出尺寸异常（{}×{}）：请重新选择一个分辨率档位", fw, fh));
    std::string mode = mode_text(*backend_);
    log_info(fmt::format("自研采集已启动：{}（源 {}×{}）", mode, fw, fh));
    stats([&](OwnCaptureStats& s) {
      s.source_width = fw;
      s.source_height = fh;
      s.mode_text = mode;
    });
    // start() fills the info before it spawns this thread, so the chosen kind is already there.
    EncoderKind kind = sh_.info->snapshot().kind;
    // The first pair is the size of the raw frames written to the pipe, the second the requested
    // size. A later change of the source alters only the first pair. Rate and bitrate are raised
    // to at least 1 and 1,000,000.
    cfg_ = encode::ffmpeg::EncoderConfig{
        fw, fh, ow, oh, std::max<std::uint32_t>(req_.fps, 1), std::max<std::uint32_t>(req_.bitrate, 1'000'000), false};
    auto enc = encode::ffmpeg::spawn_encoder(exe_, cfg_, kind);
    if (!enc) return fail(fmt::format("启动编码进程失败：{}", enc.error()));
    enc_ = std::move(*enc);
    sh_.encoder_pid->store(enc_->pid());
    enc_start_ = Clock::now();
    // Computed from the raised bitrate, and before first_frame(), which hands the frame interval
    // to the pacer.
    limits_ = session_limits(req_.fps, cfg_.bitrate);
    window_start_ = Clock::now();
    bw_start_ = Clock::now();
    VARO_TRY(first_frame());
    return {};
  }

  // An encoder takes a moment (about 0.1–0.3 s) before it reads its input. The first frame goes in
  // before the schedule starts, so that this start-up is not taken for lateness and the ticks it
  // would cost are not lost to the resynchronisation.
  Status first_frame() {
    // A source that shows nothing for a second is no error: the loop then starts with nothing
    // written and writes nothing until a first picture arrives.
    const auto give_up = Clock::now() + 1s;
    while (Clock::now() < give_up) {
      auto step = backend_->variant == CaptureBackend::Variant::Desktop
                      ? desktop_capture::next_frame(*backend_->desktop, true)
                      : window_capture::next_frame(*backend_->window, true);
      if (!step) return fail(fmt::format("采集失败：{}", step.error()));
      if (*step == desktop_capture::FrameStep::NewFrame) {
        take_frame();
        VARO_TRY(write_frame());
        break;
      }
      if (*step == desktop_capture::FrameStep::AccessLost) break;  // the loop rebuilds it
      std::this_thread::sleep_for(10ms);
    }
    // Each path without an error comes through here, and loop() relies on it, using the pacer
    // without a check. It starts from the time after the first write, which may have blocked while
    // the encoder started.
    pacer_.emplace(Clock::now(), limits_.frame_interval, true);
    return {};
  }

  void take_frame() {
    auto bytes = backend_->frame_bytes();
    // A copy of our own, because the same picture may be written again on later ticks when the
    // source has nothing new.
    frame_.assign(bytes.begin(), bytes.end());
    const double ms = backend_->last_frame_ms();
    stats([&](OwnCaptureStats& s) {
      ++s.frames_captured;
      s.last_frame_ms = ms;
    });
    ++frames_since_create_;
  }

  // Replaces the running encoder by a new one of `kind` with config `cfg`.
  Status restart_encoder(const encode::ffmpeg::EncoderConfig& cfg, EncoderKind kind) {
    // The old encoder gets the end of its input and up to 200 ms to exit. It is released only
    // after the new one has been spawned, so on failure enc_ still points to an encoder and
    // finish() can run as usual, though its input is closed.
    enc_->close_input();
    encode::ffmpeg::wait_child_until(enc_->child(), 200ms);
    auto fresh = encode::ffmpeg::spawn_encoder(exe_, cfg, kind);
    if (!fresh) return fail(fresh.error());
    sh_.encoder_pid->store((*fresh)->pid());
    encode::ffmpeg::release_encoder(std::move(enc_));
    enc_ = std::move(*fresh);
    // These times belong to pictures given to the old encoder. Left in place, they would be paired
    // with the new encoder's units and shift each later pairing.
    in_encoder_.clear();
    cfg_ = cfg;
    enc_start_ = Clock::now();
    encoder_output_seen_ = false;
    return {};
  }

  Status on_key_frame_request() {
    const auto now = Clock::now();
    const auto since = now - last_key_unit_.value_or(enc_start_);
    const bool allowed = !last_key_restart_ || now - *last_key_restart_ >= 1s;
    // An encoder that has given nothing yet (just started, as after a resume, and slow to start on
    // a busy machine) brings its key frame with its first unit: a restart would only put that off.
    // One silent for as long as a frame may take to go in counts as hung and is restarted.
    const bool starting = !encoder_output_seen_ && since < kWriteLimit;
    // At 30 fps a key frame is late after 1.4 s. With the last one 0.6 s ago the request just
    // waits for the next natural one; with the last one 2 s ago the encoder is restarted, unless
    // such a restart happened less than 1 s ago.
    if (starting || !(since > limits_.key_frame_lateness && allowed)) {
      stats([](OwnCaptureStats& s) { ++s.natural_key_frame_waits; });
      return {};
    }
    if (auto r = restart_encoder(cfg_, enc_->kind()); !r)
      return fail(fmt::format("按需关键帧重启编码进程失败：{}", r.error()));
    last_key_restart_ = Clock::now();
    std::uint64_t restarts = 0, waits = 0;
    stats([&](OwnCaptureStats& s) {
      restarts = ++s.key_frame_restarts;
      waits = s.natural_key_frame_waits;
    });
    log_info(fmt::format("按需关键帧：关键帧已迟到 {} ms，重启编码进程恢复（第 {} 次，累计等待自然关键帧 {} 次）",
                         std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), restarts, waits));
    // Lateness now counts from the new encoder's start. The old time would make the next request
    // look late at once.
    last_key_unit_.reset();
    return {};
  }

  // Returns whether the previous frame should be written again (false: skip to the drain).
  Result<bool> on_access_lost() {
    const std::uint64_t n = frames_since_create_;
    const auto now = Clock::now();
    // The window is fixed, not sliding: the first loss more than 60 s after its start opens a new
    // one and counts as loss 1 there, whatever the old count was.
    if (now - window_start_ > 60s) {
      window_start_ = now;
      losses_ = 1;
      first_frame_losses_ = n == 0 ? 1 : 0;
      first_loss_ = n == 0 ? FirstLoss::FirstFrame : FirstLoss::AfterFrames;
    } else {
      ++losses_;
      if (n == 0) ++first_frame_losses_;
      if (first_loss_ == FirstLoss::Unset) first_loss_ = n == 0 ? FirstLoss::FirstFrame : FirstLoss::AfterFrames;
      // Twenty losses in one window are rebuilt; the twenty-first ends the session.
      if (losses_ > 20)
        return fail(
            fmt::format("采集会话反复重建仍未恢复（{} 秒内 {} 次，其中首帧即失效 {} 次；{}），已停止共享", 60, losses_,
                        first_frame_losses_,
                        first_loss_ == FirstLoss::FirstFrame
                            ? "全程均为新建后首帧即失效，疑似其他采集/远控软件在抢占系统采集通道，或桌面被持续扰动"
                            : "首次失效发生在正常出帧之后（疑似显示模式/设备变化），其后重建一直没能再取到帧"));
    }
    // Keeps rebuilds at least 1 s apart: if the last one began 0.3 s ago, this sleeps for the
    // other 0.7 s. A capture that fails straight after each rebuild thus can't spin.
    if (last_rebuild_ && Clock::now() - *last_rebuild_ < 1s) std::this_thread::sleep_until(*last_rebuild_ + 1s);
    last_rebuild_ = Clock::now();
    log_info(fmt::format("采集会话丢失，正在重建（本窗口第 {} 次，{} 帧后失效）", losses_, n));
    Status r = backend_->variant == CaptureBackend::Variant::Desktop ? desktop_capture::rebuild(*backend_->desktop)
                                                                     : window_capture::rebuild(*backend_->window);
    if (!r) return fail(fmt::format("采集会话重建失败：{}", remove_all(r.error(), "[capture-slots-exhausted]")));
    frames_since_create_ = 0;
    stats([](OwnCaptureStats& s) { ++s.rebuilds; });
    return frame_written_;
  }

  Status on_size() {
    const std::uint32_t w = backend_->frame_width(), h = backend_->frame_height();
    // Raw video in a pipe carries no frame borders, so the encoder must be told the exact size in
    // advance. A new size therefore needs a new process; the requested output size stays as it
    // was.
    if (w == cfg_.source_width && h == cfg_.source_height) return {};
    encode::ffmpeg::EncoderConfig next = cfg_;
    next.source_width = w;
    next.source_height = h;
    if (auto r = restart_encoder(next, enc_->kind()); !r)
      return fail(fmt::format("采集尺寸变化后重启编码进程失败：{}", r.error()));
    log_info(fmt::format("采集尺寸变化，已按 {}×{} 重启编码进程", w, h));
    stats([&](OwnCaptureStats& s) {
      ++s.size_restarts;
      s.source_width = w;
      s.source_height = h;
    });
    last_key_unit_.reset();
    return {};
  }

  Status write_frame() {
    // NV12 takes 3/2 bytes per pixel, BGRA 4: 1920×1080 gives 3,110,400 or 8,294,400 bytes. The
    // multiplication comes first, so that the division loses nothing.
    const std::size_t expected =
        static_cast<std::size_t>(cfg_.source_width) * cfg_.source_height * (cfg_.bgra ? 4 : 3) / (cfg_.bgra ? 1 : 2);
    std::string werr;
    // Read before the write, so the time spent blocked on the pipe counts as part of the picture's
    // way through the encoder.
    const auto taken = Clock::now();
    if (frame_.size() != expected) {
      // A frame of the wrong size is a fault of ours, not of the encoder: no fallback.
      return fail(fmt::format("编码进程写入失败：原始帧长度不对（{}）：期望 {}，实际 {}", cfg_.bgra ? "bgra" : "nv12",
                              expected, frame_.size()));
    }
    if (!enc_->input_open()) {
      werr = "编码进程输入已关闭";
    } else if (auto w = encode::ffmpeg::write_all_to_pipe(enc_->input_fd(), frame_, Clock::now() + kWriteLimit); !w) {
      // Let a dying encoder finish its last words before they are quoted.
      encode::ffmpeg::wait_child_until(enc_->child(), 200ms);
      enc_->settle_errors(200ms);
      werr = fmt::format("写入编码进程失败（{}）：{}", enc_->error_lines(), w.error());
    }
    if (werr.empty()) {
      stats([](OwnCaptureStats& s) { ++s.frames_written; });
      frame_written_ = true;
      // An encoder that swallows pictures does not grow this without end.
      if (in_encoder_.size() >= 64) in_encoder_.pop_front();
      // Entered only after a complete write; forward() takes the entries out again from the front,
      // one for each unit.
      in_encoder_.push_back(taken);
      return {};
    }
    // Only an encoder that could not be opened leads to another kind. Any other write failure,
    // such as one that ran into the time limit, ends the session unless its text is classed as an
    // open failure.
    if (!encode::ffmpeg::is_encoder_open_failure(werr)) return fail(fmt::format("编码进程写入失败：{}", werr));
    return runtime_fallback(werr);
  }

  Status runtime_fallback(const std::string& werr) {
    while (true) {
      if (fallback_.empty()) return fail(fmt::format("编码进程写入失败：{}", werr));
      EncoderKind k = fallback_.front();
      // Taken off the list before it is tried, so no candidate comes up twice and the loop must
      // end, at the latest with an empty list and the original write error.
      fallback_.erase(fallback_.begin());
      const std::string label(encode::ffmpeg::kind_label(k));
      std::string reason;
      if (k == EncoderKind::MfSw) {
        reason = "硬件候选已耗尽，降级为软件编码";
      } else {
        auto t = encode::ffmpeg::probe_encoder_with_retry(exe_, encode::ffmpeg::encoder_name(k), label,
                                                          encode::ffmpeg::trial_args(k));
        if (!t) {
          log_info(fmt::format("降级候选 {} 也不可用：{}", label, t.error()));
          continue;
        }
        reason = fmt::format("运行时降级为 {}", label);
      }
      const EncoderKind old = enc_->kind();
      // If the process can't even be spawned, the session ends with the error that started the
      // fallback; the spawn error goes only to the log and the remaining candidates are not tried.
      if (auto r = restart_encoder(cfg_, k); !r) {
        log_error(fmt::format("降级到 {} 时拉起编码进程失败：{}", label, r.error()));
        return fail(fmt::format("编码进程写入失败：{}", werr));
      }
      stats([](OwnCaptureStats& s) { ++s.encoder_fallbacks; });
      {
        // Kind, remaining candidates and note change under one lock, so that current_encoder()
        // never sees the new kind with the old list.
        std::lock_guard lk(sh_.info->mu);
        sh_.info->value.kind = k;
        sh_.info->value.fallback = fallback_;
        sh_.info->value.note =
            fmt::format("{}（首选 {} 编码进程打不开：{}）", reason, encode::ffmpeg::kind_label(old), first_line(werr));
        if (k == EncoderKind::MfHw) sh_.info->value.note += std::string("；") + kBitrateNote;
      }
      log_info(fmt::format("编码器 {} 打不开，已降级：{}", encode::ffmpeg::kind_label(old), reason));
      last_key_unit_.reset();
      // The new encoder has not received the current picture. The flag lets the next tick write
      // frame_ again even if the source shows nothing new.
      frame_written_ = true;
      return {};
    }
  }

  void forward(encode::ffmpeg::EncodedUnit u) {
    const auto now = Clock::now();
    bw_bytes_ += u.bytes.size();
    const auto elapsed = std::chrono::duration<double>(now - bw_start_).count();
    // The check runs only when a unit arrives, so a period may last longer than 5 s; dividing by
    // the real length keeps the rate right. For example, 7,500,000 bytes in 5 s are 12 Mbit/s,
    // which is over 1.2 times a budget of 9 Mbit/s (10.8).
    if (elapsed >= 5.0) {
      const double rate = static_cast<double>(bw_bytes_) * 8.0 / elapsed;
      const double budget = static_cast<double>(limits_.send_budget);
      bw_over_ = rate > 1.2 * budget ? bw_over_ + 1 : 0;
      // Warns after two periods over budget in a row and at most once a minute. While the minute
      // runs the count keeps growing, so a lasting excess is reported again at the first period
      // that ends after it.
      if (bw_over_ >= 2 && !(last_bw_warning_ && now - *last_bw_warning_ < 60s)) {
        log_error(fmt::format(
            "编码器 {} 实际输出 ~{:.1f} Mbps，连续超出发送预算 {:.1f} Mbps（码控未生效）——观众端会退化成约 1 "
            "FPS（只剩关键帧），可在共享设置手动选择其他编码器",
            encode::ffmpeg::kind_label(enc_->kind()), rate / 1e6, budget / 1e6));
        last_bw_warning_ = now;
        bw_over_ = 0;
      }
      bw_start_ = now;
      bw_bytes_ = 0;
    }
    stats([&](OwnCaptureStats& s) {
      ++s.packets;
      if (u.key_frame) ++s.key_packets;
    });
    if (u.key_frame) last_key_unit_ = now;
    encoder_output_seen_ = true;
    std::optional<Clock::time_point> taken;
    // The oldest time belongs to this unit. The queue may be empty, and the packet then goes out
    // without a time of capture.
    if (!in_encoder_.empty()) {
      taken = in_encoder_.front();
      in_encoder_.pop_front();
    }
    // The bytes are moved away here, so their size had to be counted above. Any result other than
    // Sent is only counted as a drop; the session goes on.
    auto pushed = sh_.frames->push(EncodedPacket{std::move(u.bytes), limits_.frame_interval, u.key_frame, taken, now});
    if (pushed != FrameChannel::Push::Sent) stats([](OwnCaptureStats& s) { ++s.packets_dropped; });
  }

  Status loop() {
    while (true) {
      const bool drawn = await_grab();
      // Must come straight after the wait, because await_grab() also returns false when it was
      // ended by a stop.
      if (sh_.stop->load()) return {};
      // Reading and clearing in one step turns several requests between two ticks into one, and a
      // request that arrives later is kept for the next tick.
      if (sh_.key_frame_request->exchange(false)) VARO_TRY(on_key_frame_request());
      auto step = backend_->variant == CaptureBackend::Variant::Desktop
                      ? desktop_capture::next_frame(*backend_->desktop, true)
                      : window_capture::next_frame(*backend_->window, true);
      if (!step) return fail(fmt::format("采集失败：{}", step.error()));
      // Reported for a grab without a new picture and for a lost source too, since either has used
      // up this turn.
      pacer_->grabbed();
      bool write = false;
      switch (*step) {
        case desktop_capture::FrameStep::NewFrame:
          take_frame();
          if (drawn) stats([](OwnCaptureStats& s) { ++s.grabs_after_drawing; });
          write = true;
          break;
        // The previous picture is written again, so that a still screen keeps feeding the encoder;
        // before the first picture there is nothing to repeat.
        case desktop_capture::FrameStep::NoNewFrame: write = frame_written_; break;
        case desktop_capture::FrameStep::AccessLost: write = VARO_TRY(on_access_lost()); break;
      }
      if (write) {
        // Has to come before write_frame(), which checks the frame's length against the size the
        // encoder was configured with.
        VARO_TRY(on_size());
        VARO_TRY(write_frame());
      }
    }
  }

  // Never waits: it takes only what the encoder has already delivered.
  void drain() {
    while (auto u = enc_->units().try_pop()) forward(std::move(*u));
  }

  // Hands on what the encoder gives until `until`, the moment it comes: no picture waits for a
  // grab once it is encoded.
  void forward_until(Clock::time_point until) {
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      bool gone = false;
      // With the encoder's output ended, the pop would return at once each time, so the rest of
      // the interval is slept through instead of spinning. The session does not end here; a dead
      // encoder shows at the next write.
      if (auto u = enc_->units().pop_until(until, &gone)) forward(std::move(*u));
      else if (gone) std::this_thread::sleep_until(until);
    }
  }

  // Only the direct display capture can tell that the screen was drawn. Window capture and the
  // monitor fallback go by the pacer's clock alone.
  bool watches_drawing() const {
    return backend_->variant == CaptureBackend::Variant::Desktop &&
           desktop_capture::watches_drawing(*backend_->desktop);
  }

  // Waits until the next picture is to be grabbed; true when it is grabbed because the screen was
  // drawn.
  bool await_grab() {
    // Needed even though forward_until() follows: when the grab is already due, the loop returns
    // without reaching it, and a session running late would otherwise not hand on any units.
    drain();
    while (!sh_.stop->load()) {
      const auto now = Clock::now();
      const auto state = pacer_->at(now);
      auto until = state.until;
      // Due: a last look all the same, so that a picture drawn since is not grabbed twice.
      if (state.phase == GrabPacer::Phase::Due)
        return watches_drawing() && desktop_capture::drawn_since_last_look(*backend_->desktop);
      if (state.phase == GrabPacer::Phase::Open) {
        // With no drawing to watch, there is nothing to gain from waiting further into the
        // interval, so the grab happens as soon as it opens.
        if (!watches_drawing()) return false;
        if (desktop_capture::drawn_since_last_look(*backend_->desktop)) return true;
        // Cuts the wait into looks 4 ms apart, or less when the interval ends sooner. Units that
        // arrive in between are still forwarded at once.
        until = std::min(until, now + kDrawingLook);
      }
      forward_until(until);
    }
    return false;
  }

  void finish(const Status& end) {
    if (enc_) {
      // The end of its input is what makes ffmpeg flush and exit; without it the wait below would
      // just run out.
      enc_->close_input();
      const auto deadline = Clock::now() + 300ms;
      encode::ffmpeg::wait_child_until(enc_->child(), 300ms);
      // What the encoder flushes once its input is closed are pictures of frames already written:
      // they are handed on too, as far as they arrive within the same wait.
      bool disconnected = false;
      while (!disconnected && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is cut to whole milliseconds and may come out as 0; a wait of at
        // least 1 ms avoids spinning through the last fraction.
        if (auto u = enc_->units().pop_for(std::max(left, 1ms), &disconnected)) forward(std::move(*u));
      }
    }
    // From here shutdown() finds no process to kill.
    sh_.encoder_pid->store(0);
    // A requested stop arrives as success and leaves last_error untouched.
    if (!end) {
      log_error(fmt::format("自研采集结束：{}", end.error()));
      stats([&](OwnCaptureStats& s) { s.last_error = end.error(); });
    }
    release_all();
  }

  // Used after a failed set-up as well as at the normal end, so the encoder and the backend may
  // each be missing, depending on how far set-up got.
  void release_all() {
    frame_.clear();
    frame_.shrink_to_fit();
    if (enc_) encode::ffmpeg::release_encoder(std::move(enc_));
    sh_.encoder_pid->store(0);
    if (backend_) drop_capture(std::move(*backend_));
    backend_.reset();
    // Closed last: when the receiver sees the end of the stream, the encoder and the capture have
    // already been given up.
    sh_.frames->close_sender();
  }
};

}  // namespace

Result<OwnCaptureHandle> start(const OwnCaptureRequest& request) {
  EncoderChoice choice;
  // A choice made earlier in the same share is reused as it is, with its fallback list, which
  // saves the trial encodes.
  if (request.chosen) {
    choice = *request.chosen;
    log_info(fmt::format("共享编码器沿用：{}（本次共享已选定，不再试编码）", encode::ffmpeg::kind_label(choice.kind)));
  } else {
    choice = VARO_TRY(choose_encoder(request.encoder));
  }
  fs::path exe = VARO_TRY(encode::ffmpeg::locate_ffmpeg());
  OwnCaptureHandle h;
  h.frames = std::make_shared<FrameChannel>(kFrameChannelCapacity);
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.key_frame_request = std::make_shared<std::atomic<bool>>(false);
  h.stats = std::make_shared<Locked<OwnCaptureStats>>();
  h.encoder_info = std::make_shared<Locked<OwnEncoderInfo>>();
  // Must be filled before the thread is spawned, because setup() reads the kind from it.
  h.encoder_info->value = OwnEncoderInfo{choice.kind, choice.reason, choice.fallback};
  h.encoder_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
  SessionShared sh{h.stop,   h.key_frame_request,          h.stats, h.encoder_info, h.encoder_pid,
                   h.frames, std::make_shared<ReadySlot>()};
  auto ready = sh.ready;
  // Joining has no time limit, so the thread raises this flag as its last act and shutdown() can
  // wait for it with one.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread's function holds a reference too, so the session outlives the handle if the thread
  // has to be detached.
  auto session = std::make_shared<Session>(request, exe, choice.fallback, sh);
  auto t = threads::spawn("varo-share-self-capture", [session, finished] {
    session->run();
    finished->store(true);
  });
  if (!t) return fail(fmt::format("无法创建采集线程：{}", "系统拒绝创建新线程"));
  h.capture_thread = CaptureThread{std::move(*t), finished};
  // Three outcomes: success, a set-up error, or nothing within 15 s. For the last two the thread
  // is told to stop and joined before the error is returned, so no session is left running behind
  // a failed start.
  auto got = ready->wait(15s);
  if (got && *got) return h;
  h.stop->store(true);
  h.capture_thread->thread.join();
  h.capture_thread.reset();
  if (!got) return fail("自研采集启动超时（15 秒内没有就绪）");
  return fail(got->error());
}

namespace {
bool wait_finished(const std::atomic<bool>& finished, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!finished.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
}  // namespace

// Can be called again without harm: the thread is moved out of the handle first, so a second call,
// such as the destructor's after an explicit one, returns early.
void shutdown(OwnCaptureHandle& handle) {
  if (handle.stop) handle.stop->store(true);
  if (!handle.capture_thread) return;
  CaptureThread t = std::move(*handle.capture_thread);
  handle.capture_thread.reset();
  // Enough for a session that is merely waiting for its next grab. One blocked in a write to a
  // hung encoder may need up to 5 s, which is why the encoder is killed next: that breaks the pipe
  // and ends the write.
  if (!wait_finished(*t.finished, 600ms)) {
    const std::uint32_t pid = handle.encoder_pid ? handle.encoder_pid->load() : 0;
    // The number may have passed to another process in the meantime, so the image name is compared
    // before anything is killed.
    if (pid != 0 && encode::children::is_running_as(pid, encode::ffmpeg::kFfmpegImage)) {
      log_info(fmt::format("采集线程未在宽限期内退出（编码进程可能已挂起），按 PID {} 结束编码进程", pid));
      encode::children::kill_process_tree(pid);
    }
    wait_finished(*t.finished, 1000ms);
  }
  // Joins only after the flag is up, when the thread has nothing left to do, so the caller waits
  // about 1.6 s at most in the two waits above.
  if (t.finished->load()) t.thread.join();
  else t.thread.detach();  // it keeps its own references and cleans up when it ends
}

// Reflects a fallback made while running, with the note as the reason. Passed as the request's
// chosen encoder, it lets a new start() go straight to the kind that worked.
EncoderChoice current_encoder(const OwnCaptureHandle& handle) {
  const auto info = handle.encoder_info->snapshot();
  return EncoderChoice{info.kind, info.note, info.fallback};
}

OwnCaptureHandle::~OwnCaptureHandle() {
  if (!stop) return;  // moved from
  // Runs before the receiver is closed, so units flushed while the session ends still find an open
  // channel.
  shutdown(*this);
  if (frames) frames->close_receiver();
}

}  // namespace varo::media::capture::self_capture
