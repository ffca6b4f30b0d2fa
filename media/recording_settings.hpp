#pragma once
// What recordings and the replay buffer both keep in their settings: the recording source and its
// reading, the lenient enumerated fields, the settings files' common handling (roaming folder,
// corrupt copies set aside, replacement writes), the default recordings folder, and the file-name
// template language of recordings and saved replays.
#include <algorithm>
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
#include "core/state_file.hpp"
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

// ---- Picture limits and shared fields ---------------------------------------------------------

// Holds the picture settings of a recording or of the replay buffer (their members width, height,
// fps, bitrateMbps) to what both accept: an even width of 320..3840 and height of 240..2160,
// 1..240 pictures a second (0 is 1) and 5..100 Mbit/s.
template <class Settings>
void bound_picture(Settings& s) {
  auto even_within = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return std::clamp(v, lo, hi) & ~1u; };
  s.width = even_within(s.width, 320, 3840);
  s.height = even_within(s.height, 240, 2160);
  s.fps = s.fps == 0 ? 1 : std::min(s.fps, 240u);
  s.bitrateMbps = std::clamp(s.bitrateMbps, 5u, 100u);
}

// An optional text field as the settings files write it: the text, or null.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text);

namespace settings {

// The user's Videos folder (xdg-user-dir VIDEOS, else ~/Videos) joined with "VaroVodorez".
std::filesystem::path default_save_dir();

// <roaming app folder>/<name>; the error names the missing folder.
Result<std::filesystem::path> config_file(std::string_view name);
// Writes `text` through a temporary file "<name>.tmp.<ms>.<pid>" beside `file` and renames it over
// `file`; errors carry the system text.
Status replace_file(const std::filesystem::path& file, std::string_view text);

// The text of the settings file `kind` at `file`; none (the defaults apply) when it is missing,
// refused by the reader or no UTF-8.
std::optional<std::string> read_text(const state_file::Kind& kind, const std::filesystem::path& file);
// A settings file that read but does not parse: set aside with the parser's words, which go to
// the log only; the defaults apply whether or not it could be moved.
void set_aside_damaged(const state_file::Kind& kind, const std::filesystem::path& file, std::string_view error);

// The settings in the file `kind` at `file` as `parse` reads them (a Result<T> of its text); none
// (the defaults apply) when the file is missing or unreadable, or when it does not parse, which
// sets it aside.
template <class Parse>
auto read_file(const state_file::Kind& kind, const std::filesystem::path& file, Parse parse)
    -> std::optional<typename decltype(parse(std::string_view{}))::value_type> {
  const auto text = read_text(kind, file);
  if (!text) return std::nullopt;
  auto parsed = parse(std::string_view(*text));
  if (parsed) return std::move(*parsed);
  set_aside_damaged(kind, file, parsed.error());
  return std::nullopt;
}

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
