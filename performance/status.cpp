/*
 * Builds the status from the game's identity and the transaction snapshot on disk, then renders it
 * as JSON. current_status looks up the game and hands it to status_of_journal, which starts from
 * the struct's defaults (writes enabled, nothing open) and changes them by what the snapshot file
 * yields. status_json copies the result without deciding anything.
 */
#include "performance/status.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "performance/journal.hpp"

namespace varo::performance {

PerformanceStatus status_of_journal(GameProcessIdentity game) {
  PerformanceStatus s;
  s.varo_process = std::move(game);
  auto blocked = [&](std::string message) {
    s.write_enabled = false;
    s.active_transaction = true;
    s.recovery_required = true;
    s.message = std::move(message);
  };
  s.message = "低风险优化已开放：应用前需预览并明确确认";
  const auto path = runtime::snapshot_path();
  struct stat st {};
  // This check comes before the read, so an absent snapshot keeps the defaults and never reaches
  // the read-failure branch below.
  if (!path || ::stat(path->c_str(), &st) != 0) return s;
  const auto read = read_snapshot_file(*path);
  if (!read) {
    blocked(fmt::format("事务快照读取失败（可能有未恢复的变更）：{}", read.error()));
  } else if (std::holds_alternative<SnapshotCorrupt>(*read)) {
    blocked(
        "事务快照疑似损坏或来自过旧版本，原值已无法自动恢复（文件将保留为 corrupt-* "
        "备查；如仍有未还原的系统变更，请手动检查对应设置）");
  } else if (const auto* newer = std::get_if<SnapshotNewer>(&*read)) {
    blocked(fmt::format("检测到事务 {}（由更新版本的工具箱创建，请升级后恢复）", newer->snapshot.transaction_id));
  } else if (const auto* current = std::get_if<SnapshotCurrent>(&*read)) {
    // A prepared transaction is only reported as active: write_enabled stays true and
    // recovery_required false, unlike in the two branches that follow.
    if (current->snapshot.state == TransactionState::Prepared) {
      s.active_transaction = true;
      s.message = fmt::format("检测到事务 {}", current->snapshot.transaction_id);
    } else if (current->snapshot.state == TransactionState::Applied) {
      // An optimisation in force is no failure: it is restored on request or when the game ends.
      // Only a new apply waits for it.
      s.write_enabled = false;
      s.active_transaction = true;
      s.message = fmt::format("优化已生效（事务 {}），可随时恢复", current->snapshot.transaction_id);
    } else {
      // Any state other than Prepared and Applied lands here and blocks writes until recovery.
      blocked(fmt::format("检测到事务 {}", current->snapshot.transaction_id));
    }
  }
  return s;
}

PerformanceStatus current_status() { return status_of_journal(auto_mode::find_varo_process()); }

nlohmann::ordered_json status_json(const PerformanceStatus& s) {
  nlohmann::ordered_json o;
  o["schemaVersion"] = s.schema_version;
  o["writeEnabled"] = s.write_enabled;
  o["activeTransaction"] = s.active_transaction;
  o["recoveryRequired"] = s.recovery_required;
  o["varoProcess"] = identity_json(s.varo_process);
  o["message"] = s.message;
  return o;
}

}  // namespace varo::performance
