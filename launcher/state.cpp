// The launch state ("state.json"), the launcher's file writer and the snapshots with their restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"

namespace varo::launcher {

// A snapshot's manifest: what is no manifest is refused with a sentence and left in its folder,
// which the list skips and the restore names.
const state_file::Kind kSnapshotKind{"snapshot.json", "启动快照", "launcher", 1u << 20, state_file::Aside::Caller};

namespace {

// The game's and launchers' configuration files a snapshot copies, and the copies: far below this.
constexpr std::size_t kMaxOriginalBytes = 32u << 20;

constexpr std::string_view kLogTarget = "launcher";

std::string errno_msg(int e) { return text::errno_text(e); }

// Backs both write_atomic and save_state, which differ only in the private_file flag handed to the
// atomic writer. A failure is logged as a warning and also returned, so callers can pass it on
// without logging it again.
Status write_with(const fs::path& target, std::string_view bytes, bool private_file) {
  if (!target.has_parent_path()) return fail(fmt::format("无法定位文件父目录：{}", target.string()));
  const std::string name = target.filename().string();
  // A target such as "dir/" has a parent but an empty file name, so it is stopped here and not by
  // the check above.
  if (name.empty() || !text::is_valid_utf8(name)) return fail(fmt::format("文件名无效：{}", target.string()));
  atomic_file::Options opts;
  opts.names = atomic_file::varotoolkit_names();
  opts.private_file = private_file;
  auto r = atomic_file::write_file_atomic(target, bytes, opts);
  if (!r) {
    applog::log("warn", kLogTarget, fmt::format("写入配置失败：{}", r.error()));
    return r;
  }
  applog::log("info", kLogTarget,
              fmt::format("已写入配置：{}（{} 字节，临时文件 + 原子替换）", target.string(), bytes.size()));
  return {};
}

// The two flagged refusals are tested before the errno text because each has its own sentence;
// errno is the fallback for the remaining read errors. Text that is not valid UTF-8 counts as a
// failed read.
Result<std::string> read_text(const fs::path& p) {
  // Never waited on (a FIFO under the name), never read past the state-file bound.
  auto r = io::read_regular_file(p.c_str(), jsonutil::kMaxStateFileBytes);
  if (!r && r.error().not_regular) return fail("不是普通文件");
  if (!r && r.error().too_large) return fail(fmt::format("文件超过 {} MB", jsonutil::kMaxStateFileBytes >> 20));
  if (!r) return fail(errno_msg(r.error().error));
  if (!text::is_valid_utf8(*r)) return fail("stream did not contain valid UTF-8");
  return std::move(*r);
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) { return write_with(target, bytes, false); }

// A missing state.json is not an error and gives a default state. A file that exists but cannot be
// read or parsed is an error, so a caller that loads, changes and saves does not replace a damaged
// file with an empty one.
Result<LaunchState> load_state() {
  const fs::path dir = VARO_TRY(management_dir());
  const fs::path file = dir / "state.json";
  if (!path_exists(file)) return LaunchState{};
  auto text = read_text(file);
  if (!text) return fail(fmt::format("读取启动管理状态失败：{}", text.error()));
  auto s = parse_state(*text);
  if (!s) return fail(text::with_detail("启动管理状态已损坏，请先在维护区处理：", s.error()));
  return s;
}

// Takes no lock itself. A caller that changes the state holds state_lock() from its load to this
// save, as restore_launch_snapshot does.
Status save_state(const LaunchState& s) {
  const fs::path dir = VARO_TRY(management_dir());
  std::string bytes;
  try {
    // Rendering throws when a string is not valid UTF-8. It finishes before the writer is called,
    // so a failure here leaves the existing state.json untouched.
    bytes = render_state(s);
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化启动管理状态失败", e.what()));
  }
  // Managed option lines may carry the live-data key: the file is private to the user.
  return write_with(dir / "state.json", bytes, true);
}

// The pointer refers into s.platforms: it is valid only while s lives and the entry is not erased.
// Null means the platform has no entry.
const PlatformLaunchState* platform_state_entry(const LaunchState& s, std::string_view platform) {
  auto it = s.platforms.find(std::string(platform));
  return it == s.platforms.end() ? nullptr : &it->second;
}

// ---- snapshots ----

Result<CreatedSnapshot> create_snapshot(std::string_view platform,
                                        const std::vector<std::pair<std::string, fs::path>>& files) {
  // The copies are written first and the manifest last, so a folder left behind by a failed copy
  // has no snapshot.json and list_snapshots passes over it.
  const fs::path dir = VARO_TRY(management_dir());
  const fs::path root = dir / "snapshots";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("创建快照目录失败：{}", text::error_code_text(ec)));
  // Digits and hyphens only, which is what valid_snapshot_id accepts when the id comes back for a
  // restore. Time 5000 and process 42 give "5000-42".
  const std::string base = fmt::format("{}-{}", atomic_file::now_unix_ms(), static_cast<long>(::getpid()));
  std::string id = base;
  fs::path folder;
  // mkdir both tests for the name and claims it, so two snapshots cannot share a folder. If
  // "5000-42" is taken, the next tries are "5000-42-1" and "5000-42-2"; an error other than EEXIST
  // ends the loop.
  for (unsigned n = 1;; ++n) {
    folder = root / id;
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail(fmt::format("创建快照失败：{}", errno_msg(errno)));
    id = fmt::format("{}-{}", base, n);
  }
  SnapshotManifest m;
  // restore_files accepts this version alone, so the two must change together.
  m.version = 2;
  m.id = id;
  m.platform = std::string(platform);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [label, path] = files[i];
    SnapshotFile f;
    f.label = label;
    f.original_path = text::lossy_utf8(path.string());
    // Only a file that is there gets a copy name and existed set to true. An entry with existed
    // false is kept as well, since it tells restore_files to remove whatever has appeared at that
    // path since.
    if (path_exists(path)) {
      // The number keeps copies apart: the second file with the label "cfg" becomes "02-cfg.bak".
      // The name must pass valid_copy_name at restore time, so a label may hold only the
      // characters allowed there.
      const std::string name = fmt::format("{:02}-{}.bak", i + 1, label);
      auto bytes = state_file::read_capped(path, kMaxOriginalBytes, "原文件");
      Status copied = bytes ? Status{} : Status{fail(bytes.error())};
      if (copied) {
        // Copies may hold the live-data key of the launch options: private to the user.
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          copied = fail(errno_msg(errno));
        } else {
          io::UniqueFd holder(fd);
          std::size_t off = 0;
          // write may accept fewer bytes than offered. If 4 of 10 are taken, off becomes 4 and the
          // next call offers the other 6; an interrupted call is repeated from the same offset.
          while (off < bytes->size()) {
            const ssize_t w = ::write(fd, bytes->data() + off, bytes->size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
              copied = fail(errno_msg(errno));
              break;
            }
            off += static_cast<std::size_t>(w);
          }
          // Flushed before the manifest is written, so the manifest does not name a copy whose
          // data was never synced.
          if (copied && ::fsync(fd) != 0) copied = fail(errno_msg(errno));
        }
      }
      // One failed copy fails the whole snapshot. restore_launch_snapshot relies on this: without
      // a complete rollback snapshot it does not touch the targets.
      if (!copied) return fail(fmt::format("创建 {} 快照失败（{}）：{}", label, path.string(), copied.error()));
      f.existed = true;
      f.snapshot_file = name;
    }
    m.files.push_back(std::move(f));
  }
  // Taken after the copies, so it can be later than the time in the id. The list is ordered by
  // this value, not by the id.
  m.created_at = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  std::string bytes;
  try {
    bytes = render_manifest(m);
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化快照元数据失败", e.what()));
  }
  {
    const int fd = ::open((folder / "snapshot.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("写入快照元数据失败：{}", errno_msg(errno)));
    io::UniqueFd holder(fd);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      return fail(fmt::format("写入快照元数据失败：{}", errno_msg(errno)));
  }
  applog::log(
      "info", kLogTarget,
      fmt::format("配置快照已创建：{}（{} 个文件，平台 {}）→ {}", id, m.files.size(), platform, folder.string()));
  // m is given away here, which is why the log call above reads m.files first.
  return CreatedSnapshot{std::move(m), folder};
}

Result<std::vector<SnapshotSummary>> list_snapshots(std::string_view platform) {
  const fs::path dir = VARO_TRY(management_dir());
  const fs::path root = dir / "snapshots";
  std::vector<SnapshotSummary> rows;
  std::error_code ec;
  // Before the first snapshot there is no such folder, and the answer is an empty list, not an
  // error.
  if (!fs::is_directory(root, ec)) return rows;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(fmt::format("读取快照目录失败：{}", text::error_code_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    auto bytes = state_file::read(kSnapshotKind, it->path() / "snapshot.json");
    if (!bytes.has_text()) continue;
    auto m = load_snapshot(bytes.text);
    if (!m || m->platform != platform) continue;
    rows.push_back({m->id, m->created_at, m->platform, m->files.size()});
  }
  // Newest first; snapshots with equal times keep the order in which the directory walk found
  // them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return rows;
}

ojson to_json(const LaunchChange& c) {
  ojson j = ojson::object();
  j["target"] = c.target;
  j["action"] = c.action;
  j["path"] = c.path;
  j["detail"] = c.detail;
  return j;
}

// ---- restore ----

Result<fs::path> trusted_path_for_label(std::string_view platform, std::string_view label, const LaunchState& s) {
  // The path comes from the platform, the detection and the saved state, not from the manifest. A
  // platform has just two labels, one for the configuration and one for the cfg file; another
  // label is refused.
  const std::string config = VARO_TRY(snapshot_config_label(platform));
  if (label == config) return resolve_target(platform, detect(), s);
  const std::string cfg = VARO_TRY(snapshot_cfg_label(platform));
  if (label == cfg) return managed_cfg_path(platform);
  return fail("快照包含未授权的文件标签，已拒绝恢复");
}

Result<std::vector<LaunchChange>> restore_files(const SnapshotManifest& m, const fs::path& folder,
                                                const LaunchState& s) {
  // This first loop checks every entry before a file is touched, so a refused manifest changes
  // nothing. A failure in the last loop can leave one file restored and the other not, which is
  // what the caller's rollback is for.
  if (m.version != 2) return fail("快照版本不受当前安全恢复流程支持；为保护文件已拒绝恢复");
  // With two known labels per platform and duplicates refused below, a valid manifest holds one or
  // two files.
  if ((m.platform != "steam" && m.platform != "ea") || m.files.empty() || m.files.size() > 2)
    return fail("快照平台或文件范围异常，已拒绝恢复");
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    for (std::size_t j = 0; j < i; ++j)
      if (m.files[j].label == f.label) return fail("快照包含重复文件标签，已拒绝恢复");
    const fs::path trusted = VARO_TRY(trusted_path_for_label(m.platform, f.label, s));
    // The path in the manifest is only compared. Writing and removing use the trusted path.
    if (!same_path_text(f.original_path, trusted.string())) return fail("快照目标路径与当前可信路径不一致，已拒绝恢复");
    // Two combinations pass: existed true with a valid copy name, or existed false with no copy
    // name.
    if (!f.snapshot_file) {
      if (f.existed) return fail("快照缺少原文件副本，已拒绝恢复");
    } else if (!f.existed || !valid_copy_name(*f.snapshot_file)) {
      return fail("快照文件名或存在状态异常，已拒绝恢复");
    }
  }
  // Targets are resolved for all files before the first change, so a failed lookup stops the
  // restore early and a file already rewritten cannot influence where the next one goes.
  std::map<std::string, fs::path> targets;
  for (const auto& f : m.files) targets[f.label] = VARO_TRY(trusted_path_for_label(m.platform, f.label, s));
  std::vector<LaunchChange> changes;
  for (const auto& f : m.files) {
    const fs::path& target = targets[f.label];
    if (!f.existed) {
      struct stat st {};
      // lstat does not follow links, so a dangling link counts as present and the link itself is
      // removed. A target that is already gone adds no change entry.
      if (::lstat(target.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove(target, ec);
        if (ec)
          return fail(fmt::format("恢复时删除新增文件失败（{}）：{}", target.string(), text::error_code_text(ec)));
        changes.push_back({f.label, "removed", target.string(), "原快照中不存在，已移除新增文件"});
      }
      continue;
    }
    const fs::path copy = folder / *f.snapshot_file;
    std::error_code ec;
    // A copy that has gone missing is reported here too, because is_regular_file is then false.
    if (!fs::is_regular_file(copy, ec) || !path_within(copy, folder))
      return fail(fmt::format("快照文件路径异常：{}", copy.string()));
    // The target's folder may have been deleted since the snapshot was taken; an existing folder
    // is no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return fail(
          fmt::format("恢复时创建目录失败（{}）：{}", target.parent_path().string(), text::error_code_text(ec)));
    auto bytes = state_file::read_capped(copy, kMaxOriginalBytes, "快照文件");
    if (!bytes) return fail(fmt::format("读取快照文件失败（{}）：{}", copy.string(), bytes.error()));
    VARO_TRY(write_atomic(target, *bytes));
    changes.push_back({f.label, "restored", target.string(), "已从快照恢复原文件"});
  }
  return changes;
}

Result<ojson> restore_launch_snapshot(std::string_view snapshot_id) {
  // Must come before the id is joined to a path: without slashes or dots it can only name a direct
  // child of the snapshots folder.
  if (!valid_snapshot_id(snapshot_id)) return fail("无效的快照 ID");
  const fs::path dir = VARO_TRY(management_dir());
  const fs::path folder = dir / "snapshots" / std::string(snapshot_id);
  const fs::path manifest_path = folder / "snapshot.json";
  auto bytes = state_file::read(kSnapshotKind, manifest_path);
  if (!bytes.has_text())
    return fail(text::with_detail(
        fmt::format("读取快照失败（{}）：{}", manifest_path.string(),
                    bytes.outcome == state_file::Read::Outcome::Missing ? errno_msg(ENOENT) : bytes.why),
        bytes.detail));
  auto parsed = load_snapshot(bytes.text);
  if (!parsed) return fail(text::with_detail("快照元数据已损坏：", parsed.error()));
  const SnapshotManifest m = std::move(*parsed);
  // Refuses a snapshot folder that was renamed or copied under another id.
  if (m.id != snapshot_id) return fail("快照 ID 与元数据不匹配");
  // An apply of the same platform must not interleave with the restore.
  std::lock_guard platform_guard(platform_lock(m.platform));
  LaunchState state = load_state().value_or(LaunchState{});
  std::vector<std::pair<std::string, fs::path>> pairs;
  for (const auto& f : m.files) pairs.emplace_back(f.label, fs::path(f.original_path));
  // Captures the same labels as they stand now, absent files included, so the rollback can also
  // remove a file that the restore newly created.
  const CreatedSnapshot rollback = VARO_TRY(create_snapshot(m.platform, pairs));
  auto restored = restore_files(m, folder, state);
  if (!restored) {
    // The rollback goes through the same function and checks, using the manifest just made and the
    // same state value.
    auto again = restore_files(rollback.manifest, rollback.folder, state);
    return fail(fmt::format("恢复快照失败：{}；{}。", restored.error(),
                            again ? "当前状态已从回滚快照恢复" : "回滚也失败，请手动使用维护区快照"));
  }
  // From here on the files are restored, so a state.json that cannot be updated gives a warning in
  // the result and not a failure.
  ojson warning = nullptr;
  {
    // The state is loaded again under the lock, because the value read earlier was taken without
    // it and may be outdated. The platform lock is already held, so the order is platform first,
    // then state.
    std::lock_guard lock(state_lock());
    auto fresh = load_state();
    Status saved = fresh ? Status{} : Status{fail(fresh.error())};
    if (fresh) {
      // The entry describes the last applied configuration, which the restored files have
      // replaced. Erasing a platform that has no entry does nothing.
      fresh->platforms.erase(m.platform);
      saved = save_state(*fresh);
    }
    if (!saved) warning = fmt::format("文件已恢复，但无法更新本地应用记录：{}", saved.error());
  }
  ojson j = ojson::object();
  j["ok"] = true;
  j["snapshot_id"] = m.id;
  j["rollback_snapshot_id"] = rollback.manifest.id;
  ojson files = ojson::array();
  for (const auto& c : *restored) files.push_back(to_json(c));
  j["restored_files"] = std::move(files);
  j["warning"] = warning;
  return j;
}

}  // namespace varo::launcher
