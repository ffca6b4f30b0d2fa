#pragma once
// The video modes: "--capture-video" (capture, condition, encode per output) and
// "--encoded-video" (re-encode pictures arriving on standard input).

#include "capture_helper/arguments.hpp"

namespace lumo::capture {

// Whether this build can run "--capture-video" (the probe reports it).
bool VideoCaptureAvailable();

// Both return normally after "Q" and throw GateFailure (or another exception) otherwise.
void RunVideoCapture(ProductArguments args);
void RunEncodedVideo(ProductArguments args);

}  // namespace lumo::capture
