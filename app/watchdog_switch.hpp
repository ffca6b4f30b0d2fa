#pragma once
// The user's on/off switch of the resource watchdog, kept in "watchdog-state.json".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::watchdog {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStateFile;

// True unless the file holds a valid document whose "enabled" is false. Reads on every call.
bool state();
// Parses the file's text as the switch does (exposed for tests and settings sync).
bool parse_enabled(std::string_view text);
// The switch a text holds; none where it is no switch at all (damaged, cut, another document).
std::optional<bool> read_enabled(std::string_view text);
// Stores the switch (atomic replace) and logs the change. A switch that could not be stored is
// logged and answered as such: the watchdog keeps what the file said before.
[[nodiscard]] Status set_enabled(bool enabled);

nlohmann::ordered_json state_json(bool enabled);

}  // namespace varo::watchdog
