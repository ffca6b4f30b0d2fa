#pragma once
// What recordings and the replay buffer both keep in their settings: the recording source and its
// reading, the lenient enumerated fields, the settings files' common handling (roaming folder,
// corrupt copies set aside, replacement writes), the default recordings folder, and the file-name
// template language of recordings and saved replays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "media/encode/encoders.hpp"

namespace varo::media {

// ---- Recording source -------------------------------------------------------------------------

struct DisplaySource {
  std::uint32_t index = 0;
  std::string label;
  bool operator==(const DisplaySource&) const = default;
};
struct WindowSource {
  std::int64_t hwnd = 0;  // the X11 window id with the same bits
  std::string title;
  bool operator==(const WindowSource&) const = default;
};
struct ProcessSource {
  std::string executable;
  std::string label;
  bool operator==(const ProcessSource&) const = default;
};
using RecorderSource = std::variant<DisplaySource, WindowSource, ProcessSource>;

// Where a value being read came from: a strictly parsed file (positions known) or a command
// argument (no positions).
struct ReadOrigin {
  const jsonutil::StrictDoc* doc = nullptr;
  std::string at(std::string_view pointer) const { return doc ? doc->at(pointer) : std::string(); }
};

// null → none; an object tagged by "kind" (anywhere in it) or the sequence [kind, field, field].
Result<std::optional<RecorderSource>> read_source(const nlohmann::ordered_json& v, const ReadOrigin& origin,
                                                  std::string_view pointer);
// null, or {"kind", then the variant's two fields}.
nlohmann::ordered_json source_json(const std::optional<RecorderSource>& source);

// ---- Enumerated settings ------------------------------------------------------------------------

enum class RateControl { Vbr, Cbr };
enum class RecordingContainer { Hybrid, Split };

// Lenient: Unicode white space trimmed, ASCII lower-cased, anything unknown gives the default.
RateControl rate_control_from_text(std::string_view text);
RecordingContainer container_from_text(std::string_view text);
encode::VideoCodec codec_from_text(std::string_view text);
std::string_view rate_control_text(RateControl v);
std::string_view container_text(RecordingContainer v);

inline constexpr std::string_view kDefaultTemplate = "{产品名}_{日期}_{时间}";

namespace settings {

// The user's Videos folder (xdg-user-dir VIDEOS, else ~/Videos) joined with "VaroVodorez".
std::filesystem::path default_save_dir();

// <roaming app folder>/<name>; the error names the missing folder.
Result<std::filesystem::path> config_file(std::string_view name);
// Writes `text` through a temporary file "<name>.tmp.<ms>.<pid>" beside `file` and renames it over
// `file`; errors carry the system text.
Status replace_file(const std::filesystem::path& file, std::string_view text);

// ---- File names -------------------------------------------------------------------------------

struct FileNameContext {
  std::string product;  // "VT" or "VT回放"
  std::string codec;    // "H264", "H265", "AV1"
  std::uint32_t fps = 0, width = 0, height = 0;
  std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// English aliases replaced by their Chinese placeholders.
std::string normalize_template(std::string_view tmpl);
// The file name with ".mp4", or the reason the template is refused (Chinese).
Result<std::string> render_file_name(std::string_view tmpl, const FileNameContext& ctx,
                                     const std::filesystem::path& save_dir);

// The template recordings are named with now (the recording settings' "fileNameTemplate"); the
// recorder registers where it comes from, and the default template stands in until it has.
void set_file_name_template_source(std::function<std::string()> source);
std::string file_name_template();

}  // namespace settings
}  // namespace varo::media
