#include "app/headless.hpp"

#include "liveapi/commands.hpp"
#include "matches/commands.hpp"
#include "recorder/commands.hpp"
#include "replay/commands.hpp"
#include "share/commands.hpp"
#include "streams/commands.hpp"

namespace varo::app {

namespace {
struct Placeholder {};
}  // namespace

void register_placeholder_states(commands::StateRegistry& states) {
  share::register_states(states);
  recorder::register_states(states);
  replay::register_states(states);
  liveapi::register_states(states);
  streams::register_states(states);
  matches::register_states(states);
  for (const char* name : {"LiveApiState", "MatchCaptureState", "RecorderState", "ReplayState", "PreviewStreamState",
                           "SharePlayerState", "ResolveCache", "PlaylistPrefetch", "PreviewGate"}) {
    if (!states.find(name)) states.manage(name, std::make_shared<Placeholder>());
  }
}

}  // namespace varo::app
