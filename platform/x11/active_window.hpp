#pragma once
// The window in front as the window manager names it (_NET_ACTIVE_WINDOW), followed on a connection
// of its own: the root window's property changes arrive as events, so asking again costs no server
// round trip while nothing changed. For one thread at a time, like its connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

class ActiveWindowTracker {
 public:
  // `display` empty means $DISPLAY.
  static Result<std::unique_ptr<ActiveWindowTracker>> open(const std::string& display = {});
  ~ActiveWindowTracker();
  ActiveWindowTracker(const ActiveWindowTracker&) = delete;
  ActiveWindowTracker& operator=(const ActiveWindowTracker&) = delete;

  // Takes in what changed since the last call, then answers the window in front: none without a
  // window manager that says (no _NET_SUPPORTING_WM_CHECK) or while it names no window.
  std::optional<std::uint32_t> active();
  // Round trips made to read the property since the tracker was opened (one per change seen).
  std::uint64_t reads() const { return reads_; }
  Connection& connection() { return *conn_; }

 private:
  ActiveWindowTracker() = default;
  void refresh();
  std::shared_ptr<Connection> conn_;
  std::optional<std::uint32_t> cached_;
  bool stale_ = true;
  std::uint64_t reads_ = 0;
};

}  // namespace varo::platform::x11
