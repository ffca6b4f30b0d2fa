#pragma once
// The quit entry points of the share session and of the tunnel it leaves behind that the
// application core calls; they live on the feature's top floor, above both.
#include <string>

namespace varo::share {
// Takes a running share session out of its slot and stops it at once (tasks aborted, tunnel child
// and tracked capture helpers ended). False when no session was running.
bool stop_active_session_now();
// Ends the resident tunnel kept alive after the previous session. False when there was none.
bool end_parked_tunnel();
}  // namespace varo::share
