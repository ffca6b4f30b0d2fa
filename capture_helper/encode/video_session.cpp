#include "capture_helper/encode/video_session.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capture_helper/encode/entry.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/x11_display.hpp"

namespace lumo::capture {

namespace {

// X11 delivers no frame events: the session grabs on its pacing grid and treats a grab
// whose pixels did not change as "no new frame". For a display, DAMAGE and the pointer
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
  std::optional<FrameImage> Grab() {
    if (window_) {
      const auto w = static_cast<xcb_window_t>(source_);
      if (auto img = display_.GrabWindowComposite(w)) return img;
      return display_.GrabWindowOnScreen(w);
    }
    if (!watching_) watching_ = display_.WatchScreenChanges();
    // Re-armed before the grab: whatever is drawn from now on counts as news for the next.
    if (watching_) display_.ScreenChanged();
    last_ = display_.FindMonitor(source_);
    if (!last_) return std::nullopt;
    auto img = display_.GrabRootArea(Rect{last_->x, last_->y, last_->width, last_->height});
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

constexpr auto kPollStep = std::chrono::milliseconds(4);

bool SamePixels(const FrameImage& a, const FrameImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
}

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
  std::uint64_t next_due = 0, last_dispatched = 0, dispatched = 0;
  bool repeat = false;
  std::pair<std::uint32_t, std::uint32_t> pool_size = *item;
  SourcePicturePtr last_input;
  // The last dispatched frame's pixels: SDR frames pass the conditioner unchanged, so this
  // is also the last grab, kept only to tell the next grab's news.
  std::shared_ptr<const FrameImage> last_grab;
  // The latest grab showed exactly last_grab's pixels: until the target may have changed
  // since, another grab would show them again.
  bool settled = false;
  FrameConditioner conditioner;
  const auto pixel_pool = display->pixel_pool();
  conditioner.set_pixel_pool(pixel_pool);
  PresentationSizeTracker presentation(target.PresentationSource());

  auto dispatch = [&](const SourcePicturePtr& input) {
    outputs->Dispatch(input, interval);
    last_dispatched = static_cast<std::uint64_t>(input->timestamp);
    ++dispatched;
    repeat = false;
  };

  try {
    for (;;) {
      for (const auto& command : ReadControlRecords(reader)) {
        if (command.letter == 'Q') {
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

      // Nothing can be accepted before the next due time (less the 5 % tolerance).
      if (next_due != 0) {
        const std::uint64_t earliest = next_due - interval / 20, now = MonotonicNow100ns();
        if (earliest > now) std::this_thread::sleep_for(std::chrono::nanoseconds((earliest - now) * 100));
      }
      if (target.Minimised()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(interval * 100));
        continue;
      }
      // Wait up to one frame interval for new content, looking every few milliseconds as
      // a capture that delivers frames on change would.
      std::optional<FrameImage> grab;
      const std::uint64_t wait_end = MonotonicNow100ns() + interval;
      for (;;) {
        if (!settled || !last_grab || target.MayHaveChanged()) {
          grab = target.Grab();
          settled = grab && last_grab && SamePixels(*grab, *last_grab);
          if (grab && !settled) break;
          if (grab) pixel_pool->Give(std::move(grab->pixels));
          grab.reset();
        }
        if (MonotonicNow100ns() >= wait_end) break;
        std::this_thread::sleep_for(kPollStep);
      }
      if (!grab) {
        if (repeat && last_input) {
          auto copy = std::make_shared<SourcePicture>(*last_input);
          copy->timestamp = static_cast<std::int64_t>(last_dispatched + interval);
          last_input = copy;
          dispatch(copy);
        }
        continue;
      }
      const std::uint64_t timestamp = MonotonicNow100ns();
      if (timestamp < 1) ThrowGateFailure("capture-timestamp", "captured frame has no QPC timestamp");
      if (dispatched > 0 && timestamp <= last_dispatched) continue;
      if (next_due != 0 && timestamp < next_due && next_due - timestamp > interval / 20) continue;
      const auto item_size = target.ItemSize();
      if (!item_size || grab->width == 0 || grab->height == 0) continue;
      // A window being resized: frames whose size differs from the item's are dropped,
      // and the first frame of a new size only re-sizes the pool.
      if (*item_size != std::make_pair(grab->width, grab->height)) continue;
      if (pool_size != *item_size) {
        pool_size = *item_size;
        last_input.reset();
        last_grab.reset();
        continue;
      }
      CaptureInput input;
      const std::uint32_t grab_width = grab->width, grab_height = grab->height;
      input.image = conditioner.Condition(std::move(*grab), DisplayColorInfo{});
      grab.reset();
      input.width = std::min(grab_width, input.image->width);
      input.height = std::min(grab_height, input.image->height);
      const bool refresh = dispatched % (2 * static_cast<std::uint64_t>(args.source.fps)) == 0;
      std::tie(input.presentation_width, input.presentation_height) =
          presentation.Query(input.width, input.height, refresh);
      input.timestamp = static_cast<std::int64_t>(timestamp);
      next_due = next_due == 0 ? timestamp + interval
                               : next_due + ((timestamp > next_due ? timestamp - next_due : 0) / interval + 1) * interval;
      last_grab = input.image;
      settled = true;
      last_input = PictureFromCaptureInput(input);
      dispatch(last_input);
    }
  } catch (...) {
    stop();
    throw;
  }
}

}  // namespace lumo::capture
