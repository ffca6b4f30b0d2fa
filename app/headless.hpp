#pragma once
// The application as handlers see it when no window shell runs (varo-invoke, tests).
#include "core/command_registry.hpp"

namespace varo::app {

// Registers an empty placeholder for every managed state a command may ask for, so commands of
// features that are not built yet answer their "not built" text instead of a missing-state error.
// A feature that manages its real state under the same name replaces the placeholder.
void register_placeholder_states(commands::StateRegistry& states);

class HeadlessApp : public commands::AppHandle {
 public:
  HeadlessApp() { register_placeholder_states(states_); }
  // The states' threads use this app: they end while it is whole.
  ~HeadlessApp() override { states_.close(); }
  commands::StateRegistry& states() override { return states_; }

 private:
  commands::StateRegistry states_;
};

}  // namespace varo::app
