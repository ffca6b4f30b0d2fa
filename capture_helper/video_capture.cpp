#include "capture_helper/video_capture.hpp"

#include "capture_helper/gate_failure.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/x11_display.hpp"

namespace lumo::capture {

// The encoder stack is not part of this build yet: the session checks its target as the
// first start-up step and then reports that capture is unavailable, so the parent falls
// back as it does on a system without window capture.
bool VideoCaptureAvailable() { return false; }

void RunVideoCapture(ProductArguments args) {
  auto display = X11Display::Open();
  if (!display) ThrowGateFailure("capture-support", "Windows Graphics Capture is unavailable");
  const HRESULT identity = args.target_kind == TargetKind::Window
                               ? VerifyWindowIdentity(*display, args.source_id, args.pid, args.creation_time)
                               : VerifyMonitor(*display, args.source_id);
  ThrowIfFailed(identity, "target-identity");
  ThrowGateFailure("capture-support", "Windows Graphics Capture is unavailable");
}

void RunEncodedVideo(ProductArguments) {
  ThrowGateFailure("encoded-outputs", "all derived outputs are unavailable");
}

}  // namespace lumo::capture
