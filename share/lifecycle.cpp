#include "share/lifecycle.hpp"

#include "share/link/resident.hpp"
#include "share/session/session_commands.hpp"

namespace varo::share {

bool stop_active_session_now() { return commands::stop_active_session_now(); }

// The quit path's name for it.
bool end_parked_tunnel() { return commands::end_resident_tunnel(); }

}  // namespace varo::share
