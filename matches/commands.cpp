#include "matches/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "matches/capture.hpp"
#include "matches/evidence.hpp"
#include "matches/legend_names.hpp"
#include "matches/recognize.hpp"
#include "matches/save.hpp"
#include "matches/store.hpp"

namespace varo::matches {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::varo::commands::Args;
using ::varo::commands::CallContext;

namespace {

struct FieldRule {
  const char* key;
  const char* label;
  std::uint32_t max;
  std::optional<std::uint32_t> MatchRecord::*field;
};

// The patch's numbers in the order they are checked, marked and applied.
const FieldRule kFields[] = {
    {"placement", "名次", 20, &MatchRecord::placement},
    {"kills", "击杀", 99, &MatchRecord::kills},
    {"assists", "助攻", 99, &MatchRecord::assists},
    {"knockdowns", "击倒", 99, &MatchRecord::knockdowns},
    {"damage", "伤害", 99999, &MatchRecord::damage},
    {"survivalSeconds", "生存时间", 86400, &MatchRecord::survival_seconds},
    {"revives", "急救", 99, &MatchRecord::revives},
    {"respawns", "重生", 99, &MatchRecord::respawns},
};

std::shared_ptr<capture::MatchCaptureState> capture_state(const CallContext& ctx) {
  return std::static_pointer_cast<capture::MatchCaptureState>(ctx.state);
}

Result<json> status_json(const capture::MatchCaptureState& state) {
  auto st = VARO_TRY(capture::status(state));
  return st.to_json();
}

Result<MatchRecord> find_loaded(std::string_view id) {
  MatchStore s = VARO_TRY(store::load());
  const MatchRecord* r = store::find_record(s.records, id);
  if (!r) return fail("该局记录不存在");
  return *r;
}

// The text after the last dot of the final component (none for "..", no dot, or a leading dot only).
std::optional<std::string> import_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

}  // namespace

std::optional<std::string> canonical_legend_name(std::string_view name) {
  std::string_view trimmed = text::trim_unicode(name);
  for (std::string_view n : legend::kLegendNames)
    if (text::iequals_ascii(trimmed, n)) return std::string(n);
  return std::nullopt;
}

Result<MatchPatch> parse_patch(const json& v) {
  MatchPatch p;
  static const char* kKeys[] = {"legend", "placement",       "kills",   "assists", "knockdowns",
                                "damage", "survivalSeconds", "revives", "respawns"};
  auto bad = [](std::string_view message) {
    return fail(commands::invalid_args("patch", "matches_update_record", message));
  };
  auto at = [&](std::size_t i) -> const json* {
    if (v.is_array()) return &v[i];
    auto it = v.find(kKeys[i]);
    return it == v.end() ? nullptr : &*it;
  };
  if (v.is_array()) {
    if (v.size() != 9)
      return bad(fmt::format("invalid length {}, expected struct MatchPatch with 9 elements", v.size()));
  } else if (!v.is_object()) {
    return bad("invalid type: expected struct MatchPatch");
  }
  if (const json* l = at(0); l && !l->is_null()) {
    if (!l->is_string()) return bad("invalid type for `legend`, expected a string");
    p.legend = l->get<std::string>();
  }
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const json* f = at(i + 1);
    if (!f || f->is_null()) continue;
    bool ok = f->is_number_unsigned() || (f->is_number_integer() && f->get<std::int64_t>() >= 0);
    if (!ok || f->get<std::uint64_t>() > 0xFFFFFFFFull)
      return bad(fmt::format("invalid value for `{}`, expected u32", kKeys[i + 1]));
    p.values[i] = static_cast<std::uint32_t>(f->get<std::uint64_t>());
  }
  return p;
}

Result<MatchRecord> update_record(std::string_view id, const MatchPatch& patch) {
  std::optional<std::string> legend;
  if (patch.legend) {
    legend = canonical_legend_name(*patch.legend);
    if (!legend) return fail("传奇不在已收录清单中，请从下拉选项选择");
  }
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    if (patch.values[i] && *patch.values[i] > kFields[i].max)
      return fail(fmt::format("{}超出允许范围 0–{}", kFields[i].label, kFields[i].max));
  if (patch.values[0] && *patch.values[0] == 0) return fail("名次范围为 1–20");
  std::lock_guard guard(store::lock());
  MatchStore s = VARO_TRY(store::load());
  MatchRecord* r = store::find_record(s.records, id);
  if (!r) return fail("该局记录不存在");
  auto mark = [&](std::string_view key) {
    if (std::find(r->edited_fields.begin(), r->edited_fields.end(), key) == r->edited_fields.end())
      r->edited_fields.emplace_back(key);
  };
  if (legend) {
    r->legend = legend;
    mark("legend");
  }
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    if (patch.values[i]) {
      (*r).*(kFields[i].field) = patch.values[i];
      mark(kFields[i].key);
    }
  r->review_notes.clear();
  r->updated_at = store::now_ms();
  MatchRecord copy = *r;
  VARO_TRY(store::save(s));
  notify_updated();
  return copy;
}

Result<MatchRecord> import_screenshot(std::string_view path) {
  if (!path.starts_with('/')) return fail("请选择本地结算截图的绝对路径");
  auto ext = import_extension(path);
  if (!ext || (*ext != "png" && *ext != "bmp" && *ext != "jpg" && *ext != "jpeg"))
    return fail("仅支持 PNG、BMP、JPG 结算截图");
  // The size is known before anything is read: an oversized file never reaches memory.
  CappedRead read = read_capped(fs::path(std::string(path)), kEvidenceReadCap);
  if (read.outcome == CappedRead::Outcome::Failed) return fail("读取结算截图失败：" + read.error);
  if (read.outcome == CappedRead::Outcome::NotRegular) return fail("读取结算截图失败：" + std::string(kNotRegularText));
  if (read.outcome == CappedRead::Outcome::TooLarge) return fail("结算截图超过 30 MB，拒绝读取");
  auto result = VARO_TRY(recognize::recognize_summary(read.bytes));
  return store::save_recognized_match(result, read.bytes, "manual");
}

Result<std::string> evidence_data_url(std::string_view id) {
  MatchRecord r = VARO_TRY(find_loaded(id));
  fs::path file = VARO_TRY(resolve_evidence_path(r.evidence_path));
  CappedRead read = read_capped(file, kEvidenceReadCap);
  if (read.outcome == CappedRead::Outcome::Failed) return fail("读取结算证据失败：" + read.error);
  if (read.outcome == CappedRead::Outcome::NotRegular) return fail("读取结算证据失败：" + std::string(kNotRegularText));
  if (read.outcome == CappedRead::Outcome::TooLarge) return fail("结算证据超过读取上限");
  std::string_view type = read.bytes.size() >= 2 && read.bytes.starts_with("BM") ? "image/bmp" : "image/png";
  return fmt::format("data:{};base64,{}", type, digest::base64(read.bytes));
}

Result<json> list_json() {
  MatchStore s = VARO_TRY(store::load());
  // The view learns of a damaged file set aside here, where it shows the records, once.
  if (auto notice = store::take_set_aside_notice()) return fail(*notice);
  std::stable_sort(s.records.begin(), s.records.end(),
                   [](const MatchRecord& a, const MatchRecord& b) { return a.created_at > b.created_at; });
  json out = json::array();
  for (const auto& r : s.records) out.push_back(store::record_json(r));
  return out;
}

void register_states(commands::StateRegistry& states) {
  if (!states.find("MatchCaptureState"))
    states.manage("MatchCaptureState", std::make_shared<capture::MatchCaptureState>());
}

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("matches_list", [](CallContext&, const Args&) { return list_json(); });
  registry.bind_sync("matches_status", [](CallContext& ctx, const Args&) { return status_json(*capture_state(ctx)); });
  registry.bind_sync("matches_set_enabled", [](CallContext& ctx, const Args& args) -> Result<json> {
    auto state = capture_state(ctx);
    if (args.boolean("enabled")) VARO_TRY(capture::switch_on(*state));
    else capture::switch_off(*state);
    return status_json(*state);
  });
  // Recognition runs OCR for seconds: never on the dispatcher's own thread.
  registry.bind_blocking("matches_import_screenshot", [](CallContext&, const Args& args) -> Result<json> {
    auto r = VARO_TRY(import_screenshot(args.text("path")));
    return store::record_json(r);
  });
  registry.bind_sync("matches_update_record", [](CallContext&, const Args& args) -> Result<json> {
    MatchPatch patch = VARO_TRY(parse_patch(args.value("patch")));
    auto r = VARO_TRY(update_record(args.text("id"), patch));
    return store::record_json(r);
  });
  registry.bind_sync("matches_evidence", [](CallContext&, const Args& args) -> Result<json> {
    return json(VARO_TRY(evidence_data_url(args.text("id"))));
  });
  registry.bind_async("matches_evidence_thumb", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto record = find_loaded(args.text("id"));
    if (!record) co_return fail(record.error());
    auto file = resolve_evidence_path(record->evidence_path);
    if (!file) co_return fail(file.error());
    auto work = [path = *file] { return image::evidence_thumbnail(path); };
    auto png = co_await runtime::blocking("生成缩略图", std::move(work));
    if (!png) co_return fail(png.error());
    if (!*png) co_return fail(png->error());
    const auto& bytes = **png;
    co_return json("data:image/png;base64," +
                   digest::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  });
}

}  // namespace varo::matches
