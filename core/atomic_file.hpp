#pragma once
// The one atomic file writer. New content goes to a complete temporary file beside the target
// (flushed), which then takes the target's name, so a crash mid-write never leaves a half-written
// target. Each caller keeps the temporary-name pattern its file format has always used.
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
struct TempNames {
  std::function<std::string(const std::string& name, long long ms, long pid)> working;
  std::function<std::string(const std::string& name, long long ms, long pid)> set_aside;
};

// ".{name}.varotoolkit-{ms}-{pid}.tmp" and ".{name}.varotoolkit-prev-{ms}-{pid}.tmp".
TempNames varotoolkit_names();
// "{name}.tmp.{ms}.{pid}" (net.json, window-bounds.json).
TempNames dotted_names();
// The target's extension with ".tmp" appended ("watchdog-state.json.tmp").
TempNames extension_tmp_names();

struct Options {
  TempNames names = varotoolkit_names();
  bool sync = true;  // fsync the working copy before the rename
  // For files that may hold a secret (a proxy password, tokens): the file is 0600 and its folder
  // 0700, so other local users can read neither the file nor the names beside it.
  bool private_file = false;
};

// Replaces the whole file. Errors are the Chinese texts of the writer.
Status write_file_atomic(const std::filesystem::path& target, std::span<const unsigned char> contents,
                         const Options& options = {});
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                         const Options& options = {});

// Test hook: called between steps ("written", "renamed") so fault-injection tests can stop there.
void set_step_hook(std::function<void(std::string_view step)> hook);

// Moves an unreadable file aside as "{name}.corrupt-{ms}" so defaults can be used without
// losing what the user had. Returns the new path when the move worked.
std::optional<std::filesystem::path> quarantine_corrupt(const std::filesystem::path& file);

// Current time in ms since 1970 (0 before 1970) — the stamp used in temporary names.
long long now_unix_ms();

}  // namespace varo::atomic_file
