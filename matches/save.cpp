#include "matches/save.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/events.hpp"
#include "core/shutdown.hpp"
#include "core/text.hpp"
#include "matches/evidence.hpp"

namespace varo::matches {

namespace fs = std::filesystem;

namespace {

// Writes the evidence under its final name through a temporary file; rename(2) replaces an older
// file of the same id in one step, so a failed write never leaves the record without evidence.
Result<fs::path> write_evidence(const fs::path& folder, const std::string& id, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建证据目录失败：" + text::error_code_text(ec));
  const fs::path final_path = folder / fmt::format("{}.{}", id, evidence_extension(bytes));
  atomic_file::TempNames names{
      [id](const std::string&, long long, long pid) { return fmt::format(".{}.{}.tmp", id, pid); },
      [id](const std::string&, long long ms, long pid) { return fmt::format(".{}.prev-{}-{}.tmp", id, ms, pid); }};
  ::unlink((folder / names.working("", 0, ::getpid())).c_str());
  auto working = atomic_file::WorkingFile::create(folder, final_path.filename().string(), names, 0644);
  if (!working) return fail("保存结算证据失败：" + working.error());
  auto span = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (auto w = working->write_all(span, true); !w) return fail("保存结算证据失败：" + w.error());
  if (auto r = working->rename_onto(final_path); !r) return fail("替换结算证据失败：" + r.error());
  return final_path;
}

// The evidence and thumbnail of records the cap dropped; only files inside the evidence folder.
void prune_evidence(const std::vector<MatchRecord>& dropped) {
  for (const auto& r : dropped) {
    auto path = resolve_evidence_path(r.evidence_path);
    if (!path) continue;
    std::error_code ec;
    fs::remove(thumbnail_path(*path), ec);
    if (!fs::remove(*path, ec) && ec)
      applog::log("warn", "matches", fmt::format("删除旧结算证据失败：{}", text::error_code_text(ec)));
  }
}

}  // namespace

namespace store {

Result<MatchRecord> save_recognized_match(const recognize::MatchRecognitionResult& result, std::string_view image_bytes,
                                          std::string_view source) {
  std::lock_guard guard(lock());
  MatchStore s = VARO_TRY(load());
  const std::uint64_t now = now_ms();
  if (!result.placement && !result.kills && !result.damage)
    return fail("没有读到可确认的名次、击杀或伤害，未保存为对局");
  MatchRecord rec;
  const bool seen = std::find(s.seen_fingerprints.begin(), s.seen_fingerprints.end(), result.fingerprint) !=
                    s.seen_fingerprints.end();
  if (seen) {
    const MatchRecord* old = find_record(s.records, result.fingerprint);
    if (!old) return fail("已保存过该结算证据，无需重复导入");
    rec.id = old->id;
    rec.created_at = old->created_at;
    rec.source = old->source;
    rec.review_notes = old->review_notes;
    rec.edited_fields = old->edited_fields;
  } else {
    rec.id = result.fingerprint;
    rec.created_at = now;
    rec.source = std::string(source);
    rec.review_notes = result.notes;
  }
  fs::path evidence = VARO_TRY(write_evidence(s.dir / "evidence", rec.id, image_bytes));
  rec.account_id = partition_key();
  rec.player_name = account_player_name();
  rec.legend = result.legend;
  rec.placement = result.placement;
  rec.kills = result.kills;
  rec.assists = result.assists;
  rec.knockdowns = result.knockdowns;
  rec.damage = result.damage;
  rec.survival_seconds = result.survival_seconds;
  rec.revives = result.revives;
  rec.respawns = result.respawns;
  rec.timeline = result.timeline;
  rec.evidence_path = text::lossy_utf8(evidence.native());
  rec.updated_at = now;
  const std::string id = rec.id;
  std::vector<MatchRecord> dropped;
  VARO_TRY(upsert_record(s, std::move(rec), &dropped));
  // Only once the store no longer names them: a failed write keeps every record's evidence.
  prune_evidence(dropped);
  const MatchRecord* stored = find_record(s.records, id);
  if (!stored) return fail("记录保存后无法读回");
  MatchRecord copy = *stored;
  if (auto thumb = image::evidence_thumbnail(evidence); !thumb)
    applog::log("warn", "matches", "生成结算证据缩略图失败：" + thumb.error());
  notify_updated();
  return copy;
}

}  // namespace store

void notify_updated() {
  if (app_exiting()) return;
  events::emit_to("main", kUpdatedEvent, nullptr);
}

}  // namespace varo::matches
