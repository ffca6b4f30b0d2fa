#pragma once
// The match store: every recognised match as one record of "matches.json" in the match data
// folder. The file is the only state: each operation reads it anew and each change rewrites it
// whole through a temporary file and a replacing rename, under one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "matches/records.hpp"

namespace varo::matches {

struct MatchRecord {
  std::string id;
  std::string account_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string source;
  std::optional<std::string> player_name;
  std::optional<std::string> legend;
  MatchTimeline timeline;
  std::optional<std::uint32_t> placement, kills, assists, knockdowns, damage, survival_seconds, revives, respawns;
  std::vector<std::string> review_notes;
  std::string evidence_path;
  std::vector<std::string> edited_fields;
  bool operator==(const MatchRecord&) const = default;
};

struct MatchStore {
  std::filesystem::path dir;
  std::vector<MatchRecord> records;
  std::vector<std::string> seen_fingerprints;
};

namespace store {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStateFile;

inline constexpr std::size_t kRecordCap = 2000;
inline constexpr std::string_view kFileName = "matches.json";
inline constexpr const char* kDataDirEnv = "VARO_MATCH_DATA_DIR";

// The signed-in account as the store needs it. The account feature lives beside this one, so the
// program hands its reader in at start-up; until then (and in tests) nobody is signed in.
struct AccountView {
  bool signed_in = false;
  std::int64_t user_id = 0;
  std::string email;
};
void set_account_reader(std::function<AccountView()> reader);

// VARO_MATCH_DATA_DIR when set and not empty, else "matches" in the app's local folder; empty
// when neither is known (every read then finds nothing and every write fails).
std::filesystem::path data_dir();

// The record as the file and the web UI write it (keys in the file's order).
nlohmann::ordered_json record_json(const MatchRecord& r);
// The whole document text: two-space indentation, no line break after the final brace.
std::string document_text(const std::vector<MatchRecord>& records, const std::vector<std::string>& seen);
// Reads a document's text (no file involved); the load's error texts.
Result<MatchStore> parse_document(std::string_view text);

// A damaged file (it does not parse, holds more than the cap or a record without a valid id or
// evidence path) is moved aside whole as "matches.json.corrupt-{ms}" and the load goes on with an
// empty store, so later matches start a new file; the move is logged and left as a notice for the
// match list to show once. Another schema version is refused and left alone.
Result<MatchStore> load();
Result<MatchStore> load_from(const std::filesystem::path& dir);
// The notice of the last damaged file set aside in the data folder, once.
std::optional<std::string> take_set_aside_notice();
// Removes the working files that writes of ended processes left in the data folder and its
// evidence folder (a killed write); called once at start-up. Returns how many.
std::size_t remove_stale_working_files();
Status save(const MatchStore& store);

std::string partition_key();
std::optional<std::string> account_player_name();

// Merges by id or appends (dropping the oldest past the cap), then saves. The store in memory is
// changed even when the save fails. `dropped` receives the records the cap removed.
Status upsert_record(MatchStore& store, MatchRecord record, std::vector<MatchRecord>* dropped = nullptr);
const MatchRecord* find_record(const std::vector<MatchRecord>& records, std::string_view id);
MatchRecord* find_record(std::vector<MatchRecord>& records, std::string_view id);

// Held by every change from before its load to after its save.
std::mutex& lock();

// Unix milliseconds now (0 before 1970).
std::uint64_t now_ms();

}  // namespace store
}  // namespace varo::matches
