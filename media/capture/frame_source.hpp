#pragma once
// A display or window capture as a frame source: polled without waiting for the newest NV12
// picture, rebuilt when the system invalidated it, and standing in for a minimised window until it
// shows again. Recordings and the replay buffer drive it at their own frame rate.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "media/capture/self_capture_session.hpp"

namespace varo::media::capture {

enum class Step { NoNewFrame, NewFrame, AccessLost };

// One opened capture as the thread drives it.
class Backend {
 public:
  virtual ~Backend() = default;
  // One step without waiting.
  virtual Result<Step> poll(bool cpu_output) = 0;
  // Re-creates an invalidated capture.
  virtual Status rebuild() = 0;
  // The NV12 picture of the last new frame (empty when there is none) and its size.
  virtual std::span<const std::uint8_t> frame() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // A window source that is minimised (it produces no pictures then).
  virtual bool source_minimised() = 0;
};

// The display and window captures of this system.
Result<std::unique_ptr<Backend>> open_backend(const media::capture::self_capture::OwnCaptureSource& source,
                                              std::uint32_t fps, std::uint32_t width, std::uint32_t height);

#ifdef VARO_TEST_BUILD
namespace testing {
// The next `count` polls of a real backend report the capture as invalidated.
void inject_access_lost(int count);
}  // namespace testing
#endif

}  // namespace varo::media::capture
