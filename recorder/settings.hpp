#pragma once
// Recording settings ("recorder.json") and the effective recordings folder. What the replay buffer
// shares with them (sources, enumerated fields, file names) is in media/recording_settings.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "core/state_file.hpp"
#include "media/encode/encoders.hpp"
#include "media/recording_settings.hpp"

namespace varo::recorder {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kSettingsFile;

struct RecorderSettings {
  std::optional<media::RecorderSource> source;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  bool sizeAuto = true;
  std::uint32_t bitrateMbps = 20;
  media::RateControl rateControl = media::RateControl::Vbr;
  std::optional<std::string> microphoneDevice;
  std::string hotkeyStop = "Ctrl+Alt+S";
  std::string hotkeyPause = "Ctrl+Alt+G";
  std::optional<std::string> saveDir;
  media::RecordingContainer container = media::RecordingContainer::Hybrid;
  std::optional<std::string> encoder;
  media::encode::VideoCodec codec = media::encode::VideoCodec::H264;
  bool allowSoftwareCodec = false;
  std::string fileNameTemplate = std::string(media::kDefaultTemplate);

  bool operator==(const RecorderSettings&) const = default;

  // A command argument: an object by key or the fields in order; the reader's error otherwise.
  static Result<RecorderSettings> from_value(const nlohmann::ordered_json& v);
  // The copy that a save writes: size, rate and bit rate within their bounds.
  RecorderSettings bounded() const;
  // The sixteen keys in declared order.
  nlohmann::ordered_json to_json() const;
};

namespace settings {

// A document's text (the file's content) by the strict rules.
Result<RecorderSettings> parse(std::string_view text);

// <roaming app folder>/recorder.json.
Result<std::filesystem::path> settings_path();
// Never fails: defaults for a missing, unreadable or non-UTF-8 file; a file that does not read is
// moved aside ("recorder.corrupt-<secs>.json") with one warn line. sizeAuto forces 60 fps, and
// template aliases become the Chinese placeholders.
RecorderSettings load();
Status save(const RecorderSettings& settings);
// The pretty file form of the bounded copy.
std::string file_text(const RecorderSettings& settings);
// The folder recordings go to: `saveDir` trimmed when it is an absolute local path; blank or none
// gives the default; anything else (relative, "tcp://…") gives the default with one warn line,
// because the value also arrives through settings sync.
std::filesystem::path effective_save_dir(const std::optional<std::string>& save_dir);

}  // namespace settings
}  // namespace varo::recorder
