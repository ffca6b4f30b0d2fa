#pragma once
// What a player is told about a game file that is not there yet.
#include <filesystem>
#include <string>

namespace varo::varo_save_path {

// Inside the game's Proton prefix: start the game once, it writes the file. Anywhere else (no
// prefix was found, so the folder is a guess in the Linux home): where the prefix the game writes
// to lies, and how to choose it.
std::string missing_file_hint(const std::filesystem::path& file);

}  // namespace varo::varo_save_path
