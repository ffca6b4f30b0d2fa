#pragma once
// Share component downloads (the encoder and tunnel programs).

namespace varo::share {

// Signals every running component download to stop; safe to call when none runs.
void share_cancel_component_download();

}  // namespace varo::share
