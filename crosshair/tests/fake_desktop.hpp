/*
 * Stands in for the real desktop with answers held in public fields, which a test fills in and
 * changes between steps. The overrides that use the maps, the monitor or the front window take one
 * mutex, so threads of the code under test can ask at the same time.
 */
#pragma once
// A desktop the crosshair tests set up by hand.
#include <map>
#include <mutex>
#include <string>

#include "crosshair/desktop.hpp"

namespace varo::crosshair::testing {

// A desktop the test sets up: one monitor, windows with owners and looks, processes by name.
class FakeDesktop : public Desktop {
 public:
  // Public so a test can hold it while it changes fields that another thread may be reading.
  std::mutex mu;
  // Gives three outcomes: a monitor, an empty optional for none found, and an error for a failed
  // query.
  Result<std::optional<DesktopMonitor>> monitor =
      std::optional<DesktopMonitor>(DesktopMonitor{"screen", 0, 0, 1920, 1080});
  std::optional<std::uint32_t> front;
  // Defaults describe an ordinary window, so a test can write {10} and set just the owner.
  struct Win {
    std::uint32_t pid = 0;
    WindowFacts facts{true, true};
    std::string title = "window";
  };
  std::map<std::uint32_t, Win> windows;
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, std::uint32_t> styles;
  bool comp = true;

  Result<std::optional<DesktopMonitor>> primary_monitor() override {
    std::lock_guard lk(mu);
    return monitor;
  }
  std::optional<std::uint32_t> foreground_window() override {
    std::lock_guard lk(mu);
    return front;
  }
  std::optional<std::uint32_t> window_pid(std::uint32_t w) override {
    std::lock_guard lk(mu);
    auto it = windows.find(w);
    if (it == windows.end()) return std::nullopt;
    return it->second.pid;
  }
  WindowFacts window_facts(std::uint32_t w) override {
    std::lock_guard lk(mu);
    auto it = windows.find(w);
    return it == windows.end() ? WindowFacts{} : it->second.facts;
  }
  std::vector<std::uint32_t> top_level_windows() override {
    std::lock_guard lk(mu);
    std::vector<std::uint32_t> out;
    // Comes out in ascending id order, with no notion of stacking.
    for (auto& [w, _] : windows) out.push_back(w);
    return out;
  }
  std::optional<std::string> image_name(std::uint32_t pid) override {
    std::lock_guard lk(mu);
    auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::string window_title(std::uint32_t w) override {
    std::lock_guard lk(mu);
    auto it = windows.find(w);
    return it == windows.end() ? std::string() : it->second.title;
  }
  std::vector<std::uint32_t> windows_titled(const std::string&) override { return {}; }
  std::optional<std::uint32_t> overlay_style(std::uint32_t w) override {
    std::lock_guard lk(mu);
    // An unknown window gets an entry of 0 and is never reported as absent.
    return styles[w];
  }
  bool add_overlay_style(std::uint32_t w, std::uint32_t wanted) override {
    std::lock_guard lk(mu);
    // Or-ing keeps bits that were set earlier.
    styles[w] |= wanted;
    return true;
  }
  bool composited() override { return comp; }
};

}  // namespace varo::crosshair::testing
