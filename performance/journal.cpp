#include "performance/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::performance {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStates[] = {"prepared", "applying", "applied", "restoring", "recovery_required"};

std::string sys_text(int err) { return text::errno_text(err); }

Result<std::uint64_t> unsigned_of(const ojson& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return fail("数值类型或范围无效");
}

Result<std::string> string_of(const ojson& v) {
  if (!v.is_string()) return fail("应为字符串");
  return v.get<std::string>();
}

// A key that the record defines but the document lacks: null for optional keys.
const ojson* member(const ojson& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &*it;
}

Result<const ojson*> required(const ojson& o, std::string_view key) {
  const ojson* v = member(o, key);
  if (!v) return fail(fmt::format("缺少字段 {}", key));
  return v;
}

Result<PlannedChange> planned_of(const ojson& v) {
  if (!v.is_object()) return fail("变更应为对象");
  PlannedChange c;
  const ojson* cap = VARO_TRY(required(v, "capability"));
  c.capability = VARO_TRY(capability_from_json(*cap));
  c.target = VARO_TRY(string_of(*VARO_TRY(required(v, "target"))));
  c.desired_value = VARO_TRY(string_of(*VARO_TRY(required(v, "desiredValue"))));
  return c;
}

Result<AppliedChange> applied_of(const ojson& v) {
  if (!v.is_object()) return fail("已应用变更应为对象");
  AppliedChange a;
  a.change = VARO_TRY(planned_of(*VARO_TRY(required(v, "change"))));
  a.original_value = VARO_TRY(string_of(*VARO_TRY(required(v, "originalValue"))));
  return a;
}

// The value of an optional key: missing and null both read as absent.
const ojson* optional_member(const ojson& o, std::string_view key) {
  const ojson* v = member(o, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string temp_name_counter_form(const std::string& name, std::uint64_t n) {
  return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), n);
}

// The counter value of the write in progress on this thread; the working-file pattern reads it.
thread_local std::uint64_t t_write_counter = 0;
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

std::string_view state_text(TransactionState s) { return kStates[static_cast<int>(s)]; }

std::string serialize_snapshot(const TransactionSnapshot& s) {
  ojson o;
  o["schemaVersion"] = s.schema_version;
  o["transactionId"] = s.transaction_id;
  o["state"] = std::string(state_text(s.state));
  o["createdAtUnixMs"] = s.created_at_unix_ms;
  o["varoProcessId"] = s.varo_process_id ? ojson(*s.varo_process_id) : ojson(nullptr);
  o["varoExecutablePath"] = s.varo_executable_path ? ojson(*s.varo_executable_path) : ojson(nullptr);
  o["varoCreationTime"] = s.varo_creation_time ? ojson(*s.varo_creation_time) : ojson(nullptr);
  o["origin"] = s.origin ? ojson(*s.origin) : ojson(nullptr);
  o["applied"] = ojson::array();
  for (const auto& a : s.applied) {
    ojson change;
    change["capability"] = std::string(capability_id(a.change.capability));
    change["target"] = a.change.target;
    change["desiredValue"] = a.change.desired_value;
    ojson entry;
    entry["change"] = std::move(change);
    entry["originalValue"] = a.original_value;
    o["applied"].push_back(std::move(entry));
  }
  return o.dump(2);
}

Result<TransactionSnapshot> parse_snapshot(std::string_view text) {
  const auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const ojson& o = doc.value;
  if (!o.is_object()) return fail("快照应为对象");
  TransactionSnapshot s;
  s.schema_version =
      static_cast<std::uint32_t>(VARO_TRY(unsigned_of(*VARO_TRY(required(o, "schemaVersion")), UINT32_MAX)));
  s.transaction_id = VARO_TRY(string_of(*VARO_TRY(required(o, "transactionId"))));
  const std::string state = VARO_TRY(string_of(*VARO_TRY(required(o, "state"))));
  bool known = false;
  for (int i = 0; i < 5; ++i)
    if (state == kStates[i]) s.state = static_cast<TransactionState>(i), known = true;
  if (!known) return fail(fmt::format("未知事务状态：{}", state));
  s.created_at_unix_ms = VARO_TRY(unsigned_of(*VARO_TRY(required(o, "createdAtUnixMs")), UINT64_MAX));
  if (const ojson* v = optional_member(o, "varoProcessId"))
    s.varo_process_id = static_cast<std::uint32_t>(VARO_TRY(unsigned_of(*v, UINT32_MAX)));
  if (const ojson* v = optional_member(o, "varoExecutablePath")) s.varo_executable_path = VARO_TRY(string_of(*v));
  if (const ojson* v = optional_member(o, "varoCreationTime"))
    s.varo_creation_time = VARO_TRY(unsigned_of(*v, UINT64_MAX));
  if (const ojson* v = optional_member(o, "origin")) s.origin = VARO_TRY(string_of(*v));
  const ojson* applied = VARO_TRY(required(o, "applied"));
  if (!applied->is_array()) return fail("applied 应为数组");
  for (const auto& a : *applied) s.applied.push_back(VARO_TRY(applied_of(a)));
  return s;
}

bool snapshot_usable(const TransactionSnapshot& s) {
  return !text::trim_unicode(s.transaction_id).empty() && s.schema_version >= kSnapshotSchema;
}

Result<fs::path> state_dir() {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("获取应用数据目录失败：无法确定漫游应用数据目录");
  return *dir / "performance";
}

namespace {
SnapshotLoad classify(TransactionSnapshot s, const fs::path& path) {
  if (!snapshot_usable(s)) return SnapshotCorrupt{path};
  if (s.schema_version > kSnapshotSchema) return SnapshotNewer{std::move(s)};
  return SnapshotCurrent{std::move(s)};
}
}  // namespace

Result<SnapshotLoad> read_snapshot_file(const fs::path& path) {
  auto text = io::read_regular_file(path.c_str(), kMaxSnapshotBytes);
  if (!text) {
    // Far larger than any record, or no file at all under the name (a folder, a FIFO): damaged,
    // never read whole nor waited on.
    if (text.error().too_large || text.error().not_regular) return SnapshotLoad{SnapshotCorrupt{path}};
    return fail(fmt::format("读取事务快照失败：{}", sys_text(text.error().error)));
  }
  auto parsed = parse_snapshot(*text);
  if (!parsed) return SnapshotLoad{SnapshotCorrupt{path}};
  return classify(std::move(*parsed), path);
}

namespace runtime {

Result<fs::path> snapshot_path() { return VARO_TRY(state_dir()) / "active-transaction.json"; }

Status save_snapshot(const TransactionSnapshot& snapshot) {
  const fs::path path = VARO_TRY(snapshot_path());
  if (snapshot.schema_version != kSnapshotSchema)
    return fail(fmt::format("拒绝写入不支持的快照版本：{}", snapshot.schema_version));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("创建快照目录失败：{}", text::error_code_text(ec)));
  std::string body;
  try {
    body = serialize_snapshot(snapshot);
  } catch (const nlohmann::json::exception& e) {
    return fail(text::with_detail("序列化事务快照失败", e.what()));
  }
  t_write_counter = g_write_counter.fetch_add(1);
  atomic_file::Options options;
  options.names.working = [](const std::string& name, long long, long) {
    return temp_name_counter_form(name, t_write_counter);
  };
  options.sync = true;
  options.sync_folder = true;
  if (auto w = atomic_file::write_file_atomic(path, body, options); !w)
    return fail(fmt::format("原子替换事务快照失败：{}", w.error()));
  return {};
}

Result<SnapshotLoad> load_active_snapshot() {
  const fs::path path = VARO_TRY(snapshot_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SnapshotLoad{SnapshotAbsent{}};
  auto read = VARO_TRY(read_snapshot_file(path));
  if (!std::holds_alternative<SnapshotCorrupt>(read)) return read;
  return SnapshotLoad{SnapshotCorrupt{VARO_TRY(quarantine_snapshot(path))}};
}

namespace {
std::mutex g_unreported_mu;
std::optional<fs::path> g_unreported;
}  // namespace

Result<fs::path> quarantine_snapshot(const fs::path& path) {
  const auto ms = atomic_file::now_unix_ms();
  fs::path moved = path;
  moved.replace_extension(fmt::format("corrupt-{}.json", ms));
  if (::rename(path.c_str(), moved.c_str()) != 0) return fail(fmt::format("隔离损坏事务快照失败：{}", sys_text(errno)));
  ignore_failure(atomic_file::sync_directory(path.parent_path()), "performance",
                 "the snapshot is moved aside; only a crash right now could lose the rename");
  std::lock_guard lk(g_unreported_mu);
  g_unreported = moved;
  return moved;
}

std::optional<fs::path> take_unreported_corrupt_snapshot() {
  std::lock_guard lk(g_unreported_mu);
  return std::exchange(g_unreported, std::nullopt);
}

Status remove_snapshot() {
  const fs::path path = VARO_TRY(snapshot_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(fmt::format("删除已完成事务快照失败：{}", sys_text(errno)));
  ignore_failure(atomic_file::sync_directory(path.parent_path()), "performance",
                 "the snapshot is gone; only a crash right now could bring it back");
  return {};
}

}  // namespace runtime
}  // namespace varo::performance
