#pragma once
// Test builds only: a private socket through which end-to-end tests press tray items, call
// commands as a window's page would, read emitted events and run script in a window.
#ifdef VARO_TEST_BUILD
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/bridge.hpp"
#include "core/events.hpp"

namespace varo::app::test_hook {

struct Context {
  ShellApp* app = nullptr;
  Bridge* bridge = nullptr;
  std::shared_ptr<events::RecordingSink> recorder;
  // Runs script in a window's page; the answer is the JSON text of its (awaited) value or an error.
  std::function<void(const std::string& label, const std::string& js, std::function<void(Result<std::string>)>)> eval;
  // Gives every frame of a window's later documents script of its own (as a frame's page would run).
  std::function<Status(const std::string& label, const std::string& js)> frame_script;
};

// Starts the hook when VARO_TEST_HOOK_SOCKET and VARO_TEST_HOOK_TOKEN are set; otherwise nothing.
void start(Context ctx);

}  // namespace varo::app::test_hook
#endif
