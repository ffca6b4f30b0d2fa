#include "matches/store.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <regex>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/state_file.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

namespace varo::matches::store {

const state_file::Kind kStateFile{"matches.json",
                                  "逐局记录文件",
                                  "matches",
                                  jsonutil::kMaxStateFileBytes,
                                  state_file::Aside::Suffix,
                                  "逐局记录文件损坏（{0}），已原样另存为 {1}；之后的对局记入新的 matches.json",
                                  "逐局记录文件损坏（{0}），也无法移开：{1}"};

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCorrupt = "逐局记录文件损坏，未覆盖原文件：";

std::mutex g_account_mu;
std::function<AccountView()> g_account_reader;

AccountView account_now() {
  std::function<AccountView()> reader;
  {
    std::lock_guard lk(g_account_mu);
    reader = g_account_reader;
  }
  return reader ? reader() : AccountView{};
}

json opt_u32(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }
json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool hex_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Reads the fields of one object by key; a key the table does not list is skipped.
struct ObjectReader {
  const jsonutil::StrictDoc& doc;
  const json& obj;
  std::string pointer;

  std::string where(std::string_view key) const { return doc.at(pointer + "/" + std::string(key)); }
  const json* find(std::string_view key) const {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  }
  Result<const json*> required(std::string_view key) const {
    if (const json* v = find(key)) return v;
    return fail(fmt::format("missing field `{}`{}", key, doc.at(pointer)));
  }
  // Positions are found only for a fault: finding one scans the text, and a store of 2000
  // records has some 50,000 values.
  template <class F>
  auto located(std::string_view key, F read) const {
    auto r = read(std::string_view{});
    if (!r) return read(std::string_view(where(key)));
    return r;
  }
  Result<std::string> text(std::string_view key) const {
    const json& v = *VARO_TRY(required(key));
    return located(key, [&](std::string_view w) { return jsonutil::read_string(v, w); });
  }
  Result<std::uint64_t> u64(std::string_view key) const {
    const json& v = *VARO_TRY(required(key));
    // A millisecond stamp fits 63 bits for 290 million years; wider numbers are refused.
    return located(key, [&](std::string_view w) -> Result<std::uint64_t> {
      std::int64_t n = VARO_TRY(jsonutil::read_i64(v, w));
      if (n < 0) return fail(fmt::format("invalid value: {}, expected u64{}", jsonutil::describe_found(v), w));
      return static_cast<std::uint64_t>(n);
    });
  }
  Result<std::uint32_t> u32(std::string_view key) const {
    const json& v = *VARO_TRY(required(key));
    return located(key, [&](std::string_view w) { return jsonutil::read_u32(v, w); });
  }
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    return located(key, [&](std::string_view w) -> Result<std::optional<std::uint32_t>> {
      return std::optional<std::uint32_t>(VARO_TRY(jsonutil::read_u32(*v, w)));
    });
  }
  Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::optional<std::string>();
    return located(key, [&](std::string_view w) { return jsonutil::read_opt_string(*v, w); });
  }
  Result<std::vector<std::string>> texts(const json& v, std::string_view key) const {
    if (!v.is_array())
      return fail(fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(v), where(key)));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string())
        return fail(fmt::format("invalid type: {}, expected a string{}", jsonutil::describe_found(v[i]),
                                doc.at(fmt::format("{}/{}/{}", pointer, key, i))));
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }
  Result<std::vector<std::string>> required_texts(std::string_view key) const {
    return texts(*VARO_TRY(required(key)), key);
  }
  Result<ObjectReader> child(const json& v, std::string sub) const {
    if (!v.is_object())
      return fail(fmt::format("invalid type: {}, expected a map{}", jsonutil::describe_found(v), doc.at(sub)));
    return ObjectReader{doc, v, std::move(sub)};
  }
};

Result<MatchTimeline> read_timeline(const ObjectReader& rec) {
  MatchTimeline t;
  const json* v = rec.find("timeline");
  if (!v) return t;
  ObjectReader o = VARO_TRY(rec.child(*v, rec.pointer + "/timeline"));
  t.mode = VARO_TRY(o.opt_text("mode"));
  if (const json* ev = o.find("events")) {
    if (!ev->is_array())
      return fail(
          fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(*ev), o.where("events")));
    for (std::size_t i = 0; i < ev->size(); ++i) {
      ObjectReader e = VARO_TRY(o.child((*ev)[i], fmt::format("{}/events/{}", o.pointer, i)));
      TimelineEvent event;
      event.at_seconds = VARO_TRY(e.u64("atSeconds"));
      event.kind = VARO_TRY(e.text("kind"));
      event.value = VARO_TRY(e.u32("value"));
      event.source = VARO_TRY(e.text("source"));
      t.events.push_back(std::move(event));
    }
  }
  if (const json* notes = o.find("notes")) t.notes = VARO_TRY(o.texts(*notes, "notes"));
  return t;
}

Result<MatchRecord> read_record(const ObjectReader& r) {
  MatchRecord m;
  m.id = VARO_TRY(r.text("id"));
  m.account_id = VARO_TRY(r.text("accountId"));
  m.created_at = VARO_TRY(r.u64("createdAt"));
  m.updated_at = VARO_TRY(r.u64("updatedAt"));
  m.source = VARO_TRY(r.text("source"));
  m.player_name = VARO_TRY(r.opt_text("playerName"));
  m.legend = VARO_TRY(r.opt_text("legend"));
  m.timeline = VARO_TRY(read_timeline(r));
  m.placement = VARO_TRY(r.opt_u32("placement"));
  m.kills = VARO_TRY(r.opt_u32("kills"));
  m.assists = VARO_TRY(r.opt_u32("assists"));
  m.knockdowns = VARO_TRY(r.opt_u32("knockdowns"));
  m.damage = VARO_TRY(r.opt_u32("damage"));
  m.survival_seconds = VARO_TRY(r.opt_u32("survivalSeconds"));
  m.revives = VARO_TRY(r.opt_u32("revives"));
  m.respawns = VARO_TRY(r.opt_u32("respawns"));
  m.review_notes = VARO_TRY(r.required_texts("reviewNotes"));
  m.evidence_path = VARO_TRY(r.text("evidencePath"));
  m.edited_fields = VARO_TRY(r.required_texts("editedFields"));
  return m;
}

struct Parsed {
  std::uint32_t schema = 0;
  std::vector<MatchRecord> records;
  std::vector<std::string> seen;
};

Result<Parsed> read_document(std::string_view text) {
  jsonutil::StrictDoc doc = VARO_TRY(jsonutil::parse_strict(text));
  ObjectReader top{doc, doc.value, ""};
  if (!doc.value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct StoredMatches{}", jsonutil::describe_found(doc.value),
                            doc.at("")));
  Parsed p;
  p.schema = VARO_TRY(top.u32("schema_version"));
  const json& records = *VARO_TRY(top.required("records"));
  if (!records.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(records),
                            top.where("records")));
  p.records.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    ObjectReader r = VARO_TRY(top.child(records[i], fmt::format("/records/{}", i)));
    p.records.push_back(VARO_TRY(read_record(r)));
  }
  p.seen = VARO_TRY(top.required_texts("seen_fingerprints"));
  return p;
}

std::string sys_text(int err) { return text::error_code_text(std::error_code(err, std::generic_category())); }

}  // namespace

void set_account_reader(std::function<AccountView()> reader) {
  std::lock_guard lk(g_account_mu);
  g_account_reader = std::move(reader);
}

fs::path data_dir() {
  if (const char* v = std::getenv(kDataDirEnv); v && *v) return fs::path(v);
  if (auto local = paths::app_local_dir()) return *local / "matches";
  return {};
}

json record_json(const MatchRecord& r) {
  json events = json::array();
  for (const auto& e : r.timeline.events)
    events.push_back(json{{"atSeconds", e.at_seconds}, {"kind", e.kind}, {"value", e.value}, {"source", e.source}});
  json j;
  j["id"] = r.id;
  j["accountId"] = r.account_id;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["source"] = r.source;
  j["playerName"] = opt_text(r.player_name);
  j["legend"] = opt_text(r.legend);
  j["timeline"] = json{{"mode", opt_text(r.timeline.mode)}, {"events", events}, {"notes", r.timeline.notes}};
  j["placement"] = opt_u32(r.placement);
  j["kills"] = opt_u32(r.kills);
  j["assists"] = opt_u32(r.assists);
  j["knockdowns"] = opt_u32(r.knockdowns);
  j["damage"] = opt_u32(r.damage);
  j["survivalSeconds"] = opt_u32(r.survival_seconds);
  j["revives"] = opt_u32(r.revives);
  j["respawns"] = opt_u32(r.respawns);
  j["reviewNotes"] = r.review_notes;
  j["evidencePath"] = r.evidence_path;
  j["editedFields"] = r.edited_fields;
  return j;
}

std::string document_text(const std::vector<MatchRecord>& records, const std::vector<std::string>& seen) {
  json doc;
  doc["schema_version"] = 1;
  json list = json::array();
  for (const auto& r : records) list.push_back(record_json(r));
  doc["records"] = std::move(list);
  doc["seen_fingerprints"] = seen;
  return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

namespace {

// Why a document was refused. A damaged one (it does not parse, or breaks the format's own rules)
// is of no use to any program and is set aside; another schema version is a newer program's
// file, left for it untouched.
struct Refusal {
  bool damaged = false;
  std::string text;    // the load's error text
  std::string reason;  // what is wrong, without the text's prefix
};

std::expected<MatchStore, Refusal> parse_checked(std::string_view text) {
  auto parsed = read_document(text);
  if (!parsed) return std::unexpected(Refusal{true, text::with_detail(kCorrupt, parsed.error()), parsed.error()});
  if (parsed->schema != 1)
    return std::unexpected(Refusal{false, fmt::format("不支持的逐局记录格式 {}", parsed->schema), ""});
  if (parsed->records.size() > kRecordCap) {
    std::string t = "逐局记录数量超过安全上限，未覆盖原文件";
    return std::unexpected(Refusal{true, t, t});
  }
  for (const auto& r : parsed->records)
    if (!hex_id(r.id) || r.evidence_path.empty()) {
      std::string t = "逐局记录包含非法身份或证据路径，未加载";
      return std::unexpected(Refusal{true, t, t});
    }
  MatchStore s;
  s.records = std::move(parsed->records);
  s.seen_fingerprints = std::move(parsed->seen);
  return s;
}

// Held while a damaged file is judged and set aside, and while a save puts a new file in place, so
// that only the very bytes judged damaged are ever moved (never a file a save has just written).
std::mutex& aside_lock() {
  static std::mutex mu;
  return mu;
}

// The notice and the data folder it is about.
std::mutex g_notice_mu;
std::optional<std::pair<fs::path, std::string>> g_notice;

}  // namespace

Result<MatchStore> parse_document(std::string_view text) {
  auto parsed = parse_checked(text);
  if (!parsed) return fail(parsed.error().text);
  return std::move(*parsed);
}

std::optional<std::string> take_set_aside_notice() {
  std::lock_guard lk(g_notice_mu);
  auto notice = std::exchange(g_notice, std::nullopt);
  if (!notice || notice->first != data_dir()) return std::nullopt;
  return std::move(notice->second);
}

Result<MatchStore> load_from(const fs::path& dir) {
  MatchStore empty;
  empty.dir = dir;
  if (dir.empty()) return empty;
  const fs::path file = dir / kFileName;
  // The page is told once where a set-aside file went; the log line is the reader's.
  auto tell = [&](const fs::path& moved, std::string_view reason) {
    std::string notice = text::with_detail(
        fmt::format("逐局记录文件损坏，已原样另存为 {}；之后的对局记入新的 {}", moved.filename().string(), kFileName),
        reason);
    std::lock_guard lk(g_notice_mu);
    g_notice.emplace(dir, std::move(notice));
  };
  // What the file holds now. One that is no regular file, or far too large to be a store (2000
  // records are a few MB), is set aside unread by the reader: the matches that follow start a new
  // file instead of failing on it for good.
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto r = state_file::read(kStateFile, file);
    switch (r.outcome) {
      case state_file::Read::Outcome::Missing: return std::optional<std::string>();
      case state_file::Read::Outcome::Text: return std::optional<std::string>(std::move(r.text));
      case state_file::Read::Outcome::SetAside: tell(*r.moved_to, r.why); return std::optional<std::string>();
      case state_file::Read::Outcome::Refused: break;
    }
    return fail(text::with_detail("读取逐局记录失败：" + r.why, r.detail));
  };
  // Read under the set-aside lock: a load that finds no file while another is moving the damaged
  // one aside must wait for that one's notice, or the page would show an empty history and never
  // learn why.
  std::optional<std::string> text;
  {
    std::lock_guard aside(aside_lock());
    text = VARO_TRY(read());
  }
  if (!text) return empty;
  auto parsed = parse_checked(*text);
  if (parsed) {
    parsed->dir = dir;
    return std::move(*parsed);
  }
  if (!parsed.error().damaged) return fail(parsed.error().text);

  // A damaged file would refuse every later match for good: it is moved aside whole under a name
  // that says so, and the matches that follow start a new file.
  {
    std::lock_guard aside(aside_lock());
    std::optional<std::string> now = VARO_TRY(read());
    if (!now) return empty;  // set aside by another caller meanwhile
    if (*now == *text) {
      // What the reader said goes behind the fold: it is the JSON library's English.
      const auto moved = state_file::set_aside(kStateFile, file, "内容无法解析", parsed.error().reason);
      if (!moved) return fail(parsed.error().text);  // cannot be moved: left as it is, as before
      tell(*moved, parsed.error().reason);
      return empty;
    }
  }
  return load_from(dir);  // replaced meanwhile by a save: judged anew
}

std::size_t remove_stale_working_files() {
  const fs::path dir = data_dir();
  if (dir.empty()) return 0;
  // ".matches.{pid}.tmp" of the store and ".{id}.{pid}.tmp" of the evidence writes. A live writer's
  // file is never touched: only files of processes that have ended (never this one's own).
  static const std::regex store_file(R"(^\.matches\.([0-9]{1,9})\.tmp$)"),
      evidence_file(R"(^\.[0-9a-fA-F]{1,32}\.([0-9]{1,9})\.tmp$)");
  std::size_t removed = 0;
  auto sweep = [&](const fs::path& folder, const std::regex& pattern) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, pattern)) continue;
      const int pid = std::stoi(m[1].str());
      std::error_code e2;
      if (pid == ::getpid() || process::alive(pid) || !it->is_regular_file(e2) || e2) continue;
      if (fs::remove(it->path(), e2) && !e2) ++removed;
    }
  };
  sweep(dir, store_file);
  sweep(dir / "evidence", evidence_file);
  return removed;
}

Result<MatchStore> load() { return load_from(data_dir()); }

Status save(const MatchStore& store) {
  if (store.dir.empty()) return fail("创建逐局记录目录失败：" + sys_text(ENOENT));
  std::error_code ec;
  fs::create_directories(store.dir, ec);
  if (ec) return fail("创建逐局记录目录失败：" + text::error_code_text(ec));
  std::string text;
  try {
    text = document_text(store.records, store.seen_fingerprints);
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化逐局记录失败", e.what()));
  }
  atomic_file::TempNames names{
      [](const std::string&, long long, long pid) { return fmt::format(".matches.{}.tmp", pid); },
      [](const std::string&, long long ms, long pid) { return fmt::format(".matches.prev-{}-{}.tmp", ms, pid); }};
  // What a failed write of an earlier process with this id left behind is overwritten.
  ::unlink((store.dir / names.working("", 0, ::getpid())).c_str());
  auto working = atomic_file::WorkingFile::create(store.dir, std::string(kFileName), names, 0644);
  if (!working) return fail("写入逐局记录失败：" + working.error());
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (auto w = working->write_all(bytes, true); !w) return fail("写入逐局记录失败：" + w.error());
  // rename(2) replaces the old file in one step; a refused rename leaves it untouched and the
  // working file is removed by its holder.
  std::lock_guard aside(aside_lock());
  if (auto r = working->rename_onto(store.dir / kFileName); !r) return fail("替换逐局记录失败：" + r.error());
  return {};
}

std::string partition_key() {
  AccountView a = account_now();
  if (a.signed_in && a.user_id > 0) return fmt::format("account:{}", a.user_id);
  return "local";
}

std::optional<std::string> account_player_name() {
  AccountView a = account_now();
  if (a.signed_in && !a.email.empty()) return a.email;
  return std::nullopt;
}

Status upsert_record(MatchStore& store, MatchRecord record, std::vector<MatchRecord>* dropped) {
  if (MatchRecord* old = find_record(store.records, record.id)) {
    old->updated_at = record.updated_at;
    if (!old->account_id.starts_with("account:") && record.account_id.starts_with("account:"))
      old->account_id = record.account_id;
    if (!old->player_name) old->player_name = record.player_name;
    return save(store);
  }
  std::string id = record.id;
  if (store.records.size() >= kRecordCap) {
    if (dropped) dropped->push_back(std::move(store.records.front()));
    store.records.erase(store.records.begin());
  }
  store.records.push_back(std::move(record));
  if (std::find(store.seen_fingerprints.begin(), store.seen_fingerprints.end(), id) == store.seen_fingerprints.end())
    store.seen_fingerprints.push_back(id);
  return save(store);
}

const MatchRecord* find_record(const std::vector<MatchRecord>& records, std::string_view id) {
  for (const auto& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

MatchRecord* find_record(std::vector<MatchRecord>& records, std::string_view id) {
  for (auto& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

std::uint64_t now_ms() { return test_seams::unix_ms(); }

}  // namespace varo::matches::store
