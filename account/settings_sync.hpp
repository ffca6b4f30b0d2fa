#pragma once
// Settings sync: one snapshot of the user's settings files and chosen preferences, kept with the
// signed-in account on the maker's server. The push uploads this machine's snapshot (a conflict
// is reported, never resolved here); the pull reads the stored one and can restore it here. Keys
// that only make sense on one machine never travel and are never overwritten by a pull. Every
// step checks that the session still belongs to the account the UI acts for.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::settings_sync {

inline constexpr std::uint32_t SNAPSHOT_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_SYNC_BYTES = 131072;
inline constexpr std::string_view kAccountChanged = "账号已切换，本次设置同步已取消。";

struct SyncedFile {
  std::string_view name;
  std::vector<std::string_view> machine_keys;
};
struct SyncedSwitch {
  std::string_view file;
  std::string_view key;
  // The snapshot entry that carries when the switch was set (the state file keeps it as
  // "changedAtMs"); empty: the file keeps no such time, and a pull writes the switch as it comes.
  std::string_view changed_key = {};
  // The state file's member for this machine's own answer, which a pull never writes, and the
  // member that only this machine's own writes store: a file from before the answer had a member
  // holds it in "enabled" when that one is there.
  std::string_view answer_member = {};
  std::string_view own_marker = {};
};
extern const std::vector<SyncedFile> SYNCED_FILES;
extern const std::vector<SyncedSwitch> SYNCED_SWITCHES;

struct SettingsSnapshot {
  std::uint32_t schemaVersion = SNAPSHOT_SCHEMA_VERSION;
  std::int64_t savedAt = 0;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> local;
};

struct BuiltSnapshot {
  SettingsSnapshot snapshot;
  std::string text;
};

std::optional<std::filesystem::path> roaming_app_dir();
std::optional<std::filesystem::path> local_app_dir();

nlohmann::ordered_json synced_file_names();
Result<BuiltSnapshot> build_snapshot(std::map<std::string, std::string> local);
std::string snapshot_text(const SettingsSnapshot& snapshot);
std::string largest_contributor(const std::map<std::string, std::string>& files);
Result<SettingsSnapshot> parse_snapshot(std::string_view text);
std::size_t count_synced_files(const std::map<std::string, std::string>& files);
std::optional<bool> parse_switch_text(std::string_view value);
// A synced file's text without its machine-specific keys (the text itself when it is not a JSON object).
std::string strip_machine_keys(std::string_view name, std::string_view text);
// Carries this machine's "lastApplied" of every launch profile found on both sides into `pulled`.
bool merge_profiles(nlohmann::json& pulled, const nlohmann::json& current);

struct PushResult {
  std::int64_t revision = 0;
  bool conflict = false;
  std::map<std::string, std::string> remoteLocal;
  std::int64_t remoteUpdatedAt = 0;
};
struct PullResult {
  std::int64_t revision = 0;
  bool hasRemote = false;
  std::int64_t updatedAt = 0;
  std::map<std::string, std::string> local;
  std::vector<std::string> restoredFiles;
};
nlohmann::ordered_json to_json(const PushResult& r);
nlohmann::ordered_json to_json(const PullResult& r);

struct SyncReply {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body is not JSON
};

Result<std::string> session_token_for(std::string_view expected_email);
runtime::Task<Result<SyncReply>> sync_request(std::string method, std::string path,
                                              std::optional<nlohmann::ordered_json> body, std::string expected_email);
// Restores the synced files of a pulled snapshot, appending each name written to `restored`; a
// file that cannot be written fails the restore with a text naming it (what was written stays).
Status apply_files(const std::map<std::string, std::string>& files, std::string_view expected_email,
                   std::vector<std::string>& restored);
// Sets "enabled" of a switch state file in the local app folder; a failure names the file. A
// switch set at `changed_at_ms` (when the snapshot tells) is not written over a change of this
// machine's that is as new or newer: the answer is then false.
Result<bool> write_switch(std::string_view expected_email, std::string_view file, bool on,
                          std::optional<std::uint64_t> changed_at_ms = std::nullopt);
// When the snapshot's switch was set: the time it carries, else the latest it can have been (the
// snapshot was built after it); none when it tells neither.
std::optional<std::uint64_t> switch_changed_at(const SettingsSnapshot& snapshot, const SyncedSwitch& sw);

runtime::Task<Result<PushResult>> push(std::map<std::string, std::string> local, std::int64_t base_revision,
                                       std::string expected_email);
runtime::Task<Result<PullResult>> pull(bool apply, std::string expected_email);

}  // namespace varo::settings_sync
