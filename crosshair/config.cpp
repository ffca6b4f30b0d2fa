#include "crosshair/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::crosshair {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPerGameVisited = 64;
constexpr std::size_t kMaxExeBytes = 128;
constexpr std::size_t kMaxIgnoreExamined = 128;
constexpr std::size_t kMaxIgnoreKept = 64;
// Deeper documents are refused before they are parsed: nothing the record holds nests that deep.
constexpr std::size_t kMaxDepth = 128;

double clamp_or(double v, double lo, double hi, double bad) {
  if (!std::isfinite(v)) return bad;
  return std::clamp(v, lo, hi);
}

CrosshairPreset builtin(const char* id, const char* name, std::optional<Arms> arms, std::optional<Dot> dot,
                        std::optional<Outline> outline, bool t_shape) {
  CrosshairPreset p;
  p.id = id;
  p.name = name;
  p.kind = "builtin";
  p.shape = CrosshairShape{std::move(arms), std::move(dot), std::move(outline), t_shape};
  return p;
}

}  // namespace

std::vector<CrosshairPreset> builtin_presets() {
  const Outline black{1, "#000000", 90};
  return {
      builtin("builtin-cross-small", "经典十字 · 小", Arms{1, 1, 0, "#07f256", 100}, Dot{3, "#07f256", 100},
              std::nullopt, false),
      builtin("builtin-cross-medium", "经典十字 · 中", Arms{16, 2, 5, "#ffffff", 100}, std::nullopt, black, false),
      builtin("builtin-cross-dot", "十字 + 中心点", Arms{9, 2, 3, "#ffffff", 100}, Dot{3, "#ffffff", 100}, black,
              false),
      builtin("builtin-t-shape", "T 形", Arms{9, 2, 3, "#ffffff", 100}, std::nullopt, black, true),
      builtin("builtin-dot-small", "中心点 · 小", std::nullopt, Dot{3, "#ffffff", 100}, black, false),
      builtin("builtin-dot-medium", "中心点 · 中", std::nullopt, Dot{5, "#ffffff", 100}, black, false),
      builtin("builtin-green-cs", "CS 风格 · 绿", Arms{7, 2, 2, "#00ff00", 100}, std::nullopt, std::nullopt, false),
      builtin("builtin-cyan-highvis", "高可见 · 青", Arms{10, 2, 3, "#00e5ff", 100}, Dot{3, "#00e5ff", 100}, black,
              false),
  };
}

std::string normalize_color(std::string_view text, std::string_view fallback) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::string(fallback);
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::string(fallback);
  return text::ascii_lower(text);
}

std::string normalize_exe_name(std::string_view text) {
  std::string name = text::ascii_lower(text::trim_unicode(text));
  if (name.empty()) return name;
  if (!(name.size() >= 4 && name.ends_with(".exe"))) name += ".exe";
  return name;
}

std::string fold_game_name(std::string name) {
  if (name == kGameDx12Exe) return kGameExe;
  return name;
}

void CrosshairPreset::normalize() {
  id = std::string(text::trim_unicode(id));
  if (id.empty()) id = "user-preset";
  if (kind != "builtin" && kind != "image") kind = "builtin";
  imageScale = clamp_or(imageScale, 0.2, 5.0, 1.0);
  if (auto& a = shape.arms) {
    a->length = clamp_or(a->length, 0, 200, 0);
    a->width = std::max(1.0, clamp_or(a->width, 0, 40, 1));
    a->gap = clamp_or(a->gap, 0, 100, 0);
    a->color = normalize_color(a->color, "#ffffff");
    a->opacity = clamp_or(a->opacity, 0, 100, 0);
  }
  if (auto& d = shape.dot) {
    d->size = clamp_or(d->size, 0, 40, 0);
    d->color = normalize_color(d->color, "#ffffff");
    d->opacity = clamp_or(d->opacity, 0, 100, 0);
  }
  if (auto& o = shape.outline) {
    o->width = clamp_or(o->width, 0, 6, 0);
    o->color = normalize_color(o->color, "#000000");
    o->opacity = clamp_or(o->opacity, 0, 100, 0);
  }
}

void CrosshairConfig::normalize() {
  if (presets.empty()) presets = builtin_presets();
  for (auto& p : presets) p.normalize();
  if (std::none_of(presets.begin(), presets.end(), [&](const CrosshairPreset& p) { return p.id == activePresetId; }))
    activePresetId = presets.front().id;
  if (text::trim_unicode(hotkeys.toggle).empty()) hotkeys.toggle = "Alt+X";
  if (text::trim_unicode(hotkeys.cyclePreset).empty()) hotkeys.cyclePreset = "Alt+C";
  offsetX = clamp_or(offsetX, -500, 500, 0);
  offsetY = clamp_or(offsetY, -500, 500, 0);

  std::map<std::string, PerGameEntry> games;
  std::size_t visited = 0;
  for (auto& [raw_key, entry] : perGame) {
    if (visited++ >= kMaxPerGameVisited) break;
    std::string key = text::ascii_lower(text::trim_unicode(raw_key));
    if (key.empty() || key.size() > kMaxExeBytes) continue;
    key = fold_game_name(std::move(key));
    if (games.contains(key)) continue;
    PerGameEntry e = entry;
    e.presetId = std::string(text::trim_unicode(e.presetId));
    e.offsetX = clamp_or(e.offsetX, -500, 500, 0);
    e.offsetY = clamp_or(e.offsetY, -500, 500, 0);
    games.emplace(std::move(key), std::move(e));
  }
  perGame = std::move(games);

  std::vector<std::string> ignore;
  std::size_t examined = 0;
  for (const auto& raw : ignoreForeground) {
    if (ignore.size() >= kMaxIgnoreKept || examined++ >= kMaxIgnoreExamined) break;
    std::string name = normalize_exe_name(raw);
    if (name.empty() || name.size() > kMaxExeBytes) continue;
    if (fold_game_name(name) == kGameExe || perGame.contains(name)) {
      applog::log("warn", "crosshair", fmt::format("忽略名单条目 {} 是被监听的游戏本体（或已有绑定），已丢弃", name));
      continue;
    }
    if (std::find(ignore.begin(), ignore.end(), name) != ignore.end()) continue;
    ignore.push_back(std::move(name));
  }
  ignoreForeground = std::move(ignore);
}

bool CrosshairConfig::overlay_wanted() const {
  return enabled || std::any_of(perGame.begin(), perGame.end(), [](const auto& kv) { return kv.second.gameOnly; });
}

bool CrosshairConfig::shows_for(const std::optional<std::string>& exe) const {
  if (std::none_of(perGame.begin(), perGame.end(), [](const auto& kv) { return kv.second.gameOnly; })) return enabled;
  if (!exe) return false;
  auto it = perGame.find(fold_game_name(text::ascii_lower(*exe)));
  return it != perGame.end() && it->second.gameOnly;
}

// ---- JSON form ------------------------------------------------------------------------------

namespace {
json arms_json(const Arms& a) {
  return json{{"length", a.length}, {"width", a.width}, {"gap", a.gap}, {"color", a.color}, {"opacity", a.opacity}};
}
json dot_json(const Dot& d) { return json{{"size", d.size}, {"color", d.color}, {"opacity", d.opacity}}; }
json outline_json(const Outline& o) { return json{{"width", o.width}, {"color", o.color}, {"opacity", o.opacity}}; }
template <class T, class F>
json opt_json(const std::optional<T>& v, F f) {
  return v ? f(*v) : json(nullptr);
}
}  // namespace

json to_json(const CrosshairPreset& p) {
  json shape = json::object();
  shape["arms"] = opt_json(p.shape.arms, arms_json);
  shape["dot"] = opt_json(p.shape.dot, dot_json);
  shape["outline"] = opt_json(p.shape.outline, outline_json);
  shape["tShapeTop"] = p.shape.tShapeTop;
  json j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["kind"] = p.kind;
  j["shape"] = std::move(shape);
  j["image"] = p.image ? json(*p.image) : json(nullptr);
  j["imageScale"] = p.imageScale;
  return j;
}

json to_json(const CrosshairConfig& c) {
  json j = json::object();
  j["enabled"] = c.enabled;
  j["riskAcknowledged"] = c.riskAcknowledged;
  j["activePresetId"] = c.activePresetId;
  json presets = json::array();
  for (const auto& p : c.presets) presets.push_back(to_json(p));
  j["presets"] = std::move(presets);
  j["hotkeys"] = json{{"toggle", c.hotkeys.toggle}, {"cyclePreset", c.hotkeys.cyclePreset}};
  j["offsetX"] = c.offsetX;
  j["offsetY"] = c.offsetY;
  json games = json::object();
  for (const auto& [name, e] : c.perGame)
    games[name] = json{{"presetId", e.presetId},
                       {"offsetX", e.offsetX},
                       {"offsetY", e.offsetY},
                       {"savedAtResolution", e.savedAtResolution},
                       {"gameOnly", e.gameOnly}};
  j["perGame"] = std::move(games);
  j["ignoreForeground"] = c.ignoreForeground;
  return j;
}

std::string to_file_text(const CrosshairConfig& c) { return jsonutil::pretty(to_json(c)); }

// ---- reading --------------------------------------------------------------------------------

namespace {

// Where a value stands: the strict document (text reader) or nothing (value reader).
struct Reader {
  const jsonutil::StrictDoc* doc = nullptr;

  std::string at(const std::string& pointer) const { return doc ? doc->at(pointer) : std::string(); }

  static std::string child(const std::string& pointer, std::string_view key) {
    std::string out = pointer + "/";
    for (char c : key) out += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    return out;
  }

  Result<bool> boolean(const json& v, const std::string& p) const { return jsonutil::read_bool(v, at(p)); }
  Result<std::string> text(const json& v, const std::string& p) const { return jsonutil::read_string(v, at(p)); }
  Result<std::optional<std::string>> opt_text(const json& v, const std::string& p) const {
    return jsonutil::read_opt_string(v, at(p));
  }
  Result<double> number(const json& v, const std::string& p) const {
    if (v.is_number()) return v.get<double>();
    return fail(fmt::format("invalid type: {}, expected f64{}", jsonutil::describe_found(v), at(p)));
  }

  // A record in object or array form: `fields` in key order, each reading its value.
  using Field = std::pair<const char*, std::function<Status(const json&, const std::string&)>>;
  Status record(const json& v, const std::string& p, const char* name, const std::vector<Field>& fields) const {
    if (v.is_array()) {
      if (v.size() > fields.size())
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements{}", v.size(), name,
                                fields.size(), at(p)));
      for (std::size_t i = 0; i < v.size(); ++i) VARO_TRY(fields[i].second(v[i], p + "/" + std::to_string(i)));
      return {};
    }
    if (!v.is_object())
      return fail(fmt::format("invalid type: {}, expected struct {}{}", jsonutil::describe_found(v), name, at(p)));
    for (const auto& [key, value] : v.items()) {
      for (const auto& f : fields)
        if (key == f.first) {
          VARO_TRY(f.second(value, child(p, key)));
          break;
        }
    }
    return {};
  }

  template <class T, class F>
  Status opt_record(const json& v, const std::string& p, std::optional<T>& out, F read) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    VARO_TRY(read(v, p, value));
    out = std::move(value);
    return {};
  }

  Status arms(const json& v, const std::string& p, Arms& a) const {
    return record(v, p, "Arms",
                  {{"length",
                    [&](const json& x, const std::string& q) -> Status {
                      a.length = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"width",
                    [&](const json& x, const std::string& q) -> Status {
                      a.width = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"gap",
                    [&](const json& x, const std::string& q) -> Status {
                      a.gap = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"color",
                    [&](const json& x, const std::string& q) -> Status {
                      a.color = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"opacity", [&](const json& x, const std::string& q) -> Status {
                      a.opacity = VARO_TRY(number(x, q));
                      return {};
                    }}});
  }
  Status dot(const json& v, const std::string& p, Dot& d) const {
    return record(v, p, "Dot",
                  {{"size",
                    [&](const json& x, const std::string& q) -> Status {
                      d.size = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"color",
                    [&](const json& x, const std::string& q) -> Status {
                      d.color = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"opacity", [&](const json& x, const std::string& q) -> Status {
                      d.opacity = VARO_TRY(number(x, q));
                      return {};
                    }}});
  }
  Status outline(const json& v, const std::string& p, Outline& o) const {
    return record(v, p, "Outline",
                  {{"width",
                    [&](const json& x, const std::string& q) -> Status {
                      o.width = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"color",
                    [&](const json& x, const std::string& q) -> Status {
                      o.color = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"opacity", [&](const json& x, const std::string& q) -> Status {
                      o.opacity = VARO_TRY(number(x, q));
                      return {};
                    }}});
  }
  Status shape(const json& v, const std::string& p, CrosshairShape& s) const {
    auto rd_arms = [this](const json& x, const std::string& q, Arms& a) { return arms(x, q, a); };
    auto rd_dot = [this](const json& x, const std::string& q, Dot& d) { return dot(x, q, d); };
    auto rd_outline = [this](const json& x, const std::string& q, Outline& o) { return outline(x, q, o); };
    return record(
        v, p, "CrosshairShape",
        {{"arms", [&](const json& x, const std::string& q) { return opt_record(x, q, s.arms, rd_arms); }},
         {"dot", [&](const json& x, const std::string& q) { return opt_record(x, q, s.dot, rd_dot); }},
         {"outline", [&](const json& x, const std::string& q) { return opt_record(x, q, s.outline, rd_outline); }},
         {"tShapeTop", [&](const json& x, const std::string& q) -> Status {
            s.tShapeTop = VARO_TRY(boolean(x, q));
            return {};
          }}});
  }
  Status preset(const json& v, const std::string& p, CrosshairPreset& r) const {
    return record(v, p, "CrosshairPreset",
                  {{"id",
                    [&](const json& x, const std::string& q) -> Status {
                      r.id = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"name",
                    [&](const json& x, const std::string& q) -> Status {
                      r.name = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"kind",
                    [&](const json& x, const std::string& q) -> Status {
                      r.kind = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"shape", [&](const json& x, const std::string& q) { return shape(x, q, r.shape); }},
                   {"image",
                    [&](const json& x, const std::string& q) -> Status {
                      r.image = VARO_TRY(opt_text(x, q));
                      return {};
                    }},
                   {"imageScale", [&](const json& x, const std::string& q) -> Status {
                      r.imageScale = VARO_TRY(number(x, q));
                      return {};
                    }}});
  }
  Status hotkeys(const json& v, const std::string& p, Hotkeys& h) const {
    return record(v, p, "Hotkeys",
                  {{"toggle",
                    [&](const json& x, const std::string& q) -> Status {
                      h.toggle = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"cyclePreset", [&](const json& x, const std::string& q) -> Status {
                      h.cyclePreset = VARO_TRY(text(x, q));
                      return {};
                    }}});
  }
  Status per_game(const json& v, const std::string& p, PerGameEntry& e) const {
    return record(v, p, "PerGameEntry",
                  {{"presetId",
                    [&](const json& x, const std::string& q) -> Status {
                      e.presetId = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"offsetX",
                    [&](const json& x, const std::string& q) -> Status {
                      e.offsetX = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"offsetY",
                    [&](const json& x, const std::string& q) -> Status {
                      e.offsetY = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"savedAtResolution",
                    [&](const json& x, const std::string& q) -> Status {
                      e.savedAtResolution = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"gameOnly", [&](const json& x, const std::string& q) -> Status {
                      e.gameOnly = VARO_TRY(boolean(x, q));
                      return {};
                    }}});
  }
  Status config(const json& v, CrosshairConfig& c) const {
    auto presets = [&](const json& x, const std::string& q) -> Status {
      if (!x.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(x), at(q)));
      c.presets.clear();
      for (std::size_t i = 0; i < x.size(); ++i) {
        CrosshairPreset pr;
        VARO_TRY(preset(x[i], q + "/" + std::to_string(i), pr));
        c.presets.push_back(std::move(pr));
      }
      return {};
    };
    auto games = [&](const json& x, const std::string& q) -> Status {
      if (!x.is_object())
        return fail(fmt::format("invalid type: {}, expected a map{}", jsonutil::describe_found(x), at(q)));
      c.perGame.clear();
      for (const auto& [name, value] : x.items()) {
        PerGameEntry e;
        VARO_TRY(per_game(value, child(q, name), e));
        c.perGame[name] = std::move(e);
      }
      return {};
    };
    auto ignore = [&](const json& x, const std::string& q) -> Status {
      if (!x.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(x), at(q)));
      c.ignoreForeground.clear();
      for (std::size_t i = 0; i < x.size(); ++i)
        c.ignoreForeground.push_back(VARO_TRY(text(x[i], q + "/" + std::to_string(i))));
      return {};
    };
    return record(v, "", "CrosshairConfig",
                  {{"enabled",
                    [&](const json& x, const std::string& q) -> Status {
                      c.enabled = VARO_TRY(boolean(x, q));
                      return {};
                    }},
                   {"riskAcknowledged",
                    [&](const json& x, const std::string& q) -> Status {
                      c.riskAcknowledged = VARO_TRY(boolean(x, q));
                      return {};
                    }},
                   {"activePresetId",
                    [&](const json& x, const std::string& q) -> Status {
                      c.activePresetId = VARO_TRY(text(x, q));
                      return {};
                    }},
                   {"presets", presets},
                   {"hotkeys", [&](const json& x, const std::string& q) { return hotkeys(x, q, c.hotkeys); }},
                   {"offsetX",
                    [&](const json& x, const std::string& q) -> Status {
                      c.offsetX = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"offsetY",
                    [&](const json& x, const std::string& q) -> Status {
                      c.offsetY = VARO_TRY(number(x, q));
                      return {};
                    }},
                   {"perGame", games},
                   {"ignoreForeground", ignore}});
  }
};

// The depth of the deepest array or object, counted outside strings; stops counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<CrosshairConfig> read_config_text(std::string_view text) {
  if (nesting_depth(text, kMaxDepth) > kMaxDepth) return fail("recursion limit exceeded at line 1 column 1");
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  Reader r{&doc};
  CrosshairConfig c;
  VARO_TRY(r.config(doc.value, c));
  return c;
}

Result<CrosshairConfig> read_config_value(const json& value) {
  Reader r;
  CrosshairConfig c;
  VARO_TRY(r.config(value, c));
  return c;
}

// ---- the file -------------------------------------------------------------------------------

Result<fs::path> config_path() {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("无法定位应用数据目录：未设置 APPDATA 或 XDG 配置目录");
  return *dir / "crosshair.json";
}

namespace {
std::atomic<std::uint64_t> g_temp_counter{0};
}  // namespace

Status persist_config_at(const fs::path& path, const CrosshairConfig& c) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("无法创建配置目录：" + text::error_code_text(ec));
  std::string body;
  try {
    body = to_file_text(c);
  } catch (const std::exception& e) {
    return fail(text::with_detail("配置序列化失败", e.what()));
  }
  atomic_file::TempNames names;
  names.working = [](const std::string& name, long long ms, long pid) {
    // The writer first asks for two names with made-up stamps (1 and 2) to learn whether the
    // pattern has a stamp; those must not use up a number of the counter.
    if (ms <= 2) return fmt::format("{}.tmp.probe-{}", name, ms);
    // "crosshair.json" → "crosshair.json.tmp.{pid}-{n}": the extension "json" replaced.
    return fmt::format("{}.tmp.{}-{}", name, pid, g_temp_counter.fetch_add(1));
  };
  names.set_aside = names.working;
  auto work = atomic_file::WorkingFile::create(path.parent_path(), path.filename().string(), names, 0644);
  if (!work) return fail("配置写入失败：" + work.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  if (auto w = work->write_all({bytes, body.size()}, true); !w) return fail("配置写入失败：" + w.error());
  if (auto r = work->rename_onto(path); !r) return fail("配置替换失败：" + r.error());
  return {};
}

Status persist_config(const CrosshairConfig& c) {
  auto path = VARO_TRY(config_path());
  return persist_config_at(path, c);
}

}  // namespace varo::crosshair
