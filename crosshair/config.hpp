#pragma once
// The crosshair configuration: its records, the eight built-in presets, the repair every
// configuration passes before it is applied or stored, the reader of crosshair.json (and of the
// same record sent by the UI) and the file's writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::commands {
class AppHandle;
}

namespace varo::crosshair {

using json = nlohmann::ordered_json;

inline constexpr const char* kGameExe = "r5varo.exe";
inline constexpr const char* kGameDx12Exe = "r5varo_dx12.exe";

struct Arms {
  double length = 0, width = 0, gap = 0;
  std::string color;
  double opacity = 0;
  bool operator==(const Arms&) const = default;
};
struct Dot {
  double size = 0;
  std::string color;
  double opacity = 0;
  bool operator==(const Dot&) const = default;
};
struct Outline {
  double width = 0;
  std::string color;
  double opacity = 0;
  bool operator==(const Outline&) const = default;
};

struct CrosshairShape {
  std::optional<Arms> arms;
  std::optional<Dot> dot;
  std::optional<Outline> outline;
  bool tShapeTop = false;
  bool operator==(const CrosshairShape&) const = default;
};

struct CrosshairPreset {
  std::string id;
  std::string name;
  std::string kind = "builtin";
  CrosshairShape shape;
  std::optional<std::string> image;
  double imageScale = 1.0;
  // Repairs the preset in place; cannot fail.
  void normalize();
  bool operator==(const CrosshairPreset&) const = default;
};

struct Hotkeys {
  std::string toggle = "Alt+X";
  std::string cyclePreset = "Alt+C";
  bool operator==(const Hotkeys&) const = default;
};

struct PerGameEntry {
  std::string presetId;
  double offsetX = 0, offsetY = 0;
  std::string savedAtResolution;
  bool gameOnly = false;
  bool operator==(const PerGameEntry&) const = default;
};

// The eight built-in presets, "builtin-cross-small" first.
std::vector<CrosshairPreset> builtin_presets();

struct CrosshairConfig {
  bool enabled = false;
  bool riskAcknowledged = false;
  std::string activePresetId = "builtin-cross-small";
  std::vector<CrosshairPreset> presets = builtin_presets();
  Hotkeys hotkeys;
  double offsetX = 0, offsetY = 0;
  std::map<std::string, PerGameEntry> perGame;  // byte order of the names
  std::vector<std::string> ignoreForeground;

  // The configuration a missing file (or missing keys) stands for.
  static CrosshairConfig defaults() { return {}; }
  // Repairs the configuration in place; cannot fail.
  void normalize();
  CrosshairConfig clone() const { return *this; }
  // The overlay window is to exist: switched on, or some per-game entry shows only in its game.
  bool overlay_wanted() const;
  // Whether the crosshair shows while `exe` is in front.
  bool shows_for(const std::optional<std::string>& exe) const;
  bool operator==(const CrosshairConfig&) const = default;
};

// "#" and six or eight hex digits, lower-cased; anything else gives `fallback`.
std::string normalize_color(std::string_view text, std::string_view fallback);
// Trimmed, ASCII lower case, ".exe" appended when missing; empty for a blank text.
std::string normalize_exe_name(std::string_view text);
// The name as executables are compared: the game's DirectX 12 name counts as the game's.
std::string fold_game_name(std::string name);

// The JSON form, every key of every record in its fixed order.
json to_json(const CrosshairConfig& c);
json to_json(const CrosshairPreset& p);
// crosshair.json's text: two-space indentation, no newline after the last brace.
std::string to_file_text(const CrosshairConfig& c);

// Reads one configuration from the bytes of crosshair.json: exactly one JSON value with only
// white space around it; the error names the line and column where reading stopped.
Result<CrosshairConfig> read_config_text(std::string_view text);
// Reads the same record from a value the command bridge has parsed already.
Result<CrosshairConfig> read_config_value(const json& value);

// Full path of crosshair.json in the roaming app folder.
Result<std::filesystem::path> config_path();
// Writes the (normalised) configuration: a temporary "crosshair.json.tmp.{pid}-{n}" beside it,
// flushed, then renamed over it. The previous file stays whole on every failure.
Status persist_config(const CrosshairConfig& c);
Status persist_config_at(const std::filesystem::path& path, const CrosshairConfig& c);

}  // namespace varo::crosshair
