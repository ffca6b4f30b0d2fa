#include "media/capture/frame_source.hpp"

#include <atomic>

#include "platform/x11/connection.hpp"
#include "platform/x11/windows.hpp"

namespace varo::media::capture {

namespace {

namespace sc = self_capture;

// Polls still to be reported as lost, shared by all OwnBackend objects; zero unless a test build
// sets it.
std::atomic<int> g_inject_lost{0};

// The own capture of a display (shared-memory grabs of a monitor) or of a window (Composite).
class OwnBackend final : public Backend {
 public:
  explicit OwnBackend(sc::CaptureBackend b, std::uint32_t window) : b_(std::move(b)), window_(window) {}
  ~OwnBackend() override { sc::drop_capture(std::move(b_)); }

  Result<Step> poll(bool cpu_output) override {
    // The load keeps ordinary polls from driving the counter below zero; the old value from
    // fetch_sub decides when two threads race for the last one. Set to 2, two polls report
    // AccessLost without touching the capture and the third asks it for a frame.
    if (g_inject_lost.load() > 0 && g_inject_lost.fetch_sub(1) > 0) return Step::AccessLost;
    auto r = b_.desktop ? media::capture::desktop_capture::next_frame(*b_.desktop, cpu_output)
                        : media::capture::window_capture::next_frame(*b_.window, cpu_output);
    if (!r) return fail(r.error());
    switch (*r) {
      case media::capture::desktop_capture::FrameStep::NewFrame: return Step::NewFrame;
      case media::capture::desktop_capture::FrameStep::AccessLost: return Step::AccessLost;
      default: return Step::NoNewFrame;
    }
  }
  Status rebuild() override {
    return b_.desktop ? media::capture::desktop_capture::rebuild(*b_.desktop)
                      : media::capture::window_capture::rebuild(*b_.window);
  }
  std::span<const std::uint8_t> frame() const override { return b_.frame_bytes(); }
  std::uint32_t width() const override { return b_.frame_width(); }
  std::uint32_t height() const override { return b_.frame_height(); }
  bool source_minimised() override {
    // Window 0 stands for a display source, which is never minimised.
    if (window_ == 0 || b_.variant != sc::CaptureBackend::Variant::Window || !b_.window) return false;
    return platform::x11::window_minimised(*b_.window->conn, window_);
  }

 private:
  sc::CaptureBackend b_;
  std::uint32_t window_ = 0;
};

// A window that is minimised has no picture to open: it stands for itself until the first tick,
// which reports it as minimised.
class MinimisedWindow final : public Backend {
 public:
  MinimisedWindow(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  Result<Step> poll(bool) override { return Step::NoNewFrame; }
  Status rebuild() override { return {}; }
  std::span<const std::uint8_t> frame() const override { return {}; }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool source_minimised() override { return true; }

 private:
  std::uint32_t w_, h_;
};

// Uses a connection of its own, as a failed open returns none to ask over. Without a connection
// the answer is no, so open_backend reports the original error.
bool is_minimised(std::uint32_t window) {
  auto conn = platform::x11::Connection::open();
  return conn && platform::x11::window_minimised(**conn, window);
}

}  // namespace

Result<std::unique_ptr<Backend>> open_backend(const sc::OwnCaptureSource& source, std::uint32_t fps,
                                              std::uint32_t width, std::uint32_t height) {
  std::uint32_t window = 0;
  if (auto* w = std::get_if<sc::OwnWindowSource>(&source.value)) window = w->handle;
  auto b = sc::open_capture(source, fps, width, height);
  if (!b) {
    if (window != 0 && is_minimised(window)) return std::unique_ptr<Backend>(new MinimisedWindow(width, height));
    return fail(b.error());
  }
  return std::unique_ptr<Backend>(new OwnBackend(std::move(*b), window));
}

#ifdef VARO_TEST_BUILD
void testing::inject_access_lost(int count) { g_inject_lost.store(count); }
#endif

}  // namespace varo::media::capture
