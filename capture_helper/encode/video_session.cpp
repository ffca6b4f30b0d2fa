#include "capture_helper/encode/video_session.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_helper/encode/entry.hpp"
#include "capture_helper/encode/frame_pacing.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/x11_display.hpp"

namespace lumo::capture {

namespace {

// X11 delivers no frame events: the target is grabbed over and over, and a grab whose
// pixels did not change is "no new frame". For a display, DAMAGE and the pointer
// tell when a grab cannot have changed, so those grabs are not made at all.
class Target {
 public:
  Target(X11Display& display, const ProductArguments& args)
      : display_(display), window_(args.target_kind == TargetKind::Window), source_(args.source_id) {}

  bool Gone() {
    if (window_) return !display_.WindowExists(static_cast<xcb_window_t>(source_));
    return !display_.FindMonitor(source_);
  }
  bool Minimised() { return window_ && display_.WindowMinimised(static_cast<xcb_window_t>(source_)); }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ItemSize() {
    if (window_) {
      const auto r = display_.WindowRectOnRoot(static_cast<xcb_window_t>(source_));
      if (!r) return std::nullopt;
      return std::make_pair(r->width, r->height);
    }
    const auto m = display_.FindMonitor(source_);
    if (!m) return std::nullopt;
    return std::make_pair(m->width, m->height);
  }
  std::optional<GrabbedPixels> Grab() {
    if (window_) {
      const auto w = static_cast<xcb_window_t>(source_);
      if (auto img = display_.GrabWindowCompositePixels(w)) return img;
      return display_.GrabWindowOnScreenPixels(w);
    }
    if (!watching_) watching_ = display_.WatchScreenChanges();
    // Re-armed before the grab: whatever is drawn from now on counts as news for the next.
    if (watching_) display_.ScreenChanged();
    last_ = display_.FindMonitor(source_);
    if (!last_) return std::nullopt;
    auto img = display_.GrabRootAreaPixels(Rect{last_->x, last_->y, last_->width, last_->height});
    if (!img) {
      last_.reset();
      return img;
    }
    last_pointer_ = display_.DrawPointer(*img, last_->x, last_->y);
    return img;
  }
  // Whether a screen grab now could differ from the last one: only after something was
  // drawn, the pointer moved or changed shape, or the monitor moved or resized. Screen
  // grabs are heavy for the server (and slow the very program being captured), so they are
  // skipped while none of these happened. Windows are always grabbed.
  bool MayHaveChanged() {
    if (window_ || !watching_ || !last_) return true;
    if (display_.ScreenChanged()) return true;
    const auto m = display_.FindMonitor(source_);
    if (!m || m->x != last_->x || m->y != last_->y || m->width != last_->width || m->height != last_->height)
      return true;
    return display_.Pointer() != last_pointer_;
  }
  PresentationSizeTracker::Source PresentationSource() {
    return {[this]() -> std::optional<std::pair<std::uint64_t, bool>> {
              if (!window_) return std::make_pair(source_, true);
              if (auto m = display_.MonitorFilledBy(static_cast<xcb_window_t>(source_))) return std::make_pair(*m, true);
              return std::nullopt;
            },
            [this](std::uint64_t monitor) { return display_.DisplayPathsOf(monitor); }};
  }

 private:
  X11Display& display_;
  bool window_;
  std::uint64_t source_;
  bool watching_ = false;
  std::optional<MonitorInfo> last_;
  std::optional<PointerStamp> last_pointer_;
};

// The shortest time between two looks at an unchanged target.
constexpr auto kPollStep = std::chrono::milliseconds(4);

struct Grabbed {
  GrabbedPixels pixels;
  std::uint64_t timestamp = 0;  // when the grab was asked for: the content is at least this new
};

// Grabs on a thread and server connection of its own, as a system capture delivers frames
// from its own threads. A grab is slow whenever the server is busy drawing the very
// program being captured; made between the session's other work, every slow grab would
// push the next one past its due time. Here it delays only itself.
class FrameSource {
 public:
  FrameSource(std::unique_ptr<X11Display> display, const ProductArguments& args, std::uint64_t interval)
      : display_(std::move(display)), target_(*display_, args), interval_(interval) {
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
  std::optional<Grabbed> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [this] { return newest_.has_value() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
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

  void Run() {
    try {
      Loop();
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      arrived_.notify_all();
    }
  }

  // At most one frame per frame interval, grabbed as soon as the target changed in it.
  // The intervals lie on the session's pacing grid, so a frame grabbed at the start of one
  // is never early for it, and none is thrown away by pacing for a poll step's jitter.
  void Loop() {
    // The last grab handed out: a new grab showing the same pixels is no news. While the
    // target cannot have changed since, it is not grabbed again at all.
    std::optional<GrabbedPixels> last;
    GrabSchedule schedule(MonotonicNow100ns(), interval_);
    for (;;) {
      const std::uint64_t end = schedule.interval_start() + interval_;
      for (;;) {
        if (!last || target_.MayHaveChanged()) {
          const std::uint64_t start = MonotonicNow100ns();
          auto grab = target_.Grab();
          if (grab && !(last && SamePixels(*grab, *last))) {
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

  std::unique_ptr<X11Display> display_;
  Target target_;
  const std::uint64_t interval_;
  std::atomic<std::uint64_t> pace_{0};
  std::mutex mutex_;
  std::condition_variable arrived_, wake_;
  bool stopping_ = false;
  std::optional<Grabbed> newest_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

void RunVideoCaptureSession(ProductArguments args, int input_fd, int output_fd) {
  auto display = X11Display::Open();
  if (!display) ThrowGateFailure("capture-support", "Windows Graphics Capture is unavailable");
  const bool is_window = args.target_kind == TargetKind::Window;
  auto identity = [&] {
    return is_window ? VerifyWindowIdentity(*display, args.source_id, args.pid, args.creation_time)
                     : VerifyMonitor(*display, args.source_id);
  };
  ThrowIfFailed(identity(), "target-identity");

  ProtocolWriter writer(output_fd);
  ProtocolRecordWriter records(writer);
  ControlReader reader(input_fd);
  int process_watch = -1;
  if (is_window) {
    process_watch = OpenProcessWatch(static_cast<std::uint32_t>(args.pid));
    if (process_watch < 0 && errno != ENOSYS)
      ThrowIfFailed(HresultFromErrno(errno), "target-process-handle");
  }
  struct WatchCloser {
    int fd;
    ~WatchCloser() {
      if (fd >= 0) ::close(fd);
    }
  } watch_closer{process_watch};
  ThrowIfFailed(identity(), "target-identity-before-capture");
  Target target(*display, args);
  ThrowIfFailed(identity(), "target-identity-after-item");
  const auto item = target.ItemSize();
  if (!item || item->first < 1 || item->second < 1)
    ThrowGateFailure("capture-size", "selected window has no capturable content");

  std::atomic<bool> fatal{false};
  auto outputs = StartCaptureOutputs(args, writer, records, [&fatal] { fatal = true; });
  auto stop = [&] {
    writer.Stop();
    outputs->Stop();
  };

  const std::uint64_t interval = 10'000'000ull / static_cast<std::uint64_t>(args.source.fps);
  const auto wait_timeout = std::chrono::milliseconds((interval + 9'999) / 10'000);
  std::uint64_t next_due = 0, last_dispatched = 0, dispatched = 0;
  bool repeat = false;
  std::pair<std::uint32_t, std::uint32_t> pool_size = *item;
  SourcePicturePtr last_input;
  PresentationSizeTracker presentation(target.PresentationSource());
  auto grab_display = X11Display::Open();
  if (!grab_display) ThrowGateFailure("capture-support", "Windows Graphics Capture is unavailable");
  std::optional<FrameSource> source;

  auto dispatch = [&](const SourcePicturePtr& input) {
    outputs->Dispatch(input, interval);
    last_dispatched = static_cast<std::uint64_t>(input->timestamp);
    ++dispatched;
    repeat = false;
  };

  try {
    source.emplace(std::move(grab_display), args, interval);
    for (;;) {
      for (const auto& command : ReadControlRecords(reader)) {
        if (command.letter == 'Q') {
          source.reset();
          stop();
          return;
        }
        const bool wants_repeat = outputs->Apply(command.letter, command.layer, command.value);
        if (wants_repeat) repeat = true;
      }
      if (fatal.load()) std::rethrow_exception(outputs->fatal_failure());
      if (is_window && ProcessEnded(process_watch, static_cast<std::uint32_t>(args.pid), args.creation_time))
        ThrowGateFailure("target-exited", "selected target process exited");
      if (target.Gone()) ThrowGateFailure("capture-closed", "selected source stopped capture");

      auto frame = source->Next(wait_timeout);
      if (!frame) {
        if (repeat && last_input) {
          auto copy = std::make_shared<SourcePicture>(*last_input);
          copy->timestamp = static_cast<std::int64_t>(last_dispatched + interval);
          last_input = copy;
          dispatch(copy);
        }
        continue;
      }
      if (target.Minimised()) continue;
      const std::uint64_t timestamp = frame->timestamp;
      if (timestamp < 1) ThrowGateFailure("capture-timestamp", "captured frame has no QPC timestamp");
      if (dispatched > 0 && timestamp <= last_dispatched) continue;
      if (TooEarly(timestamp, next_due, interval)) continue;
      const auto grab_width = frame->pixels.width, grab_height = frame->pixels.height;
      if (grab_width == 0 || grab_height == 0) continue;
      // A window being resized: frames whose size differs from the item's are dropped,
      // and the first frame of a new size only re-sizes the pool.
      const auto item_size = target.ItemSize();
      if (!item_size || *item_size != std::make_pair(grab_width, grab_height)) continue;
      if (pool_size != *item_size) {
        pool_size = *item_size;
        last_input.reset();
        continue;
      }
      // X11 screens are 8-bit SDR, so conditioning leaves the pixels as they are. The grab's
      // buffer already is this frame's own copy: nothing grabs into it again until every
      // output lets go of the frame, so the pixels are handed on without copying them
      // (a full-screen copy costs as much as the grab). Outputs read colour only; the
      // undefined fourth byte of the server's pixels is never used.
      auto picture = std::make_shared<SourcePicture>();
      picture->view = ImageView{TextureFormat::Bgra8, grab_width, grab_height, frame->pixels.stride,
                                frame->pixels.data, nullptr};
      picture->owner = std::move(frame->pixels.owner);
      frame.reset();
      picture->color_space = kColorSpaceRgbFull709;
      picture->width = grab_width;
      picture->height = grab_height;
      const bool refresh = dispatched % (2 * static_cast<std::uint64_t>(args.source.fps)) == 0;
      std::tie(picture->presentation_width, picture->presentation_height) =
          presentation.Query(grab_width, grab_height, refresh);
      picture->timestamp = static_cast<std::int64_t>(timestamp);
      next_due = NextDue(next_due, timestamp, interval);
      source->Pace(next_due);
      last_input = std::move(picture);
      dispatch(last_input);
    }
  } catch (...) {
    source.reset();
    stop();
    throw;
  }
}

}  // namespace lumo::capture
