#pragma once
// The profile lock: chosen profile.cfg keys kept at the player's values. The snapshot lives in
// "profile-lock.json" of the launch-management folder; enforcement writes the values back into
// profile.cfg, checks them and, with the read-only guard, keeps the file read-only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::profile_cfg {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kLockStateFile;

inline constexpr const char* kLockFile = "profile-lock.json";
inline constexpr std::uintmax_t kMaxLockBytes = 262144;

struct ProfileLockFile {
  std::uint32_t version = 1;
  std::uint64_t locked_at_ms = 0;
  std::map<std::string, std::string> keys;
  bool read_only_guard = false;
  bool operator==(const ProfileLockFile&) const = default;
};

Result<std::filesystem::path> lock_file_path();
// No lock when the file is absent; an empty "keys" is returned too (callers treat it as no lock).
Result<std::optional<ProfileLockFile>> load_lock();
// The file's text as the enable command writes it: two-space indentation, no final newline.
std::string lock_text(const ProfileLockFile& lock);

struct Enforcement {
  // An error text, or nothing to do (no active lock), or the note to show.
  Result<std::optional<std::string>> outcome = std::optional<std::string>{};
  // The read-only guard was asked for and did not take (a file system that keeps `w`).
  bool guard_failed = false;
};
// `apply_guard` false writes the values without trying the read-only guard again.
Enforcement enforce_lock_detailed(bool apply_guard = true);
// Writes the locked values into profile.cfg and verifies them (the launcher calls it before a
// launch, the watcher after an outside change).
Result<std::optional<std::string>> enforce_lock();

// A lock that loads, has keys and wants the read-only guard.
bool lock_guard_active();
// Sets profile.cfg read-only again when the guard is active and the file exists.
Status reprotect();

}  // namespace varo::profile_cfg
