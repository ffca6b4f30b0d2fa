#pragma once
// The replay buffer's settings ("replay.json"): record, bounds, strict reading with the corrupt-file
// rule, and the save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "media/recording_settings.hpp"

namespace varo::replay {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kSettingsFile;

struct ReplaySettings {
  std::optional<media::RecorderSource> source;
  std::uint32_t seconds = 60;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool sizeAuto = true;
  std::uint32_t fps = 60;
  std::uint32_t bitrateMbps = 20;
  media::RateControl rateControl = media::RateControl::Vbr;
  std::string hotkeySave = "Ctrl+Shift+F10";
  std::optional<std::string> microphoneDevice;
  std::optional<std::string> saveDir;
  std::optional<std::string> encoder;
  media::encode::VideoCodec codec = media::encode::VideoCodec::H264;
  bool allowSoftwareCodec = false;
  bool autoStart = false;

  bool operator==(const ReplaySettings&) const = default;

  // The bounds of every loaded, saved or started copy.
  ReplaySettings normalize() const;
  // The fifteen keys in order.
  nlohmann::ordered_json to_json() const;
  // A command argument (no positions in the messages).
  static Result<ReplaySettings> from_value(const nlohmann::ordered_json& v);
};

namespace commands {

// A document's text by the strict rules ("seconds", "width", "height", "fps", "hotkeySave" and
// "autoStart" are required).
Result<ReplaySettings> parse(std::string_view text);
// <roaming app folder>/replay.json.
Result<std::filesystem::path> settings_path();
// Never fails; a file that does not read is moved aside ("replay.corrupt-<secs>.json").
ReplaySettings load_settings();
// Writes the normalised copy and returns it.
Result<ReplaySettings> save_settings(const ReplaySettings& settings);

}  // namespace commands
}  // namespace varo::replay
