#pragma once
// The journal of the open performance transaction: one file whose presence means a transaction is
// open. It is only ever replaced whole (working file, fsync, rename, folder fsync), so a reader
// sees the previous or the new record, and a record is on disk before the step it announces.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "performance/capability.hpp"

namespace varo::performance {

inline constexpr std::uint32_t kSnapshotSchema = 2;
inline constexpr std::string_view kAbsentMarker = "__varo_vodorez_absent__";

struct PlannedChange {
  Capability capability{};
  std::string target;
  std::string desired_value;
  bool operator==(const PlannedChange&) const = default;
};

struct AppliedChange {
  PlannedChange change;
  std::string original_value;
  bool operator==(const AppliedChange&) const = default;
};

enum class TransactionState { Prepared, Applying, Applied, Restoring, RecoveryRequired };
std::string_view state_text(TransactionState s);

struct TransactionSnapshot {
  std::uint32_t schema_version = kSnapshotSchema;
  std::string transaction_id;
  TransactionState state = TransactionState::Prepared;
  std::uint64_t created_at_unix_ms = 0;
  std::optional<std::uint32_t> varo_process_id;
  std::optional<std::string> varo_executable_path;
  std::optional<std::uint64_t> varo_creation_time;
  std::optional<std::string> origin;
  std::vector<AppliedChange> applied;
  bool operator==(const TransactionSnapshot&) const = default;
};

struct SnapshotAbsent {};
struct SnapshotCurrent {
  TransactionSnapshot snapshot;
};
struct SnapshotCorrupt {
  std::filesystem::path path;
};
struct SnapshotNewer {
  TransactionSnapshot snapshot;
};
using SnapshotLoad = std::variant<SnapshotAbsent, SnapshotCurrent, SnapshotCorrupt, SnapshotNewer>;

// The record as the file holds it: 2-space indentation, keys in declaration order, no final newline.
std::string serialize_snapshot(const TransactionSnapshot& snapshot);
// The record of a file's text; the reader's failure text on anything unusable as a record.
Result<TransactionSnapshot> parse_snapshot(std::string_view text);
// Blank id or an older layout: nothing the engine may restore from.
bool snapshot_usable(const TransactionSnapshot& snapshot);

Result<std::filesystem::path> state_dir();
// A record stays far below this; a larger file is taken as damaged, unread.
inline constexpr std::size_t kMaxSnapshotBytes = 16u << 20;
// Current, Corrupt (the path given) or Newer; never moves the file. A missing file is an error.
Result<SnapshotLoad> read_snapshot_file(const std::filesystem::path& path);

namespace runtime {
Result<std::filesystem::path> snapshot_path();
Status save_snapshot(const TransactionSnapshot& snapshot);
// An unusable file is moved aside first; Corrupt then names where it now lies.
Result<SnapshotLoad> load_active_snapshot();
Result<std::filesystem::path> quarantine_snapshot(const std::filesystem::path& path);
// The damaged snapshot that was last moved aside and that no apply has named to the user yet;
// taking it clears it. Whichever step met the damage first, the next apply refuses once with it.
std::optional<std::filesystem::path> take_unreported_corrupt_snapshot();
Status remove_snapshot();
}  // namespace runtime

}  // namespace varo::performance
