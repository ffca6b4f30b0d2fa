#pragma once
// The game's save folder (its "profile" and "local" subfolders hold the files the game reads):
// the player's custom folder from "varo-save-path.json" when one is set, else the default one.
// Nothing is cached: every call reads the setting again, so a change applies at the next call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::varo_save_path {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStateFile;

inline constexpr const char* kSettingFile = "varo-save-path.json";
inline constexpr std::uintmax_t kMaxSettingBytes = 16384;

// USERPROFILE's "Saved Games/Respawn/Varo" when USERPROFILE is set; else the same folder inside
// the Proton prefix of the Steam library that holds the game, when it exists; else the one under
// $HOME. None without any of them. Neither tested nor created.
std::optional<std::filesystem::path> default_save_dir();

struct Setting {
  enum class Kind { None, Custom, Error } kind = Kind::None;
  std::string text;  // the custom folder, or the error text
};
Setting load_setting();

// The folder to use; a damaged setting falls back to the default with one line on standard error.
Result<std::filesystem::path> active_save_dir();

// The setting file's content for a folder: version 1, two-space indentation, no final newline.
std::string setting_text(const std::string& custom_dir);

}  // namespace varo::varo_save_path
