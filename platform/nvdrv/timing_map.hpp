#pragma once
// The driver's timing record and the display server's mode timing, one into the other.
#include "platform/nvdrv/driver.hpp"
#include "platform/x11/cvt.hpp"

namespace varo::platform::nvdrv {

Timing to_driver_timing(const x11::ModeTiming& t);
x11::ModeTiming to_mode_timing(const Timing& t);

}  // namespace varo::platform::nvdrv
