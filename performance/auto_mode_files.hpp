#pragma once
// The automatic game mode's two files beside the transaction journal: the user's settings
// ("auto-mode.json") and the journal of lowered background processes ("auto-suppression.json").
// The journal has no copy in memory: every user reads it, changes the record and writes it back,
// under the transaction lock. Both files are replaced whole (working file, fsync, rename, folder
// fsync), so a reader without the lock sees the old or the new record, never a part.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "performance/background.hpp"

namespace varo::performance::auto_mode {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kConfigStateFile;
extern const state_file::Kind kSuppressionStateFile;

struct AutoGameModeConfig {
  bool enabled = false;
  std::vector<std::string> whitelist;
  // The plan mode has one value ("competitive"); the file always says so.
  bool operator==(const AutoGameModeConfig&) const = default;
};

struct RestoreFailureInfo {
  std::uint32_t pid = 0;
  std::uint64_t creationTime = 0;
  std::string exeName;
  std::uint32_t attempts = 0;
  std::uint64_t lastAttemptAtUnixMs = 0;
  std::string reason;
  bool operator==(const RestoreFailureInfo&) const = default;
};

struct AutoSuppressionState {
  std::optional<std::uint32_t> varoProcessId;
  std::optional<std::uint64_t> varoCreationTime;
  std::optional<std::string> varoExecutablePath;
  std::vector<SuppressionEntry> entries;
  std::optional<std::uint64_t> exitSeenAtUnixMs;
  std::vector<RestoreFailureInfo> restoreFailures;
  std::optional<std::uint32_t> planAppliedVaroPid;
  std::optional<std::uint64_t> planAppliedVaroCreation;
  bool operator==(const AutoSuppressionState&) const = default;
};

inline constexpr std::string_view kConfigFile = "auto-mode.json";
inline constexpr std::string_view kStateFile = "auto-suppression.json";

// File forms: 2-space indentation, keys in the record's order, no final newline.
std::string serialize_config(const AutoGameModeConfig& config);
std::string serialize_state(const AutoSuppressionState& state);
nlohmann::ordered_json config_json(const AutoGameModeConfig& config);
nlohmann::ordered_json restore_failure_json(const RestoreFailureInfo& f);
// The reader's description of what makes a text unusable as a record.
Result<AutoGameModeConfig> parse_config(std::string_view text);
Result<AutoSuppressionState> parse_state(std::string_view text);

// Defaults when the file is missing; defaults and a line on standard error when it is damaged
// (the file is kept for inspection); an error only when it cannot be read.
Result<AutoGameModeConfig> load_config();
Status save_config(const AutoGameModeConfig& config);
// The empty state when the file is missing; a damaged file is moved aside as
// "auto-suppression.corrupt-<ms>.json" with a line on standard error, and the empty state returned.
Result<AutoSuppressionState> load_suppression_state();
Status save_suppression_state(const AutoSuppressionState& state);
// Removes the journal (nothing lowered remains).
Status remove_suppression_state();

// Trimmed, lower-cased, free of empty entries and repeats; at most 64 entries of at most 128
// bytes. The second value counts the entries dropped for length or number.
std::pair<std::vector<std::string>, std::size_t> normalize_whitelist(const std::vector<std::string>& received);

}  // namespace varo::performance::auto_mode
