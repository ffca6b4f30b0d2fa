/*
 * Turns the replay settings between JSON and a ReplaySettings record, and loads and saves them on
 * disk. Text goes through parse and a JSON value through from_value; both end in read_settings,
 * which checks presence and types but not bounds. Bounds are the work of normalize, which loading
 * applies after reading and saving applies before writing. A value from parse or from_value is
 * therefore still unbounded, and its caller has to normalise it.
 */
#include "replay/settings.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::replay {

const state_file::Kind kSettingsFile{"replay.json",
                                     "回放设置文件",
                                     "replay",
                                     1u << 20,
                                     state_file::Aside::ExtensionSecs,
                                     "回放设置文件损坏（{0}），已备份到 {1} 并回落默认值",
                                     "回放设置文件损坏（{0}），备份失败：{1}；本次按默认值运行"};

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;
using media::ReadOrigin;

namespace {

// Must stay equal to the initialiser of hotkeySave in the header: load_settings can return a
// default record that never went through normalize.
constexpr std::string_view kDefaultHotkey = "Ctrl+Shift+F10";

Result<ReplaySettings> read_settings(const json& v, const ReadOrigin& o) {
  if (!v.is_object())
    return fail(
        fmt::format("invalid type: {}, expected struct ReplaySettings{}", jsonutil::describe_found(v), o.at("")));
  ReplaySettings s;
  // Null means the key is absent. A key that holds a JSON null yields a pointer, so its reader
  // decides whether null is acceptable.
  auto field = [&](const char* key) -> const json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto at = [&](const char* key) { return o.at(std::string("/") + key); };
  // Runs before any value is read, because the required keys below are dereferenced without a
  // check. It also means a missing key is reported ahead of a wrong type elsewhere.
  for (const char* key : {"seconds", "width", "height", "fps", "hotkeySave", "autoStart"})
    if (!field(key)) return fail(fmt::format("missing field `{}`{}", key, o.at("")));
  // An absent optional key leaves the record's default: without "bitrateMbps" the rate stays 20.
  // One that is present but malformed fails the whole read.
  if (auto* f = field("source")) s.source = VARO_TRY(media::read_source(*f, o, "/source"));
  s.seconds = VARO_TRY(jsonutil::read_u32(*field("seconds"), at("seconds")));
  s.width = VARO_TRY(jsonutil::read_u32(*field("width"), at("width")));
  s.height = VARO_TRY(jsonutil::read_u32(*field("height"), at("height")));
  if (auto* f = field("sizeAuto")) s.sizeAuto = VARO_TRY(jsonutil::read_bool(*f, at("sizeAuto")));
  s.fps = VARO_TRY(jsonutil::read_u32(*field("fps"), at("fps")));
  if (auto* f = field("bitrateMbps")) s.bitrateMbps = VARO_TRY(jsonutil::read_u32(*f, at("bitrateMbps")));
  // Only a value that is not a string fails here; turning the text into the enum has no error
  // path. The same holds for "codec".
  if (auto* f = field("rateControl"))
    s.rateControl = media::rate_control_from_text(VARO_TRY(jsonutil::read_string(*f, at("rateControl"))));
  s.hotkeySave = VARO_TRY(jsonutil::read_string(*field("hotkeySave"), at("hotkeySave")));
  if (auto* f = field("microphoneDevice"))
    s.microphoneDevice = VARO_TRY(jsonutil::read_opt_string(*f, at("microphoneDevice")));
  if (auto* f = field("saveDir")) s.saveDir = VARO_TRY(jsonutil::read_opt_string(*f, at("saveDir")));
  if (auto* f = field("encoder")) s.encoder = VARO_TRY(jsonutil::read_opt_string(*f, at("encoder")));
  if (auto* f = field("codec")) s.codec = media::codec_from_text(VARO_TRY(jsonutil::read_string(*f, at("codec"))));
  if (auto* f = field("allowSoftwareCodec"))
    s.allowSoftwareCodec = VARO_TRY(jsonutil::read_bool(*f, at("allowSoftwareCodec")));
  s.autoStart = VARO_TRY(jsonutil::read_bool(*field("autoStart"), at("autoStart")));
  return s;
}

}  // namespace

ReplaySettings ReplaySettings::normalize() const {
  ReplaySettings s = *this;
  // Earlier defaults: "Alt+F10", then "Ctrl+Alt+F10", which X keeps for switching consoles, so a
  // setting that still holds it moves to the key that works.
  if (const auto held = text::trim_unicode(s.hotkeySave); held == "Alt+F10" || held == "Ctrl+Alt+F10")
    s.hotkeySave = std::string(kDefaultHotkey);
  // A stored 5 becomes 15 and 7200 becomes 1800; neither is an error.
  s.seconds = std::clamp(s.seconds, 15u, 1800u);
  media::bound_picture(s);
  // Trimming serves the test only: a hotkey with other text keeps its surrounding spaces.
  if (text::trim_unicode(s.hotkeySave).empty()) s.hotkeySave = std::string(kDefaultHotkey);
  return s;
}

ordered_json ReplaySettings::to_json() const {
  const auto opt = media::text_or_null;
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the file. A new setting needs a line here and one in read_settings, or it is lost on the next
  // load.
  ordered_json j = ordered_json::object();
  j["source"] = media::source_json(source);
  j["seconds"] = seconds;
  j["width"] = width;
  j["height"] = height;
  j["sizeAuto"] = sizeAuto;
  j["fps"] = fps;
  j["bitrateMbps"] = bitrateMbps;
  j["rateControl"] = media::rate_control_text(rateControl);
  j["hotkeySave"] = hotkeySave;
  j["microphoneDevice"] = opt(microphoneDevice);
  j["saveDir"] = opt(saveDir);
  j["encoder"] = opt(encoder);
  j["codec"] = media::encode::codec_id(codec);
  j["allowSoftwareCodec"] = allowSoftwareCodec;
  j["autoStart"] = autoStart;
  return j;
}

Result<ReplaySettings> ReplaySettings::from_value(const json& v) { return read_settings(v, ReadOrigin{}); }

namespace commands {

Result<ReplaySettings> parse(std::string_view text) {
  const auto doc = VARO_TRY(jsonutil::parse_strict(text));
  // The origin borrows `doc`, which outlives the call.
  return read_settings(doc.value, ReadOrigin{&doc});
}

Result<fs::path> settings_path() { return media::settings::config_file("replay.json"); }

ReplaySettings load_settings() {
  auto path = settings_path();
  // With no path there is nothing to read, and the session runs on defaults.
  if (!path) return {};
  auto read = media::settings::read_file(kSettingsFile, *path, parse);
  return read ? read->normalize() : ReplaySettings{};
}

Result<ReplaySettings> save_settings(const ReplaySettings& settings) {
  const auto path = VARO_TRY(settings_path());
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so `ec` is tested and not the returned bool,
  // which is false in that case too.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建配置目录失败：" + text::error_code_text_with_detail(ec));
  const ReplaySettings n = settings.normalize();
  // With the default handler, dump throws on invalid UTF-8; replace writes U+FFFD instead, so a
  // bad byte in a path or device name cannot abort the save.
  const std::string text = n.to_json().dump(2, ' ', false, ordered_json::error_handler_t::replace);
  if (auto r = media::settings::replace_file(path, text); !r)
    return fail(fmt::format("写入回放设置失败：{}", r.error()));
  // Callers should go on with this copy, since it can differ from what they passed in.
  return n;
}

}  // namespace commands
}  // namespace varo::replay
