#include "capture_helper/video_capture.hpp"

#include "capture_helper/encode/entry.hpp"
#include "capture_helper/encode/video_session.hpp"

namespace lumo::capture {

bool VideoCaptureAvailable() { return true; }

void RunVideoCapture(ProductArguments args) { RunVideoCaptureSession(std::move(args)); }

void RunEncodedVideo(ProductArguments args) { RunEncodedVideoMode(std::move(args)); }

}  // namespace lumo::capture
