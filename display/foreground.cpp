#include "display/foreground.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "platform/nvdrv/x_session.hpp"
#include "platform/unicode.hpp"
#include "platform/x11/active_window.hpp"
#include "platform/x11/windows.hpp"

namespace varo::color_filter {

namespace {

namespace x11 = platform::x11;

// One tracker for every caller (the watcher and the capture command): it answers from the
// events it has taken in, so a poll costs no round trip while nothing changes.
std::mutex g_tracker_mu;
std::unique_ptr<x11::ActiveWindowTracker> g_tracker;

x11::ActiveWindowTracker* tracker() {
  if (!g_tracker || g_tracker->connection().broken()) {
    g_tracker.reset();
    auto t = x11::ActiveWindowTracker::open();
    if (!t) return nullptr;
    g_tracker = std::move(*t);
  }
  return g_tracker.get();
}

}  // namespace

std::optional<std::string> foreground_process_name() {
  std::lock_guard lk(g_tracker_mu);
  auto* t = tracker();
  if (!t) return std::nullopt;
  const auto window = t->active();
  if (!window || *window == 0) return std::nullopt;
  const auto pid = x11::window_owner_pid(t->connection(), *window);
  if (!pid || *pid == 0) return std::nullopt;
  auto name = procfs::windows_image_name(*pid);
  if (!name) return std::nullopt;
  std::string lowered = unicode::lower(*name);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

std::uint64_t watcher_x_requests() {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(g_tracker_mu);
    if (auto* t = tracker()) n += t->connection().requests_sent();
  }
  auto session = platform::nvdrv::on_x_session<std::uint64_t>(
      [](x11::Connection& c) -> Result<std::uint64_t> { return c.requests_sent(); });
  return n + (session ? *session : 0);
}

Result<std::vector<std::string>> list_window_processes() {
  std::unordered_set<std::uint32_t> owners;
  {
    auto c = x11::Connection::open();
    if (c) {
      auto& conn = **c;
      if (auto windows = x11::client_windows_top_first(conn))
        for (auto w : *windows) {
          if (!x11::window_shown(conn, w) || x11::window_title(conn, w).empty()) continue;
          if (auto pid = x11::window_owner_pid(conn, w); pid && *pid != 0) owners.insert(*pid);
        }
    }
  }
  const auto pids = procfs::all_pids();
  if (pids.empty()) return fail("枚举系统进程失败");
  std::set<std::string> names;
  for (int pid : pids) {
    if (pid <= 0 || owners.empty() || !owners.contains(static_cast<std::uint32_t>(pid))) continue;
    auto name = procfs::windows_image_name(static_cast<std::uint64_t>(pid));
    if (!name) continue;
    std::string n = text::ascii_lower(*name);
    if (n.size() < 4 || !n.ends_with(".exe")) continue;
    if (n == "msedgewebview2.exe" || n == "varo-vodorez.exe") continue;
    names.insert(std::move(n));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

unsigned capture_delay_ms(std::optional<std::uint64_t> requested) {
  if (!requested) return 5000;
  if (*requested < 500) return 500;
  if (*requested > 15000) return 15000;
  return static_cast<unsigned>(*requested);
}

}  // namespace varo::color_filter
