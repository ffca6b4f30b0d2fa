#include "maintenance/repair/game_file_fixes.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "gamefiles/save_path.hpp"

namespace varo::fix_actions {

namespace fs = std::filesystem;

namespace {

struct FileItem {
  const char* file;
  const char* label;
  const char* not_found;
  const char* delete_error;
  const char* done;
};

constexpr FileItem kVideo{"videoconfig.txt", "videoconfig", "videoconfig.txt 不存在，无需操作。",
                          "删除 videoconfig.txt 失败：{}",
                          "videoconfig.txt 已删除（备份于 {}），游戏启动时会自动重建。"};
constexpr FileItem kSettings{"settings.cfg", "settings", "settings.cfg 不存在，无需操作。",
                             "删除 settings.cfg 失败：{}", "settings.cfg 已删除（备份于 {}），游戏启动时会自动重建。"};

bool inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// A folder reached through a link may lead anywhere; deleting there is allowed only inside the
// user's own home. A folder without links on its way is taken as it is.
Status check_links(const fs::path& folder) {
  std::error_code ec;
  const fs::path plain = fs::absolute(folder, ec).lexically_normal();
  const fs::path real = fs::weakly_canonical(plain, ec);
  if (ec || real == plain) return {};
  auto home = paths::user_profile();
  std::error_code hec;
  const fs::path real_home = home ? fs::weakly_canonical(*home, hec) : fs::path();
  if (home && !hec && (real == real_home || inside(real, real_home))) return {};
  return fail(fmt::format("存档目录经链接指向用户目录之外（{}），已拒绝操作", real.string()));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Result<fs::path> local_dir() {
  const fs::path save = VARO_TRY(varo_save_path::active_save_dir());
  VARO_TRY(check_links(save));
  VARO_TRY(check_links(save / "local"));
  return save / "local";
}

Result<FixResult> delete_one(const FileItem& item) {
  const fs::path path = VARO_TRY(local_dir()) / item.file;
  if (!exists_no_follow(path)) return FixResult{true, item.not_found, false};
  const std::string copy = VARO_TRY(backup_file(path, item.label));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(fmt::format(fmt::runtime(item.delete_error), text::error_code_text_with_detail(ec)));
  return FixResult{true, fmt::format(fmt::runtime(item.done), copy), false};
}

}  // namespace

Result<FixResult> delete_videoconfig() { return delete_one(kVideo); }
Result<FixResult> delete_settings_cfg() { return delete_one(kSettings); }

Result<FixResult> delete_config_files() {
  const fs::path local = VARO_TRY(local_dir());
  std::size_t present = 0;
  for (const auto* item : {&kVideo, &kSettings}) present += exists_no_follow(local / item->file) ? 1 : 0;
  if (present == 0) return FixResult{true, "配置文件不存在，无需操作。", false};
  // One pruning for the whole batch, so the second copy never evicts the first.
  const fs::path root = VARO_TRY(backup_dir());
  prune_backups(root, present);
  std::string lines;
  for (const auto* item : {&kVideo, &kSettings}) {
    const fs::path path = local / item->file;
    if (!exists_no_follow(path)) continue;
    VARO_TRY(backup_file(path, item->label, false));
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(fmt::format(fmt::runtime(item->delete_error), text::error_code_text_with_detail(ec)));
    lines += fmt::format("✅ {} → 已备份\n", item->file);
  }
  return FixResult{true, lines + "游戏启动时会自动重建默认配置。", false};
}

Result<FixResult> delete_profile() {
  const fs::path save = VARO_TRY(varo_save_path::active_save_dir());
  VARO_TRY(check_links(save));
  const fs::path profile = save / "profile";
  if (!exists_no_follow(profile)) return FixResult{true, "profile 目录不存在，无需操作。", false};
  VARO_TRY(check_links(profile));
  const fs::path root = VARO_TRY(backup_dir());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("创建备份目录失败：" + text::error_code_text_with_detail(ec));
  const fs::path entry = free_backup_entry(root, "profile", "profile", backup_stamp());
  VARO_TRY(copy_dir_recursive(profile, entry));
  // remove_all never follows a link: a linked subfolder loses its link, not its content.
  fs::remove_all(profile, ec);
  if (ec) return fail("删除目录失败：" + text::error_code_text_with_detail(ec));
  prune_backups(root, 0, {entry.filename().string()});
  applog::log("info", "fix_actions", fmt::format("已备份并删除 profile：{} → {}", profile.string(), entry.string()));
  return FixResult{true,
                   fmt::format("profile 目录已备份并删除（备份于：{}）。\n\n游戏启动时会自动重建配置文件。\n"
                               "注意：需要重新调整灵敏度、键位与画面设置。",
                               entry.string()),
                   false};
}

}  // namespace varo::fix_actions
