#pragma once
// App folders. On this platform LOCALAPPDATA / APPDATA win when set (tests always set them);
// otherwise the XDG data and config homes stand in. App data never goes to a shared temp folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace varo::paths {

inline constexpr const char* kIdentifier = "com.varotoolkit.desktop";
inline constexpr const char* kProductFolder = "VaroVodorez";

std::optional<std::filesystem::path> local_appdata();    // LOCALAPPDATA or XDG data home
std::optional<std::filesystem::path> roaming_appdata();  // APPDATA or XDG config home

std::optional<std::filesystem::path> app_local_dir();        // <local>/com.varotoolkit.desktop
std::optional<std::filesystem::path> app_roaming_dir();      // <roaming>/com.varotoolkit.desktop
std::optional<std::filesystem::path> product_local_dir();    // <local>/VaroVodorez
std::optional<std::filesystem::path> product_roaming_dir();  // <roaming>/VaroVodorez
// The program's cache folder (the asset scheme serves from it): <local>/com.varotoolkit.desktop when
// LOCALAPPDATA is set, else the XDG cache home's com.varotoolkit.desktop.
std::optional<std::filesystem::path> app_cache_dir();
// The user's profile folder: USERPROFILE when set (tests set it), else $HOME.
std::optional<std::filesystem::path> user_profile();
std::filesystem::path videos_dir();      // the user's Videos folder
std::filesystem::path recordings_dir();  // <Videos>/VaroVodorez

// The path as the platform shows it to a person.
std::string display(const std::filesystem::path& p);

// The user's private runtime folder of this program: "$XDG_RUNTIME_DIR/com.varotoolkit.desktop",
// else "run" in the app's local folder. Created, and made 0700, on every call; none when it cannot
// be made, or when the name is taken by something that is not a folder of this user (a planted
// link). Sockets and pipes other users must not reach live here.
std::optional<std::filesystem::path> runtime_dir();

// The running executable's path, or the system's reason it cannot be read (callers word the error
// for their own step).
std::expected<std::filesystem::path, std::error_code> executable_path();
// Folder of the running executable (for helpers installed beside the program).
std::filesystem::path executable_dir();

}  // namespace varo::paths

namespace varo {
// The app-private local folder; none when no local application-data folder is known.
inline std::optional<std::filesystem::path> app_local_dir() { return paths::app_local_dir(); }
}  // namespace varo

namespace varo::launcher {
// The launch-management folder (launcher state and snapshots, the profile lock, the custom save
// folder): "VaroVodorez/launch-management" under the first of LOCALAPPDATA, APPDATA and
// USERPROFILE that is set, else under the XDG data home. Neither tested nor created.
Result<std::filesystem::path> management_dir();
}  // namespace varo::launcher
