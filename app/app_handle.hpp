#pragma once
// The running application as command handlers and hooks see it: managed states and the shell.
#include <string>

#include "app/headless.hpp"
#include "core/command_registry.hpp"
#include "platform/shell.hpp"

namespace varo::app {

class ShellApp : public commands::AppHandle {
 public:
  ShellApp(shell::Shell& shell, std::string version) : shell_(shell), version_(std::move(version)) {
    register_placeholder_states(states_);
  }
  // The states' threads use this app (and its shell): they end while both are whole.
  ~ShellApp() override { states_.close(); }
  commands::StateRegistry& states() override { return states_; }
  shell::Shell* shell() override { return &shell_; }
  void send_channel(std::string_view window_label, std::uint64_t channel_id, const commands::json& message) override {
    shell_.send_channel(window_label, channel_id, message);
  }
  shell::Shell& window_shell() { return shell_; }
  const std::string& version() const { return version_; }

 private:
  shell::Shell& shell_;
  std::string version_;
  commands::StateRegistry states_;
};

inline constexpr const char* kMain = "main";

}  // namespace varo::app
