/*
 * Converts the recorder settings between JSON and their record, keeps them in a file and works out
 * the folder recordings go to. Values from the view and text from the file pass through the same
 * reader, which starts from the defaults and overwrites the fields it finds. Loading falls back to
 * those defaults instead of failing, whereas saving reports its errors and writes a bounded copy.
 */
#include "recorder/settings.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::recorder {

const state_file::Kind kSettingsFile{"recorder.json",
                                     "录制设置文件",
                                     "recorder",
                                     1u << 20,
                                     state_file::Aside::ExtensionSecs,
                                     "录制设置文件损坏（{0}），已备份到 {1} 并回落默认值",
                                     "录制设置文件损坏（{0}），备份失败：{1}；本次按默认值运行"};

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;

// ---- Settings record --------------------------------------------------------------------------

namespace {

// The position of a key is its case number in read_field and its place in the array form. A new
// key therefore needs a matching case, a new array size and a new count in the length message;
// reordering would change what stored arrays mean.
constexpr std::array<const char*, 16> kKeys = {
    "source",          "width",       "height",           "fps",        "sizeAuto",
    "bitrateMbps",     "rateControl", "microphoneDevice", "hotkeyStop", "hotkeyPause",
    "saveDir",         "container",   "encoder",          "codec",      "allowSoftwareCodec",
    "fileNameTemplate"};

Result<std::string> read_enum_text(const json& v, std::string_view where) { return jsonutil::read_string(v, where); }

// The path p is a JSON pointer such as /width, turned into a place for the error text. A value of
// the wrong kind returns before the assignment, so the field keeps what it had.
Status read_field(RecorderSettings& s, std::size_t i, const json& v, const media::ReadOrigin& o, const std::string& p) {
  const std::string w = o.at(p);
  switch (i) {
    case 0: s.source = VARO_TRY(media::read_source(v, o, p)); break;
    case 1: s.width = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 2: s.height = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 3: s.fps = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 4: s.sizeAuto = VARO_TRY(jsonutil::read_bool(v, w)); break;
    case 5: s.bitrateMbps = VARO_TRY(jsonutil::read_u32(v, w)); break;
    // The conversion from text to the setting has no failure to pass on, so just the reading of
    // the text can fail here; container and codec work the same way.
    case 6: s.rateControl = media::rate_control_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 7: s.microphoneDevice = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 8: s.hotkeyStop = VARO_TRY(jsonutil::read_string(v, w)); break;
    case 9: s.hotkeyPause = VARO_TRY(jsonutil::read_string(v, w)); break;
    case 10: s.saveDir = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 11: s.container = media::container_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 12: s.encoder = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 13: s.codec = media::codec_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 14: s.allowSoftwareCodec = VARO_TRY(jsonutil::read_bool(v, w)); break;
    case 15: s.fileNameTemplate = VARO_TRY(jsonutil::read_string(v, w)); break;
    default: break;
  }
  return {};
}

Result<RecorderSettings> read_settings(const json& v, const media::ReadOrigin& o) {
  RecorderSettings s;
  // The array form goes by position and may be short: two elements fill source and width, the rest
  // keep their defaults. More than 16 are refused, since no key belongs to them.
  if (v.is_array()) {
    if (v.size() > kKeys.size())
      return fail(
          fmt::format("invalid length {}, expected struct RecorderSettings with 16 elements{}", v.size(), o.at("")));
    for (std::size_t i = 0; i < v.size(); ++i) VARO_TRY(read_field(s, i, v[i], o, "/" + std::to_string(i)));
    return s;
  }
  if (!v.is_object())
    return fail(
        fmt::format("invalid type: {}, expected struct RecorderSettings{}", jsonutil::describe_found(v), o.at("")));
  // Walks the known keys, not the document's, so unknown keys are ignored and missing ones keep
  // their defaults. One bad value fails the whole record, and with several the first in key order
  // is reported.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = v.find(kKeys[i]);
    if (it != v.end()) VARO_TRY(read_field(s, i, *it, o, std::string("/") + kKeys[i]));
  }
  return s;
}

}  // namespace

Result<RecorderSettings> RecorderSettings::from_value(const json& v) { return read_settings(v, media::ReadOrigin{}); }

// Works on a copy, so the caller's settings keep their values even when the written ones are cut
// to the limits.
RecorderSettings RecorderSettings::bounded() const {
  RecorderSettings b = *this;
  media::bound_picture(b);
  return b;
}

// Writes the same keys in the same order as the reader's table. Unset optional texts become null,
// and the codec is stored by its id, not by the label shown to users.
ordered_json RecorderSettings::to_json() const {
  const auto opt = media::text_or_null;
  ordered_json j = ordered_json::object();
  j["source"] = media::source_json(source);
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  j["sizeAuto"] = sizeAuto;
  j["bitrateMbps"] = bitrateMbps;
  j["rateControl"] = media::rate_control_text(rateControl);
  j["microphoneDevice"] = opt(microphoneDevice);
  j["hotkeyStop"] = hotkeyStop;
  j["hotkeyPause"] = hotkeyPause;
  j["saveDir"] = opt(saveDir);
  j["container"] = media::container_text(container);
  j["encoder"] = opt(encoder);
  j["codec"] = media::encode::codec_id(codec);
  j["allowSoftwareCodec"] = allowSoftwareCodec;
  j["fileNameTemplate"] = fileNameTemplate;
  return j;
}

namespace settings {

namespace {
constexpr std::string_view kLogTarget = "recorder";
}

Result<RecorderSettings> parse(std::string_view text) {
  const auto doc = VARO_TRY(jsonutil::parse_strict(text));
  // The origin points to the parsed document, which lives until the reader returns, so errors can
  // name a place in the text.
  return read_settings(doc.value, media::ReadOrigin{&doc});
}

Result<fs::path> settings_path() { return media::settings::config_file("recorder.json"); }

// An unknown path or a file that cannot be read leaves the defaults in place, so the caller gets
// usable settings in either case.
RecorderSettings load() {
  RecorderSettings s;
  if (auto path = settings_path())
    if (auto read = media::settings::read_file(kSettingsFile, *path, parse)) s = std::move(*read);
  // Automatic size overrides the stored frame rate: a file with 30 and sizeAuto set loads as 60.
  // Neither this nor the tidied template is written back here.
  if (s.sizeAuto) s.fps = 60;
  if (auto t = media::settings::normalize_template(s.fileNameTemplate); t != s.fileNameTemplate)
    s.fileNameTemplate = std::move(t);
  return s;
}

std::string file_text(const RecorderSettings& s) {
  // Two-space indent with non-ASCII text kept readable. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw.
  return s.bounded().to_json().dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status save(const RecorderSettings& s) {
  const auto path = VARO_TRY(settings_path());
  std::error_code ec;
  // On a first save the folder may not exist yet; one that is already there is no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建配置目录失败：" + text::error_code_text_with_detail(ec));
  const std::string text = file_text(s);
  if (auto r = media::settings::replace_file(path, text); !r) return fail(fmt::format("写入设置失败：{}", r.error()));
  return {};
}

fs::path effective_save_dir(const std::optional<std::string>& save_dir) {
  if (!save_dir) return media::settings::default_save_dir();
  const std::string_view t = text::trim_unicode(*save_dir);
  // Unset and blank both mean the default folder and are not worth a warning. This test must also
  // come first, because front() needs a character to look at.
  if (t.empty()) return media::settings::default_save_dir();
  if (t.front() != '/' || t.find("://") != std::string_view::npos) {
    applog::log("warn", kLogTarget,
                fmt::format("保存目录「{}」不是本机绝对路径，已改用默认目录 {}", t,
                            paths::display(media::settings::default_save_dir())));
    return media::settings::default_save_dir();
  }
  return fs::path(std::string(t));
}

}  // namespace settings
}  // namespace varo::recorder
