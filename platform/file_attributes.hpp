#pragma once
// The read-only attribute of a file (what `attrib +r` / `attrib -r` switch elsewhere). Here it is
// the mode's write bits: read-only means no `w` bit at all, read from the mode rather than from an
// access check, so it reads the same when the program runs as root.
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace varo::platform::file_attributes {

// Whether the file (links followed) is read-only; none when its metadata cannot be read.
std::optional<bool> is_readonly(const std::filesystem::path& file);

// Read-only on: clears every `w` bit. Off: gives the owner `w` back, and group and others `w`
// where they may read and the process's file-creation mask allows it. The error is the system's
// description; whether the change took is for the caller to check (some file systems ignore it).
Status set_readonly(const std::filesystem::path& file, bool readonly);

#ifdef VARO_TEST_BUILD
// Test hook: files inside `folder` keep their mode whatever is asked, as on a file system mounted
// with fixed masks (vfat, ntfs-3g); none ends it.
void set_fixed_mode_folder_for_tests(std::optional<std::filesystem::path> folder);
#endif

}  // namespace varo::platform::file_attributes
