#pragma once
// The buffer as the commands, the process watch and the autostart drive it: the one start routine
// with its checks, the stop with its bounded wait, the save, the autostart thread, and the
// effective replay folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/recording_settings.hpp"
#include "replay/state.hpp"

namespace varo::replay {

namespace commands {

// The buffer's state as registered (a fresh one when the registry has none yet).
std::shared_ptr<ReplayState> state_of(varo::commands::AppHandle& app);

// The start checks, then the session. A running buffer (or a start under way) gives its status.
runtime::Task<Result<ReplayStatus>> start(std::shared_ptr<ReplayState> state,
                                          std::optional<media::RecorderSource> override_source);
// Takes the session out of its slot and asks it to stop, waiting up to 15 s for its answer.
void stop_session(ReplayState& state);
// The save command: the saved path (with its warnings) or the error text.
Result<std::string> save_now(ReplayState& state);

// The running session's output folder, else the configured one, else the default; and whether it
// came from the running session.
std::pair<std::filesystem::path, bool> resolved_dir(ReplayState& state);
// (last-write time, path) of the saved replays in a folder, newest first, at most 10.
std::vector<std::string> list_recent(const std::filesystem::path& folder);
// The free-space refusal of a start, or none.
std::optional<std::string> free_space_refusal(std::uint32_t seconds, std::uint32_t bitrate_mbps,
                                              std::optional<std::uint64_t> free_bytes);

// Body of "replay-autostart": one start 2 s after launch; a failure is logged.
void autostart(varo::commands::AppHandle& app);

struct StartupSettings {
  bool auto_start = false;
  std::optional<std::string> source;  // the source's kind, when one is chosen
};
StartupSettings load_startup_settings();

#ifdef VARO_TEST_BUILD
namespace testing {
void set_waits(std::chrono::nanoseconds stop_ack, std::chrono::nanoseconds save_reply);
}
#endif

}  // namespace commands

}  // namespace varo::replay
