#pragma once
// The in-app player: a second web-view window "share-player" that shows a share's viewer page from
// a viewer server of this or another machine. It carries no command bridge; the application side
// only checks the link, probes the server, creates or re-points the window, arranges it, keeps a
// failed page retrying and tells the web UI when the window has gone.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace varo::share::player_window {

inline constexpr std::string_view kPlayerLabel = "share-player";
inline constexpr std::string_view kStateName = "SharePlayerState";
inline constexpr std::string_view kClosedEvent = "share-player-closed";
inline constexpr std::chrono::seconds kRetryInterval{8};

struct SharePlayerState {
  // True while the player shows the web view's error page and the reload task keeps reloading.
  std::atomic<bool> retry_active{false};
};

void register_states(::varo::commands::StateRegistry& states);

// The commands' bodies.
runtime::Task<Result<nlohmann::ordered_json>> open(::varo::commands::AppHandle& app, std::string url);
Result<nlohmann::ordered_json> close(::varo::commands::AppHandle& app);
Result<nlohmann::ordered_json> reload(::varo::commands::AppHandle& app);
Result<nlohmann::ordered_json> set_fullscreen(::varo::commands::AppHandle& app, bool enabled);
Result<nlohmann::ordered_json> set_topmost(::varo::commands::AppHandle& app, bool enabled);

// On the event-loop thread: re-points the existing window or creates it.
Status open_player_window(shell::Shell& shell, std::shared_ptr<SharePlayerState> state, const std::string& url);
void on_player_page_load(SharePlayerState& state, const std::string& url, shell::PageLoad event);
runtime::Task<void> reload_watchdog(::varo::commands::AppHandle* app, std::shared_ptr<SharePlayerState> state);
// Window events: true for every event of the player window (the caller then does nothing more).
bool on_player_window_closed(::varo::commands::AppHandle& app, const std::string& label, shell::WindowEventKind kind);

// The link as it may be written to the log: the access code masked.
std::string loggable_url(std::string_view url);

void register_commands(::varo::commands::CommandRegistry& registry);

}  // namespace varo::share::player_window
