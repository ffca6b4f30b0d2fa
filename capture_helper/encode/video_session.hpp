#pragma once
// The "--capture-video" session on X11: captures one window or display, paces the frames
// on the grid of the first one, applies the parent's control commands between frames and
// hands each accepted frame to the outputs. Built only together with the helper's X11
// capture and record protocol.

#include "capture_helper/arguments.hpp"

namespace lumo::capture {

// Returns normally after "Q" (or the end of standard input); throws for the failure report.
void RunVideoCaptureSession(ProductArguments args, int input_fd = 0, int output_fd = 1);

}  // namespace lumo::capture
