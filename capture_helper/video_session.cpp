#include "capture_helper/video_session.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_helper/frame.hpp"
#include "capture_helper/frame_pacing.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/video_modes.hpp"
#include "platform/x11/grab.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture {

namespace x11 = varo::platform::x11;

namespace {

struct PointerStamp {
  std::int32_t x = 0, y = 0;
  std::uint32_t serial = 0;
  bool operator==(const PointerStamp&) const = default;
};

std::optional<PointerStamp> StampOf(const std::optional<x11::CursorImage>& cursor) {
  if (!cursor) return std::nullopt;
  return PointerStamp{cursor->x, cursor->y, cursor->serial};
}

// X11 delivers no frame events: the target is grabbed over and over, and a grab whose
// pixels did not change is "no new frame". For a display, DAMAGE and the pointer tell
// when a grab cannot have changed, so those grabs are not made at all.
class Target {
 public:
  Target(std::shared_ptr<x11::Connection> display, const ProductArguments& args)
      : display_(std::move(display)),
        grabber_(display_),
        window_(args.target_kind == TargetKind::Window),
        source_(args.source_id) {}

  bool Gone() {
    if (window_) return !x11::window_exists(*display_, Window());
    return !x11::find_monitor(*display_, source_);
  }
  bool Minimised() { return window_ && x11::window_minimised(*display_, Window()); }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ItemSize() {
    if (window_) {
      const auto r = x11::window_rect_on_root(*display_, Window());
      if (!r) return std::nullopt;
      return std::make_pair(r->width, r->height);
    }
    const auto m = x11::find_monitor(*display_, source_);
    if (!m) return std::nullopt;
    return std::make_pair(m->width, m->height);
  }
  std::optional<x11::GrabbedPixels> Grab() {
    if (window_) {
      auto img = grabber_.grab_window_contents(Window());
      if (!img) return std::nullopt;
      return std::move(*img);
    }
    if (!damage_) damage_ = x11::ScreenDamage::watch(display_);
    // Re-armed before the grab: whatever is drawn from now on counts as news for the next.
    if (damage_) static_cast<void>(damage_->changed());
    // The pointer is asked for first: its answer comes back with the monitor's.
    x11::CursorRequest pointer(*display_);
    last_ = x11::find_monitor(*display_, source_);
    if (!last_) return std::nullopt;
    auto img = grabber_.grab_root_area(x11::Rect{last_->x, last_->y, last_->width, last_->height});
    if (!img) {
      last_.reset();
      return std::nullopt;
    }
    const auto cursor = pointer.take();
    if (cursor) x11::draw_cursor(*img, *cursor, last_->x, last_->y);
    last_pointer_ = StampOf(cursor);
    return std::move(*img);
  }
  // Whether a screen grab now could differ from the last one: only after something was
  // drawn, the pointer moved or changed shape, or the monitor moved or resized. Screen
  // grabs are heavy for the server (and slow the very program being captured), so they are
  // skipped while none of these happened. Windows are always grabbed.
  bool MayHaveChanged() {
    if (window_ || !damage_ || !last_) return true;
    if (damage_->changed()) return true;
    // One round trip for both questions: the pointer's answer comes back with the monitor's.
    x11::CursorRequest pointer(*display_);
    const auto m = x11::find_monitor(*display_, source_);
    if (!m || m->x != last_->x || m->y != last_->y || m->width != last_->width || m->height != last_->height)
      return true;
    return StampOf(pointer.take(false)) != last_pointer_;
  }
  PresentationSizeTracker::Source PresentationSource() {
    return X11PresentationSource(*display_, window_ ? TargetKind::Window : TargetKind::Display, source_);
  }

 private:
  std::uint32_t Window() const { return static_cast<std::uint32_t>(source_); }

  std::shared_ptr<x11::Connection> display_;
  x11::Grabber grabber_;
  bool window_;
  std::uint64_t source_;
  std::unique_ptr<x11::ScreenDamage> damage_;
  std::optional<x11::Monitor> last_;
  std::optional<PointerStamp> last_pointer_;
};

// The shortest time between two looks at an unchanged target.
constexpr auto kPollStep = std::chrono::milliseconds(4);

struct Grabbed {
  x11::GrabbedPixels pixels;
  std::uint64_t timestamp = 0;  // when the grab was asked for: the content is at least this new
};

// Grabs on a thread and server connection of its own, as a system capture delivers frames
// from its own threads. A grab is slow whenever the server is busy drawing the very
// program being captured; made between the session's other work, every slow grab would
// push the next one past its due time. Here it delays only itself.
class FrameSource {
 public:
  FrameSource(std::shared_ptr<x11::Connection> display, const ProductArguments& args, std::uint64_t interval)
      : target_(std::move(display), args), interval_(interval) {
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), "lumo-frames");
  }
  ~FrameSource() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The session's next due time, whose grid the grabs follow.
  void Pace(std::uint64_t next_due) { pace_.store(next_due); }

  // The newest frame not taken yet, waiting up to `timeout` for one; older ones are gone.
  Outcome<std::optional<Grabbed>> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [this] { return newest_.has_value() || failure_.has_value(); });
    if (failure_) return std::unexpected(*failure_);
    std::optional<Grabbed> frame = std::move(newest_);
    newest_.reset();
    return frame;
  }

 private:
  // False when the source is stopping.
  bool Pause(std::chrono::nanoseconds span) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, span, [this] { return stopping_; });
  }

  // The grab thread's end: what a library throws there comes back through Next.
  void Run() {
    try {
      Loop();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      failure_ = Failure{{}, e.what(), 0};
      arrived_.notify_all();
    }
  }

  // At most one frame per frame interval, grabbed as soon as the target changed in it.
  // The intervals lie on the session's pacing grid, so a frame grabbed at the start of one
  // is never early for it, and none is thrown away by pacing for a poll step's jitter.
  void Loop() {
    // The last grab handed out: a new grab showing the same pixels is no news. While the
    // target cannot have changed since, it is not grabbed again at all.
    std::optional<x11::GrabbedPixels> last;
    GrabSchedule schedule(MonotonicNow100ns(), interval_);
    for (;;) {
      const std::uint64_t end = schedule.interval_start() + interval_;
      for (;;) {
        if (!last || target_.MayHaveChanged()) {
          const std::uint64_t start = MonotonicNow100ns();
          auto grab = target_.Grab();
          if (grab && !(last && x11::same_pixels(*grab, *last))) {
            last = grab;
            schedule.Published(start);
            {
              std::lock_guard lock(mutex_);
              if (stopping_) return;
              newest_ = Grabbed{std::move(*grab), start};
            }
            arrived_.notify_one();
            break;
          }
        }
        const std::uint64_t now = MonotonicNow100ns();
        if (now >= end) break;
        if (!Pause(std::min<std::chrono::nanoseconds>(kPollStep, std::chrono::nanoseconds((end - now) * 100)))) return;
      }
      const std::uint64_t now = MonotonicNow100ns();
      const std::uint64_t next = schedule.Advance(now, pace_.load());
      if (next > now && !Pause(std::chrono::nanoseconds((next - now) * 100))) return;
    }
  }

  Target target_;
  const std::uint64_t interval_;
  std::atomic<std::uint64_t> pace_{0};
  std::mutex mutex_;
  std::condition_variable arrived_, wake_;
  bool stopping_ = false;
  std::optional<Grabbed> newest_;
  std::optional<Failure> failure_;
  std::thread thread_;
};

// A watch that turns readable when the process ends, closed with the holder.
struct ProcessWatch {
  int fd = -1;
  ProcessWatch() = default;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch() {
    if (fd >= 0) ::close(fd);
  }
};

// A capture run once it is set up: the verified target, the writers, the outputs and the
// frame source, stopped in that order's reverse.
struct CaptureRun {
  CaptureRun(ProductArguments a, int input_fd, int output_fd)
      : args(std::move(a)), writer(output_fd), records(writer), reader(input_fd) {}
  ~CaptureRun() { Stop(); }
  // The outputs are told first: their writes cut short by the stopped writer are no failures.
  void Stop() {
    source.reset();
    if (outputs) outputs->RequestStop();
    writer.Stop();
    if (outputs) outputs->Stop();
  }
  HRESULT VerifyIdentity() {
    return is_window ? VerifyWindowIdentity(*display, args.source_id, args.pid, args.creation_time)
                     : VerifyMonitor(*display, args.source_id);
  }

  ProductArguments args;
  bool is_window = false;
  std::shared_ptr<x11::Connection> display;
  ProtocolWriter writer;
  ProtocolRecordWriter records;
  ControlReader reader;
  ProcessWatch process_watch;
  std::optional<Target> target;
  std::pair<std::uint32_t, std::uint32_t> item_size;
  std::atomic<bool> fatal{false};
  std::unique_ptr<CaptureOutputs> outputs;
  std::uint64_t interval = 0;
  std::optional<FrameSource> source;
};

Outcome<std::shared_ptr<x11::Connection>> OpenDisplay() {
  auto display = x11::Connection::open();
  if (!display) return Fail("capture-support", "X display capture is unavailable");
  return std::move(*display);
}

// Everything before the first frame: the target's identity (checked again around each step
// that could let it change), the process watch, the item, the outputs and the grab thread.
Outcome<std::unique_ptr<CaptureRun>> SetUpCapture(ProductArguments args, int input_fd, int output_fd) {
  auto display = VARO_TRY(OpenDisplay());
  auto run = std::make_unique<CaptureRun>(std::move(args), input_fd, output_fd);
  run->display = std::move(display);
  run->is_window = run->args.target_kind == TargetKind::Window;
  VARO_TRY(Check(run->VerifyIdentity(), "target-identity"));
  if (run->is_window) {
    run->process_watch.fd = OpenProcessWatch(static_cast<std::uint32_t>(run->args.pid));
    if (run->process_watch.fd < 0 && errno != ENOSYS) VARO_TRY(Check(HresultFromErrno(errno), "target-process-handle"));
  }
  VARO_TRY(Check(run->VerifyIdentity(), "target-identity-before-capture"));
  run->target.emplace(run->display, run->args);
  VARO_TRY(Check(run->VerifyIdentity(), "target-identity-after-item"));
  const auto item = run->target->ItemSize();
  if (!item || item->first < 1 || item->second < 1)
    return Fail("capture-size", "selected window has no capturable content");
  run->item_size = *item;
  CaptureRun& r = *run;
  r.outputs = VARO_TRY(StartCaptureOutputs(r.args, r.writer, r.records, [&r] { r.fatal = true; }));
  r.interval = 10'000'000ull / static_cast<std::uint64_t>(r.args.source.fps);
  r.source.emplace(VARO_TRY(OpenDisplay()), r.args, r.interval);
  return run;
}

// The frame loop: control commands, the target's state, pacing, and each accepted frame to
// the outputs. Returns after "Q".
Outcome<> RunFrameLoop(CaptureRun& run) {
  const std::uint64_t interval = run.interval;
  const auto wait_timeout = std::chrono::milliseconds((interval + 9'999) / 10'000);
  std::uint64_t next_due = 0, last_dispatched = 0, dispatched = 0;
  bool repeat = false;
  std::pair<std::uint32_t, std::uint32_t> pool_size = run.item_size;
  SourcePicturePtr last_input;
  PresentationSizeTracker presentation(run.target->PresentationSource());
  auto dispatch = [&](const SourcePicturePtr& input) -> Outcome<> {
    VARO_TRY(run.outputs->Dispatch(input, interval));
    last_dispatched = static_cast<std::uint64_t>(input->timestamp);
    ++dispatched;
    repeat = false;
    return {};
  };

  for (;;) {
    for (const auto& command : VARO_TRY(ReadControlRecords(run.reader))) {
      if (command.letter == 'Q') return {};
      if (run.outputs->Apply(command.letter, command.layer, command.value)) repeat = true;
    }
    if (run.fatal.load()) return std::unexpected(*run.outputs->fatal_failure());
    if (run.is_window &&
        ProcessEnded(run.process_watch.fd, static_cast<std::uint32_t>(run.args.pid), run.args.creation_time))
      return Fail("target-exited", "selected target process exited");
    // A display's size is looked up once per pass: the look-up that finds it still there also
    // gives the size its frames must have (one server round trip fewer per frame).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size;
    if (run.is_window ? run.target->Gone() : !(display_size = run.target->ItemSize()))
      return Fail("capture-closed", "selected source stopped capture");

    auto frame = VARO_TRY(run.source->Next(wait_timeout));
    if (!frame) {
      if (repeat && last_input) {
        auto copy = std::make_shared<SourcePicture>(*last_input);
        copy->timestamp = static_cast<std::int64_t>(last_dispatched + interval);
        last_input = copy;
        VARO_TRY(dispatch(copy));
      }
      continue;
    }
    if (run.target->Minimised()) continue;
    const std::uint64_t timestamp = frame->timestamp;
    if (timestamp < 1) return Fail("capture-timestamp", "captured frame has no QPC timestamp");
    if (dispatched > 0 && timestamp <= last_dispatched) continue;
    if (TooEarly(timestamp, next_due, interval)) continue;
    const auto grab_width = frame->pixels.width, grab_height = frame->pixels.height;
    if (grab_width == 0 || grab_height == 0) continue;
    // A window being resized: frames whose size differs from the item's are dropped, and
    // the first frame of a new size only re-sizes the pool.
    const auto item_size = run.is_window ? run.target->ItemSize() : display_size;
    if (!item_size || *item_size != std::make_pair(grab_width, grab_height)) continue;
    if (pool_size != *item_size) {
      pool_size = *item_size;
      last_input.reset();
      continue;
    }
    // X11 screens are 8-bit SDR, so conditioning leaves the pixels as they are. The grab's
    // buffer already is this frame's own copy: nothing grabs into it again until every
    // output lets go of the frame, so the pixels are handed on without copying them (a
    // full-screen copy costs as much as the grab). Outputs read colour only; the undefined
    // fourth byte of the server's pixels is never used.
    auto picture = std::make_shared<SourcePicture>();
    picture->view =
        ImageView{TextureFormat::Bgra8, grab_width, grab_height, frame->pixels.stride, frame->pixels.data, nullptr};
    picture->owner = std::move(frame->pixels.owner);
    frame.reset();
    picture->color_space = kColorSpaceRgbFull709;
    picture->width = grab_width;
    picture->height = grab_height;
    const bool refresh = dispatched % (2 * static_cast<std::uint64_t>(run.args.source.fps)) == 0;
    std::tie(picture->presentation_width, picture->presentation_height) =
        presentation.Query(grab_width, grab_height, refresh);
    picture->timestamp = static_cast<std::int64_t>(timestamp);
    next_due = NextDue(next_due, timestamp, interval);
    run.source->Pace(next_due);
    last_input = std::move(picture);
    VARO_TRY(dispatch(last_input));
  }
}

}  // namespace

Outcome<> RunVideoCaptureSession(ProductArguments args, int input_fd, int output_fd) {
  auto run = VARO_TRY(SetUpCapture(std::move(args), input_fd, output_fd));
  auto result = RunFrameLoop(*run);
  run->Stop();
  return result;
}

}  // namespace lumo::capture
