#pragma once
// What the troubleshooting actions share: their answer, the runner for command-line tools, and
// the backup folder (every file an action removes is copied there first).
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::fix_actions {

using json = nlohmann::ordered_json;

struct FixResult {
  bool success = false;
  std::string message;
  bool requires_reboot = false;
};
json to_json(const FixResult& r);

// Most backups the folder keeps.
inline constexpr std::size_t kKeepBackups = 5;

// Runs a tool found through PATH and waits (bounded); (ok, message) or the start failure.
Result<std::pair<bool, std::string>> run_command(const std::string& program, const std::vector<std::string>& args);

// <roaming app folder>/fix-backups; not created here.
Result<std::filesystem::path> backup_dir();
// Milliseconds since 1970 with at least 13 digits.
std::string backup_stamp();
// A free entry name "{name}_{label}_{stamp}", "-1", "-2", … in `root`.
std::filesystem::path free_backup_entry(const std::filesystem::path& root, const std::string& name,
                                        const std::string& label, const std::string& stamp);

// Copies a file into the backup folder and answers the copy's path. With `prune`, the folder is
// pruned afterwards, the new copy kept; an action that backs up several items prunes once before
// its batch (prune_backups with `room`) and passes false, so it never evicts its own copies.
Result<std::string> backup_file(const std::filesystem::path& source, const std::string& label, bool prune = true);
// Copies a folder tree; symbolic links are copied as links, never followed.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);
// Removes the oldest stamped entries until at most kKeepBackups - room are left, never one named
// in `keep`. Entries the user put there (names without a stamp) are left alone. Never fails.
void prune_backups(const std::filesystem::path& root, std::size_t room = 0, const std::set<std::string>& keep = {});

}  // namespace varo::fix_actions
