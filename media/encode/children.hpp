#pragma once
// The registry of long-running children (capture helper, encoder, tunnel): every such child is
// written to "capture-children.txt" while it runs, so that a crashed session's leftovers can be
// ended at the next start. Also the two process operations the registry and its users end children
// with: "does this pid still run that program" and "end this process tree".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_file.hpp"

namespace varo::media::encode::children {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kRegistryFile;

// Image names of the children that may be registered (the executables' real names on this system).
inline constexpr std::string_view kHelperImage = "lumo-capture";
inline constexpr std::string_view kFfmpegImage = "ffmpeg";
inline constexpr std::string_view kTunnelImage = "cloudflared";

// One registry line. The start time (clock ticks since boot) is written as a third token so that a
// process id that the system has handed to another process since is never taken for the child.
struct Entry {
  std::uint32_t pid = 0;
  std::string name;  // as written in the file
  std::optional<std::uint64_t> start_ticks;
};

// <product local folder>/share/capture-children.txt; none when no local app-data folder is known.
std::optional<std::filesystem::path> registry_path();

void remember_child(std::uint32_t pid, std::string_view name);
void forget_child(std::uint32_t pid);

// True when a process with that id exists and its image name equals `name` (ASCII case ignored).
bool is_running_as(std::uint32_t pid, std::string_view name);
// Ends the process and all its descendants by force; bounded; no result.
void kill_process_tree(std::uint32_t pid);

// Start-up cleanup, the body of the thread "reap-stale".
void reap_stale_children();

// The names the application core calls these by.
inline void reap_stale() { reap_stale_children(); }
inline bool pid_runs_image(std::uint32_t pid, std::string_view name) { return is_running_as(pid, name); }

// Registry text → entries (invalid lines dropped), and entries → registry text.
std::vector<Entry> parse_entries(std::string_view text);
std::string format_entries(const std::vector<Entry>& entries);
bool is_known_image(std::string_view name);

}  // namespace varo::media::encode::children
