/*
 * Converts recording settings between stored text or JSON and typed values, and gives access to
 * the files and the file-name template behind them. Recording sources are read strictly, with
 * errors that point at the offending JSON value, whereas the enumeration readers accept any text
 * and fall back to a default. The template comes from a replaceable callback held in mutex-guarded
 * globals. File reading, replacement and setting aside are passed on to state_file and
 * atomic_file.
 */
#include "media/recording_settings.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::media {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;

// ---- Recording source -------------------------------------------------------------------------

namespace {

constexpr std::string_view kWhole = "internally tagged enum RecorderSource";

// Any kind other than window or display is named as the process variant, here and in the next two
// helpers, so callers must have passed the kind through read_kind first.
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

// `f1` and `f2` must come in the order given by variant_fields, and `p1` and `p2` are their JSON
// pointers for error messages. Braced initialisers are evaluated left to right, so when both
// fields are wrong the first one is reported.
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

// The match is exact, with no trimming or case folding: "Display" is an unknown variant.
Result<std::string> read_kind(const json& v, const ReadOrigin& o, const std::string& pointer) {
  if (!v.is_string())
    return fail(
        fmt::format("invalid type: {}, expected variant identifier{}", jsonutil::describe_found(v), o.at(pointer)));
  const auto& k = v.get_ref<const std::string&>();
  if (k != "display" && k != "window" && k != "process")
    return fail(
        fmt::format("unknown variant `{}`, expected one of `display`, `window`, `process`{}", k, o.at(pointer)));
  return k;
}

}  // namespace

// Null is a success holding no source, which callers must tell apart from a failure. Otherwise two
// forms are accepted: ["display", 0, "Main"] means the same as {"kind": "display", "index": 0,
// "label": "Main"}. The array needs exactly three elements, while additional object keys are
// ignored.
Result<std::optional<RecorderSource>> read_source(const json& v, const ReadOrigin& o, std::string_view pointer) {
  const std::string base(pointer);
  if (v.is_null()) return std::optional<RecorderSource>();
  if (v.is_array()) {
    if (v.empty()) return fail(fmt::format("invalid length 0, expected {}{}", kWhole, o.at(base)));
    const auto kind = VARO_TRY(read_kind(v[0], o, base + "/0"));
    // The kind is checked before the length, so the message can name the variant. The count leaves
    // out the kind itself: ["window"] is reported as length 0 where 2 elements are expected.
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
  // Both fields are looked up before either is converted, so a missing second field is reported
  // ahead of a wrongly typed first one.
  const json* f[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return fail(fmt::format("missing field `{}`{}", names[i], o.at(base)));
    f[i] = &*it;
  }
  return std::optional<RecorderSource>(
      VARO_TRY(build_source(kind, *f[0], *f[1], o, base + "/" + names[0], base + "/" + names[1])));
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json source_json(const std::optional<RecorderSource>& source) {
  if (!source) return nullptr;
  ordered_json j = ordered_json::object();
  // The keys written here must match variant_fields, or read_source could not read the result
  // back. The last branch takes every type not named above it, so a new source type needs its own
  // branch.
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

// Cannot fail: " CBR " gives Cbr, and unknown or empty text gives Vbr. The container and codec
// readers work the same way, falling back to Hybrid and H264.
RateControl rate_control_from_text(std::string_view t) {
  return lenient_key(t) == "cbr" ? RateControl::Cbr : RateControl::Vbr;
}
RecordingContainer container_from_text(std::string_view t) {
  return lenient_key(t) == "split" ? RecordingContainer::Split : RecordingContainer::Hybrid;
}
encode::VideoCodec codec_from_text(std::string_view t) {
  const auto k = lenient_key(t);
  if (k == "hevc" || k == "h265") return encode::VideoCodec::Hevc;
  if (k == "av1") return encode::VideoCodec::Av1;
  return encode::VideoCodec::H264;
}
// Gives the spelling that rate_control_from_text reads back to the same value; container_text
// pairs with container_from_text likewise.
std::string_view rate_control_text(RateControl v) { return v == RateControl::Cbr ? "cbr" : "vbr"; }
std::string_view container_text(RecordingContainer v) { return v == RecordingContainer::Split ? "split" : "hybrid"; }

namespace settings {

// Builds the path without touching the file. `name` should be relative, because joining an
// absolute path with / discards the directory.
Result<fs::path> config_file(std::string_view name) {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("无法定位应用数据目录：找不到漫游应用数据目录（APPDATA / XDG_CONFIG_HOME / HOME 均不可用）");
  return *dir / name;
}

Status replace_file(const fs::path& file, std::string_view text) {
  atomic_file::Options opt;
  opt.names = atomic_file::dotted_names();
  return atomic_file::write_file_atomic(file, text, opt);
}

// An unreadable file and one with invalid UTF-8 both give none, so the caller cannot tell them
// apart. The explicit move is needed because a member of a local is not moved automatically on
// return.
std::optional<std::string> read_text(const state_file::Kind& kind, const fs::path& file) {
  auto read = state_file::read(kind, file);
  if (!read.has_text() || !text::is_valid_utf8(read.text)) return std::nullopt;
  return std::move(read.text);
}

void set_aside_damaged(const state_file::Kind& kind, const fs::path& file, std::string_view error) {
  ignore_failure(
      state_file::set_aside(kind, file, error), kind.log_target,
      "the defaults apply whether or not the damaged file could be moved; set_aside logged where it went or why it stayed");
}

fs::path default_save_dir() { return paths::recordings_dir(); }

namespace {
// Guards g_template_source, which starts empty; both functions below take it before touching the
// callback.
std::mutex g_template_mu;
std::function<std::string()> g_template_source;
}  // namespace

void set_file_name_template_source(std::function<std::string()> source) {
  std::lock_guard lk(g_template_mu);
  g_template_source = std::move(source);
}

std::string file_name_template() {
  // The callback is copied under the lock and called after its release. It may therefore call
  // set_file_name_template_source without deadlocking, and replacing it meanwhile does not destroy
  // the copy being run.
  std::function<std::string()> source;
  {
    std::lock_guard lk(g_template_mu);
    source = g_template_source;
  }
  // With no callback set, or after an empty one was set, the built-in template applies. The
  // callback's text is returned unchecked; render_file_name does the validation.
  return source ? source() : std::string(kDefaultTemplate);
}

}  // namespace settings
}  // namespace varo::media
