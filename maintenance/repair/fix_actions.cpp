#include "maintenance/repair/fix_actions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace varo::fix_actions {

namespace fs = std::filesystem;

namespace {

constexpr auto kToolLimit = std::chrono::minutes(5);
constexpr const char* kTarget = "fix_actions";

std::string joined(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// The stamp of an entry name "{name}_{label}_{stamp}[-n]", with n as the tie-breaker.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp_of(const std::string& name) {
  auto us = name.rfind('_');
  if (us == std::string::npos) return std::nullopt;
  std::string_view tail(name);
  tail.remove_prefix(us + 1);
  std::uint64_t suffix = 0;
  if (auto dash = tail.find('-'); dash != std::string_view::npos) {
    auto n = tail.substr(dash + 1);
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    suffix = std::stoull(std::string(n));
    tail = tail.substr(0, dash);
  }
  if (tail.size() < 13 || tail.size() > 19 ||
      !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::pair{std::stoull(std::string(tail)), suffix};
}

}  // namespace

json to_json(const FixResult& r) {
  json j;
  j["success"] = r.success;
  j["message"] = r.message;
  j["requires_reboot"] = r.requires_reboot;
  return j;
}

Result<std::pair<bool, std::string>> run_command(const std::string& program, const std::vector<std::string>& args) {
  process::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.pipe_stdin = false;
  const std::string line = joined(program, args);
  auto r = process::run(spec, kToolLimit, 1 << 20);
  if (!r) return fail(fmt::format("执行命令失败（{}）：{}", line, r.error()));
  const std::string out = text::trim_ascii(text::decode_console_output(r->out));
  const std::string err = text::trim_ascii(text::decode_console_output(r->err));
  std::pair<bool, std::string> answer;
  if (r->exit_code == 0 && !r->timed_out) {
    answer = {true, out.empty() ? std::string("执行成功") : out};
    applog::log("debug", kTarget, fmt::format("系统命令成功（{}）：{}", line, answer.second));
  } else {
    answer = {false, fmt::format("退出码 {}：{}", r->exit_code, err.empty() ? out : err)};
    applog::log("warn", kTarget, fmt::format("系统命令失败（{}）：{}", line, answer.second));
  }
  return answer;
}

Result<fs::path> backup_dir() {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("未找到 APPDATA，无法定位修复备份目录");
  return *dir / "fix-backups";
}

std::string backup_stamp() {
  // Pruning orders backups by their stamps: two taken within one millisecond by this program (the
  // two files of one batch) get consecutive stamps, so the order of making stays exact.
  static std::atomic<std::int64_t> last{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t now = ms < 0 ? 0 : ms, prev = last.load();
  while (!last.compare_exchange_weak(prev, std::max(now, prev + 1))) {
  }
  return fmt::format("{:013}", std::max(now, prev + 1));
}

fs::path free_backup_entry(const fs::path& root, const std::string& name, const std::string& label,
                           const std::string& stamp) {
  const std::string base = fmt::format("{}_{}_{}", name, label, stamp);
  std::error_code ec;
  fs::path p = root / base;
  for (unsigned n = 1; fs::symlink_status(p, ec).type() != fs::file_type::not_found; ++n)
    p = root / fmt::format("{}-{}", base, n);
  return p;
}

Result<std::string> backup_file(const fs::path& source, const std::string& label, bool prune) {
  const fs::path root = VARO_TRY(backup_dir());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("创建备份目录失败：" + text::error_code_text_with_detail(ec));
  const fs::path entry = free_backup_entry(root, source.filename().string(), label, backup_stamp());
  if (!fs::copy_file(source, entry, fs::copy_options::none, ec) || ec)
    return fail("备份失败：" + text::error_code_text_with_detail(ec));
  if (prune) prune_backups(root, 0, {entry.filename().string()});
  applog::log("info", kTarget, fmt::format("已备份 {}：{} → {}", label, source.string(), entry.string()));
  return entry.string();
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("创建目录失败：" + text::error_code_text_with_detail(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail("读取目录失败：" + text::error_code_text_with_detail(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("读取目录项失败：" + text::error_code_text_with_detail(ec));
    const auto& entry = *it;
    const fs::path to = target / entry.path().filename();
    const auto type = entry.symlink_status(ec).type();
    if (ec) return fail("读取目录项失败：" + text::error_code_text_with_detail(ec));
    if (type == fs::file_type::directory) {
      VARO_TRY(copy_dir_recursive(entry.path(), to));
    } else if (type == fs::file_type::symlink) {
      fs::copy_symlink(entry.path(), to, ec);
      if (ec) return fail("复制文件失败：" + text::error_code_text_with_detail(ec));
    } else {
      if (!fs::copy_file(entry.path(), to, fs::copy_options::none, ec) || ec)
        return fail("复制文件失败：" + text::error_code_text_with_detail(ec));
    }
  }
  if (ec) return fail("读取目录项失败：" + text::error_code_text_with_detail(ec));
  return {};
}

void prune_backups(const fs::path& root, std::size_t room, const std::set<std::string>& keep) {
  std::error_code ec;
  struct Entry {
    fs::path path;
    std::pair<std::uint64_t, std::uint64_t> stamp;
    bool kept;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto stamp = stamp_of(name);
    if (!stamp) continue;
    entries.push_back({it->path(), *stamp, keep.contains(name)});
  }
  // Newest first, the caller's own entries ahead of everything.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.kept != b.kept) return a.kept;
    return a.stamp > b.stamp;
  });
  const std::size_t allowed = room >= kKeepBackups ? 0 : kKeepBackups - room;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kept || i < allowed) continue;
    std::error_code rm;
    // Neither form follows a link: a linked folder loses its link, never its content.
    if (fs::symlink_status(entries[i].path, rm).type() == fs::file_type::directory) fs::remove_all(entries[i].path, rm);
    else fs::remove(entries[i].path, rm);
  }
}

}  // namespace varo::fix_actions
