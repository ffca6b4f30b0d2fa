#pragma once
// The game's "profile.cfg": one setting a line, a key, white space and the value in double quotes.
// Where it lies, a size-capped reader, the line parser, the patch writer that changes only the
// lines of the patched keys, the patch check, the read-only switches and the game-running check.
// Plain functions without state; none of them logs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/result.hpp"

namespace varo::profile_cfg {

inline constexpr std::uintmax_t kMaxProfileBytes = 1048576;

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

struct ProfileCfgDocument {
  std::vector<Entry> entries;         // file order, duplicates kept
  std::vector<std::string> unparsed;  // every other non-blank line, trimmed
};

using KeyMap = std::map<std::string, std::string>;    // the last line of a key wins
using PatchSet = std::map<std::string, std::string>;  // keys in byte order

struct Patched {
  std::string text;
  std::vector<Entry> applied;  // one pair per patch key, in key order
};

// "<save folder>/profile/profile.cfg".
Result<std::filesystem::path> profile_cfg_path();

// The file's bytes as they are on disk (for putting them back), refused above 1 MiB; `label`
// names the file in the messages.
// How profile.cfg is written: the player may keep it as a link (into a synced folder, say), so a
// write replaces the link's target, keeping that file's permission bits, and the link stays.
const atomic_file::Options& profile_write_options();
// A regular file only (a FIFO under the name is refused, never waited on), at most the cap.
Result<std::string> read_bytes_capped(const std::filesystem::path& file, std::string_view label);
// Bytes as the text the parser reads: valid UTF-8, every NUL removed.
Result<std::string> text_from_bytes(std::string_view bytes, std::string_view label);
Result<std::string> read_text_capped(const std::filesystem::path& file, std::string_view label);

std::optional<Entry> parse_line(std::string_view line);
ProfileCfgDocument parse_entries(std::string_view text);
KeyMap entries_to_map(const std::vector<Entry>& entries);
Patched apply_patches(std::string_view text, const PatchSet& patches);

// Whether a pair may be written. A key holding white space, a quote, a line break or NUL would
// write a line of another shape (or a second line the game runs as a command), so it is refused
// like a value with a quote or a line break.
Status validate_patch(std::string_view key, std::string_view value);

Status clear_readonly(const std::filesystem::path& file);
Status set_readonly(const std::filesystem::path& file);
// Whether the file is read-only; false when its metadata cannot be read.
bool is_readonly(const std::filesystem::path& file);

// Whether a program of that image name runs ("r5varo.exe", "steam.exe").
bool process_running(std::string_view image_name);
// "r5varo.exe", or when that one is not found, "r5varo_dx12.exe".
bool game_running();

}  // namespace varo::profile_cfg
