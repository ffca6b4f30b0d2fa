#pragma once
// The "--capture-video" session on X11: captures one window or display, paces the frames on
// the grid of the first one, applies the parent's control commands between frames and hands
// each accepted frame to the outputs.

#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

// Returns after "Q" (or the end of standard input), or with the failure to report.
Outcome<> RunVideoCaptureSession(ProductArguments args, int input_fd = 0, int output_fd = 1);

}  // namespace lumo::capture
