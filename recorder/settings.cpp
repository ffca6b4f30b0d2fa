#include "recorder/settings.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::recorder {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;

// ---- Recording source -------------------------------------------------------------------------

namespace {

constexpr std::string_view kWhole = "internally tagged enum RecorderSource";

std::string variant_name(std::string_view kind) {
  if (kind == "window") return "struct variant RecorderSource::Window";
  if (kind == "display") return "struct variant RecorderSource::Display";
  return "struct variant RecorderSource::Process";
}

// The variant's two field names in order.
std::array<const char*, 2> variant_fields(std::string_view kind) {
  if (kind == "display") return {"index", "label"};
  if (kind == "window") return {"hwnd", "title"};
  return {"executable", "label"};
}

Result<RecorderSource> build_source(std::string_view kind, const json& f1, const json& f2, const ReadOrigin& o,
                                    const std::string& p1, const std::string& p2) {
  if (kind == "display")
    return RecorderSource(
        DisplaySource{VARO_TRY(jsonutil::read_u32(f1, o.at(p1))), VARO_TRY(jsonutil::read_string(f2, o.at(p2)))});
  if (kind == "window")
    return RecorderSource(
        WindowSource{VARO_TRY(jsonutil::read_i64(f1, o.at(p1))), VARO_TRY(jsonutil::read_string(f2, o.at(p2)))});
  return RecorderSource(
      ProcessSource{VARO_TRY(jsonutil::read_string(f1, o.at(p1))), VARO_TRY(jsonutil::read_string(f2, o.at(p2)))});
}

Result<std::string> read_kind(const json& v, const ReadOrigin& o, const std::string& pointer) {
  if (!v.is_string())
    return fail(fmt::format("invalid type: {}, expected variant identifier{}", jsonutil::describe_found(v), o.at(pointer)));
  const auto& k = v.get_ref<const std::string&>();
  if (k != "display" && k != "window" && k != "process")
    return fail(fmt::format("unknown variant `{}`, expected one of `display`, `window`, `process`{}", k, o.at(pointer)));
  return k;
}

}  // namespace

Result<std::optional<RecorderSource>> read_source(const json& v, const ReadOrigin& o, std::string_view pointer) {
  const std::string base(pointer);
  if (v.is_null()) return std::optional<RecorderSource>();
  if (v.is_array()) {
    if (v.empty()) return fail(fmt::format("invalid length 0, expected {}{}", kWhole, o.at(base)));
    const auto kind = VARO_TRY(read_kind(v[0], o, base + "/0"));
    if (v.size() != 3)
      return fail(fmt::format("invalid length {}, expected {} with 2 elements{}", v.size() - 1, variant_name(kind),
                              o.at(base)));
    return std::optional<RecorderSource>(VARO_TRY(build_source(kind, v[1], v[2], o, base + "/1", base + "/2")));
  }
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected {}{}", jsonutil::describe_found(v), kWhole, o.at(base)));
  auto kit = v.find("kind");
  if (kit == v.end()) return fail(fmt::format("missing field `kind`{}", o.at(base)));
  const auto kind = VARO_TRY(read_kind(*kit, o, base + "/kind"));
  const auto names = variant_fields(kind);
  const json* f[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return fail(fmt::format("missing field `{}`{}", names[i], o.at(base)));
    f[i] = &*it;
  }
  return std::optional<RecorderSource>(VARO_TRY(
      build_source(kind, *f[0], *f[1], o, base + "/" + names[0], base + "/" + names[1])));
}

ordered_json source_json(const std::optional<RecorderSource>& source) {
  if (!source) return nullptr;
  ordered_json j = ordered_json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, DisplaySource>) {
          j["kind"] = "display";
          j["index"] = s.index;
          j["label"] = s.label;
        } else if constexpr (std::is_same_v<T, WindowSource>) {
          j["kind"] = "window";
          j["hwnd"] = s.hwnd;
          j["title"] = s.title;
        } else {
          j["kind"] = "process";
          j["executable"] = s.executable;
          j["label"] = s.label;
        }
      },
      *source);
  return j;
}

// ---- Enumerations -----------------------------------------------------------------------------

namespace {
std::string lenient_key(std::string_view text) { return text::ascii_lower(text::trim_unicode(text)); }
}  // namespace

RateControl rate_control_from_text(std::string_view t) {
  return lenient_key(t) == "cbr" ? RateControl::Cbr : RateControl::Vbr;
}
RecordingContainer container_from_text(std::string_view t) {
  return lenient_key(t) == "split" ? RecordingContainer::Split : RecordingContainer::Hybrid;
}
VideoCodec codec_from_text(std::string_view t) {
  const auto k = lenient_key(t);
  if (k == "hevc" || k == "h265") return VideoCodec::Hevc;
  if (k == "av1") return VideoCodec::Av1;
  return VideoCodec::H264;
}
std::string_view rate_control_text(RateControl v) { return v == RateControl::Cbr ? "cbr" : "vbr"; }
std::string_view container_text(RecordingContainer v) { return v == RecordingContainer::Split ? "split" : "hybrid"; }

// ---- Settings record --------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 16> kKeys = {
    "source",     "width",           "height",       "fps",       "sizeAuto", "bitrateMbps",
    "rateControl", "microphoneDevice", "hotkeyStop", "hotkeyPause", "saveDir", "container",
    "encoder",    "codec",           "allowSoftwareCodec", "fileNameTemplate"};

Result<std::string> read_enum_text(const json& v, std::string_view where) { return jsonutil::read_string(v, where); }

Status read_field(RecorderSettings& s, std::size_t i, const json& v, const ReadOrigin& o, const std::string& p) {
  const std::string w = o.at(p);
  switch (i) {
    case 0: s.source = VARO_TRY(read_source(v, o, p)); break;
    case 1: s.width = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 2: s.height = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 3: s.fps = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 4: s.sizeAuto = VARO_TRY(jsonutil::read_bool(v, w)); break;
    case 5: s.bitrateMbps = VARO_TRY(jsonutil::read_u32(v, w)); break;
    case 6: s.rateControl = rate_control_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 7: s.microphoneDevice = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 8: s.hotkeyStop = VARO_TRY(jsonutil::read_string(v, w)); break;
    case 9: s.hotkeyPause = VARO_TRY(jsonutil::read_string(v, w)); break;
    case 10: s.saveDir = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 11: s.container = container_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 12: s.encoder = VARO_TRY(jsonutil::read_opt_string(v, w)); break;
    case 13: s.codec = codec_from_text(VARO_TRY(read_enum_text(v, w))); break;
    case 14: s.allowSoftwareCodec = VARO_TRY(jsonutil::read_bool(v, w)); break;
    case 15: s.fileNameTemplate = VARO_TRY(jsonutil::read_string(v, w)); break;
    default: break;
  }
  return {};
}

Result<RecorderSettings> read_settings(const json& v, const ReadOrigin& o) {
  RecorderSettings s;
  if (v.is_array()) {
    if (v.size() > kKeys.size())
      return fail(fmt::format("invalid length {}, expected struct RecorderSettings with 16 elements{}", v.size(), o.at("")));
    for (std::size_t i = 0; i < v.size(); ++i) VARO_TRY(read_field(s, i, v[i], o, "/" + std::to_string(i)));
    return s;
  }
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected struct RecorderSettings{}", jsonutil::describe_found(v), o.at("")));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = v.find(kKeys[i]);
    if (it != v.end()) VARO_TRY(read_field(s, i, *it, o, std::string("/") + kKeys[i]));
  }
  return s;
}

std::uint32_t even_clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return std::clamp(v, lo, hi) & ~1u; }

}  // namespace

Result<RecorderSettings> RecorderSettings::from_value(const json& v) { return read_settings(v, ReadOrigin{}); }

RecorderSettings RecorderSettings::bounded() const {
  RecorderSettings b = *this;
  b.width = even_clamp(width, 320, 3840);
  b.height = even_clamp(height, 240, 2160);
  b.fps = fps == 0 ? 1 : std::min(fps, 240u);
  b.bitrateMbps = std::clamp(bitrateMbps, 5u, 100u);
  return b;
}

ordered_json RecorderSettings::to_json() const {
  auto opt = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
  ordered_json j = ordered_json::object();
  j["source"] = source_json(source);
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  j["sizeAuto"] = sizeAuto;
  j["bitrateMbps"] = bitrateMbps;
  j["rateControl"] = rate_control_text(rateControl);
  j["microphoneDevice"] = opt(microphoneDevice);
  j["hotkeyStop"] = hotkeyStop;
  j["hotkeyPause"] = hotkeyPause;
  j["saveDir"] = opt(saveDir);
  j["container"] = container_text(container);
  j["encoder"] = opt(encoder);
  j["codec"] = commands::codec_id(codec);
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
  return read_settings(doc.value, ReadOrigin{&doc});
}

Result<fs::path> config_file(std::string_view name) {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("无法定位应用数据目录：找不到漫游应用数据目录（APPDATA / XDG_CONFIG_HOME / HOME 均不可用）");
  return *dir / name;
}

Result<fs::path> settings_path() { return config_file("recorder.json"); }

void set_aside_corrupt(const fs::path& file, std::string_view error, std::string_view target, std::string_view what) {
  const fs::path backup = corrupt_backup_path(file);
  std::error_code ec;
  fs::rename(file, backup, ec);
  if (!ec)
    applog::log("warn", target, fmt::format("{}损坏（{}），已备份到 {} 并回落默认值", what, error, paths::display(backup)));
  else
    applog::log("warn", target, fmt::format("{}损坏（{}），备份失败：{}；本次按默认值运行", what, error, ec.message()));
}

fs::path corrupt_backup_path(const fs::path& file) {
  const long long secs = atomic_file::now_unix_ms() / 1000;
  fs::path p = file;
  p.replace_extension(fmt::format("corrupt-{}.json", secs));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(p, ec))) {
    p = file;
    p.replace_extension(fmt::format("corrupt-{}-{}.json", secs, static_cast<long>(::getpid())));
  }
  return p;
}

Status replace_file(const fs::path& file, std::string_view text) {
  atomic_file::Options opt;
  opt.names = atomic_file::dotted_names();
  return atomic_file::write_file_atomic(file, text, opt);
}

RecorderSettings load() {
  RecorderSettings s;
  auto path = settings_path();
  if (!path) return s;
  auto bytes = io::read_file(path->c_str());
  if (bytes && text::is_valid_utf8(*bytes)) {
    auto parsed = parse(*bytes);
    if (parsed)
      s = std::move(*parsed);
    else
      set_aside_corrupt(*path, parsed.error(), kLogTarget, "录制设置文件");
  }
  if (s.sizeAuto) s.fps = 60;
  if (auto t = normalize_template(s.fileNameTemplate); t != s.fileNameTemplate) s.fileNameTemplate = std::move(t);
  return s;
}

std::string file_text(const RecorderSettings& s) {
  return s.bounded().to_json().dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status save(const RecorderSettings& s) {
  const auto path = VARO_TRY(settings_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("创建配置目录失败：{}", ec.message()));
  const std::string text = file_text(s);
  if (auto r = replace_file(path, text); !r) return fail(fmt::format("写入设置失败：{}", r.error()));
  return {};
}

fs::path default_save_dir() { return paths::recordings_dir(); }

fs::path effective_save_dir(const std::optional<std::string>& save_dir) {
  if (!save_dir) return default_save_dir();
  const std::string_view t = text::trim_unicode(*save_dir);
  if (t.empty()) return default_save_dir();
  if (t.front() != '/' || t.find("://") != std::string_view::npos) {
    applog::log("warn", kLogTarget,
                fmt::format("保存目录「{}」不是本机绝对路径，已改用默认目录 {}", t, paths::display(default_save_dir())));
    return default_save_dir();
  }
  return fs::path(std::string(t));
}

}  // namespace settings
}  // namespace varo::recorder
