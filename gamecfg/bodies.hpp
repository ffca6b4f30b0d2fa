#pragma once
// The bodies of this feature's commands, as plain blocking calls (the command table runs them on
// a worker thread; tests call them directly).
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::gamecfg {

using json = nlohmann::ordered_json;

// Save folder.
json save_path_status();
Result<json> save_path_set(std::string_view dir);
Result<json> save_path_clear();

// profile.cfg. `patches` is an object of texts (checked by the command before).
Result<json> read_profile_cfg();
Result<json> write_profile_cfg(const json& patches);
Result<json> restore_profile_cfg();
json profile_cfg_status();

// Profile lock.
Result<json> profile_lock_enable(const json& keys, bool read_only_guard);
Result<json> profile_lock_disable();
json profile_lock_status();
// The record of no active lock.
json profile_lock_status_disabled();

// videoconfig.txt.
Result<std::filesystem::path> videoconfig_path();
Result<std::string> read_limited(const std::filesystem::path& file, std::string_view label);
// A number as the file keeps it: shortest round trip, never an exponent, no fraction when whole.
std::string number_text(double value);
Status check_setting(std::string_view key, std::string_view value);
Result<json> read_videoconfig();
Result<json> write_videoconfig(const json& settings);
Result<json> restore_videoconfig();
json videoconfig_status();

// The backups beside the game's files.
std::filesystem::path backup_path(const std::filesystem::path& file);

}  // namespace varo::gamecfg
