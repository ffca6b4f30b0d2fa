#pragma once
// The one atomic file writer. New content goes to a complete temporary file beside the target
// (flushed), which then takes the target's name, so a crash mid-write never leaves a half-written
// target. Each caller keeps the temporary-name pattern its file format has always used.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::atomic_file {

// Builds the working-copy file name from the target's name and the call's stamp
// (ms since 1970 and the pid). The set-aside name for the copy fallback is derived too.
// The writer never hands out one ms stamp twice in a process, so two writes of one file from one
// process get distinct names even within the same millisecond.
struct TempNames {
  std::function<std::string(const std::string& name, long long ms, long pid)> working;
  std::function<std::string(const std::string& name, long long ms, long pid)> set_aside;
};

// ".{name}.varotoolkit-{ms}-{pid}.tmp" and ".{name}.varotoolkit-prev-{ms}-{pid}.tmp".
TempNames varotoolkit_names();
// "{name}.tmp.{ms}.{pid}" (net.json, window-bounds.json).
TempNames dotted_names();

struct Options {
  TempNames names = varotoolkit_names();
  bool sync = true;  // fsync the working copy before the rename
  // fsync the folder after the rename as well, for journals whose record must be on disk before
  // the step it describes happens (the rename alone can still be lost with the folder's metadata).
  bool sync_folder = false;
  // For files that may hold a secret (a proxy password, tokens): the file is 0600 and its folder
  // 0700, so other local users can read neither the file nor the names beside it.
  bool private_file = false;
  // For a user's own file that may be a link into another folder (a game's config kept in a synced
  // folder): the write replaces the file the link leads to, the link stays, and the replaced file
  // keeps its permission bits. State files of this program never follow links.
  bool through_link = false;
};

// A working file beside a target: created exclusively (O_EXCL) under a name no other writer
// holds, removed again when it goes out of scope without having taken the target's name.
class WorkingFile {
 public:
  // `error` is the system's description of why no file could be created.
  static Result<WorkingFile> create(const std::filesystem::path& parent, const std::string& name,
                                    const TempNames& names, mode_t mode);
  WorkingFile(WorkingFile&& o) noexcept;
  WorkingFile& operator=(WorkingFile&&) = delete;
  ~WorkingFile();

  const std::filesystem::path& path() const { return path_; }
  long long stamp_ms() const { return ms_; }
  long pid() const { return pid_; }
  // Writes everything, flushes it to disk when asked and closes; the system's description on failure.
  Status write_all(std::span<const unsigned char> contents, bool sync);
  // Renames the file onto the target; afterwards it is no longer this holder's to remove.
  Status rename_onto(const std::filesystem::path& target);

 private:
  WorkingFile(std::filesystem::path path, int fd, long long ms, long pid);
  std::filesystem::path path_;
  int fd_ = -1;
  long long ms_ = 0;
  long pid_ = 0;
  bool done_ = false;
};

// Removes this program's working files (never the set-aside copies, which may hold the only copy
// of a user's file) older than `min_age` directly inside `folder`: what a killed or failed write
// left behind. Returns how many were removed.
std::size_t sweep_stale_working_files(const std::filesystem::path& folder, std::chrono::seconds min_age);

// Replaces the whole file. Errors are the Chinese texts of the writer.
// fsyncs a folder, so that a rename or removal in it survives a power loss.
Status sync_directory(const std::filesystem::path& folder);
Status write_file_atomic(const std::filesystem::path& target, std::span<const unsigned char> contents,
                         const Options& options = {});
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents, const Options& options = {});

// Test hook: called between steps ("written", "renamed") so fault-injection tests can stop there.
void set_step_hook(std::function<void(std::string_view step)> hook);

// Moves an unreadable file aside as "{name}.corrupt-{ms}" so defaults can be used without
// losing what the user had. Returns the new path when the move worked.
std::optional<std::filesystem::path> quarantine_corrupt(const std::filesystem::path& file);

// Current time in ms since 1970 (0 before 1970) — the stamp used in temporary names.
long long now_unix_ms();

}  // namespace varo::atomic_file
