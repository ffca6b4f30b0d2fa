#pragma once
// The game launcher: finds Steam, the EA app and the game, names the one per-account file that holds
// the game's launch options, plans reviewed changes to it, writes them behind a snapshot with
// automatic rollback, and starts the game or the Steam client. Nothing is kept in memory between
// operations: every operation loads "state.json" and the snapshots again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "launcher/option_text.hpp"

namespace varo::launcher {

// A snapshot's manifest, for the one reader (core/state_file.hpp).
extern const state_file::Kind kSnapshotKind;

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::string_view kSteamAppId = "1172470";
inline constexpr std::string_view kEaOfferId = "194908";
inline constexpr std::string_view kEaOptionKey = "user.gamecommandline.origin.ofr.50.0002694";
inline constexpr std::string_view kSteamKey = "SOFTWARE\\WOW6432Node\\Valve\\Steam";
inline constexpr std::string_view kEaAppKey = "SOFTWARE\\Electronic Arts\\EA Desktop";
inline constexpr std::string_view kEaGameKey = "SOFTWARE\\WOW6432Node\\Electronic Arts\\EA Games\\Varo Legends";
// The Steam client's processes by the image names this build sees (a native Linux client).
inline constexpr std::string_view kSteamImage = "steam";
inline constexpr std::string_view kSteamHelperImage = "steamwebhelper";

// ---- detection ----
struct PlatformDetection {
  bool steam_installed = false;
  std::optional<std::string> steam_path;
  bool ea_installed = false;
  std::optional<std::string> ea_path;
  bool varo_in_steam = false;
  bool varo_in_ea = false;
  std::optional<std::string> varo_ea_path;
};
ojson to_json(const PlatformDetection& d);

// The process-wide lock around every load-change-save of "state.json".
std::mutex& state_lock();
// One lock per platform around an apply's write stage and a restore of that platform.
std::mutex& platform_lock(std::string_view platform);

std::optional<std::string> reg_query_string(std::string_view key, std::string_view name);
// The Steam folder: the registry's InstallPath, else the real path of ~/.steam/root, else
// ~/.local/share/Steam when it exists.
std::optional<std::string> steam_install_path();
bool game_exe_present(const fs::path& folder);
PlatformDetection detect();
Result<std::string> set_ea_game_path(std::string_view game_path);
bool steam_running();
bool game_process_running();

// ---- state ----
struct PlatformLaunchState {
  std::string target_path;
  std::string last_applied_options;
  std::vector<std::string> managed_option_lines;
  std::string managed_cfg_path;
  std::optional<std::string> managed_cfg_hash;
  std::optional<std::string> game_path;
  std::optional<std::string> last_snapshot_id;
  std::uint64_t last_applied_at = 0;
};
struct LaunchState {
  int version = 2;
  std::map<std::string, PlatformLaunchState> platforms;
};
Status write_atomic(const fs::path& target, std::string_view bytes);
Result<LaunchState> parse_state(std::string_view text);
std::string render_state(const LaunchState& s);
Result<LaunchState> load_state();
Status save_state(const LaunchState& s);
const PlatformLaunchState* platform_state_entry(const LaunchState& s, std::string_view platform);

// ---- targets ----
std::string steam_account_id(std::string_view steamid64);
Result<std::string> ea_read_option(std::string_view text);
std::optional<std::pair<std::string, std::string>> ini_key_value(std::string_view line);
bool path_within(const fs::path& path, const fs::path& folder);
Result<std::string> snapshot_config_label(std::string_view platform);
Result<std::string> snapshot_cfg_label(std::string_view platform);
Result<fs::path> resolve_target(std::string_view platform, const PlatformDetection& d, const LaunchState& s);

// ---- options ----
Result<std::string> steam_launch_options(std::string_view vdf_text);
Result<std::string> read_current_options(std::string_view platform, std::string_view target_text);
Status verify_steam_options(const fs::path& target, std::string_view expected);
bool wait_steam_gone();
Result<std::string> managed_cfg_file_name(std::string_view platform);
Result<fs::path> managed_cfg_path(std::string_view platform);
Result<fs::path> legacy_cfg_path();
Result<fs::path> autoexec_cfg_path();
bool path_exists(const fs::path& p);

// ---- snapshots ----
struct SnapshotFile {
  std::string label;
  std::string original_path;
  bool existed = false;
  std::optional<std::string> snapshot_file;
};
struct SnapshotManifest {
  int version = 0;
  std::string id;
  std::uint64_t created_at = 0;
  std::string platform;
  std::vector<SnapshotFile> files;
};
struct SnapshotSummary {
  std::string id;
  std::uint64_t created_at = 0;
  std::string platform;
  std::uint64_t file_count = 0;
};
struct CreatedSnapshot {
  SnapshotManifest manifest;
  fs::path folder;
};
Result<CreatedSnapshot> create_snapshot(std::string_view platform,
                                        const std::vector<std::pair<std::string, fs::path>>& files);
Result<SnapshotManifest> load_snapshot(std::string_view bytes);
std::string render_manifest(const SnapshotManifest& m);
Result<std::vector<SnapshotSummary>> list_snapshots(std::string_view platform);

struct LaunchChange {
  std::string target, action, path, detail;
};
ojson to_json(const LaunchChange& c);
Result<fs::path> trusted_path_for_label(std::string_view platform, std::string_view label, const LaunchState& s);
bool same_path_text(std::string_view a, std::string_view b);
bool valid_copy_name(std::string_view name);
bool valid_snapshot_id(std::string_view id);
Result<std::vector<LaunchChange>> restore_files(const SnapshotManifest& m, const fs::path& folder,
                                                const LaunchState& s);
Result<ojson> restore_launch_snapshot(std::string_view snapshot_id);

// ---- plan, review, apply ----
struct LaunchRisk {
  std::string code, severity, title, detail;
};
struct LaunchPlan {
  std::string platform, target_path, current_options, desired_options, review_fingerprint;
  std::string managed_cfg_path, managed_cfg_status;
  std::vector<LaunchRisk> risks;
  std::vector<LaunchChange> changes;
  std::optional<std::string> blocking_reason, last_snapshot_id;
  std::uint64_t snapshot_count = 0;
  bool game_running = false, can_apply = true, requires_confirmation = false, legacy_autoexec_detected = false;
  fs::path target;
  std::string target_text, new_target_text;
  std::vector<std::string> managed_option_lines;
  fs::path managed_cfg;
  std::optional<std::string> managed_cfg_text;
  LaunchState state;
  bool options_changed = false, delete_managed_cfg = false;
};
std::string review_fingerprint(std::string_view platform, std::string_view target_path, std::string_view target_text,
                               const std::optional<std::string>& managed_cfg_text, std::string_view desired);
Result<std::string> render_platform_config(std::string_view platform, std::string_view target_text,
                                           std::string_view desired);
Result<LaunchPlan> build_launch_plan(std::string_view platform, const std::vector<std::string>& arg_lines);
ojson review_json(const LaunchPlan& p);
Status check_review_baseline(const LaunchPlan& p);
Status apply_job(std::string_view platform, const LaunchPlan& p, std::string_view snapshot_id);

struct ApplyRequest {
  std::string platform;
  std::vector<std::string> arg_lines;
  bool confirm = false;
  std::string fingerprint;
};
// The whole apply, blocking (the command runs it on the blocking pool).
Result<ojson> apply_plan(const ApplyRequest& r);
Result<ojson> live_state(std::string_view platform);

// ---- launching, Steam control ----
struct LaunchOutcome {
  ojson result;                      // the LaunchResult
  std::vector<std::string> dropped;  // option lines left out because they failed the whitelist
};
// `options`: one launch argument per line.
Result<LaunchOutcome> launch(std::string_view platform, std::optional<std::string> options);
Result<std::string> quit_steam_staged();
Result<std::string> start_steam_client();

// Test seam: the length of the one-second pause between process checks.
void set_pause_ms_for_tests(int ms);
void sleep_pause(int count = 1);

}  // namespace varo::launcher
