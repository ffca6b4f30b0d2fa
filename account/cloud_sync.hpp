#pragma once
// The cloud copy of each player's statistics snapshots: one document per player identity in the
// maker's open snapshot store, keyed by a hash of the identity. The push replaces the document
// whole with the list the UI sends; the pull reads it back, checked against the identity asked
// for. Neither sends credentials, and neither keeps anything on this machine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::cloud_sync {

inline constexpr std::size_t kMaxSnapshots = 500;
inline constexpr std::size_t kMaxDocumentBytes = 4194304;

struct CloudSnapshot {
  std::string player;
  std::string platform;
  std::uint64_t ts = 0;
  std::optional<std::string> rankName;
  std::optional<std::int64_t> rankDiv;
  std::optional<std::int64_t> rankScore;
  std::optional<bool> rankScoreKnown;
  std::optional<std::string> rankImg;
  std::optional<std::int64_t> level;
  std::optional<std::string> legend;
  std::optional<std::int64_t> totalKills;
  std::optional<std::int64_t> totalDamage;
  std::optional<std::int64_t> totalWins;
  std::optional<std::string> rankedSeason;
  std::optional<std::int64_t> ladderPos;
  std::optional<std::string> source;
  bool operator==(const CloudSnapshot&) const = default;
};

struct CloudBundle {
  std::uint32_t schemaVersion = 1;
  std::uint64_t updatedAtUnixMs = 0;
  std::string identity;
  std::string player;
  std::string platform;
  std::vector<CloudSnapshot> snapshots;
};

// "{player}@{platform}": the player as given, the platform trimmed and upper-cased (full mapping).
std::string identity_text(std::string_view player, std::string_view platform);
// 16 lowercase hex digits: the first 8 bytes of SHA-256 over the identity text of the trimmed player.
std::string identity_hash(std::string_view player, std::string_view platform);
Status check_identity_hash(std::string_view hash);

// Readers of one snapshot (object or array form) and of a whole document; the errors are the
// reader's descriptions.
Result<CloudSnapshot> read_snapshot(const nlohmann::ordered_json& value);
Result<CloudBundle> read_bundle(std::string_view text);
nlohmann::ordered_json to_json(const CloudSnapshot& snapshot);
// The compact text the push uploads.
std::string write_bundle(const CloudBundle& bundle);

// The snapshot checked against the request (trimmed player, platform as given) and normalised.
Result<CloudSnapshot> normalize_snapshot(CloudSnapshot snapshot, std::string_view player, std::string_view platform);
std::string snapshot_key(const CloudSnapshot& snapshot);
void sort_by_ts(std::vector<CloudSnapshot>& list);

// The document's address under the sync base.
std::string document_url(std::string_view hash);

// The push command: the checked, normalised and sorted list replaces the stored document.
runtime::Task<Status> push(std::string hash, std::string player, std::string platform,
                           std::vector<CloudSnapshot> snapshots);
// The pull command: the stored snapshots, or none when the store has no document.
runtime::Task<Result<std::vector<CloudSnapshot>>> pull(std::string hash, std::string player, std::string platform);

// The steps of the pull after the document's text arrived.
Result<std::vector<CloudSnapshot>> snapshots_from_text(std::string_view text, std::string_view player,
                                                       std::string_view platform);

}  // namespace varo::cloud_sync
