#pragma once
// Who holds the media devices now: which display a screen share captures, and whether a recording
// runs. The feature that holds one registers how to tell; the others ask here, never reading each
// other's state. Every question asks the holder afresh, so the answer is as current as the holder's
// own lock makes it.
#include <cstdint>
#include <functional>
#include <variant>

namespace varo::media::claims {

// What screen sharing holds: nothing whole, a window, or display i.
struct NoSharedDisplay {};
struct SharedWindow {};
struct SharedDisplay {
  std::uint32_t index = 0;
};
using DisplayClaim = std::variant<NoSharedDisplay, SharedWindow, SharedDisplay>;

// Screen sharing's answer (none registered: nothing is shared).
void register_share_claim(std::function<DisplayClaim()> holder);
DisplayClaim shared_display();

// The recorder's answer to "is a recording under way" (none registered: no).
void register_recording_claim(std::function<bool()> holder);
bool recording_running();

}  // namespace varo::media::claims
