#include <sys/stat.h>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "gamecfg/bodies.hpp"
#include "gamefiles/save_path.hpp"

namespace varo::gamecfg {

namespace fs = std::filesystem;
using varo_save_path::Setting;

json save_path_status() {
  const auto def = varo_save_path::default_save_dir();
  const std::string default_dir = def ? def->string() : std::string();
  const Setting s = varo_save_path::load_setting();
  json out;
  out["default_dir"] = default_dir;
  out["custom_dir"] = s.kind == Setting::Kind::Custom ? json(s.text) : json(nullptr);
  out["active_dir"] = s.kind == Setting::Kind::Custom ? s.text : default_dir;
  out["is_custom"] = s.kind == Setting::Kind::Custom;
  out["config_error"] = s.kind == Setting::Kind::Error ? json(s.text) : json(nullptr);
  return out;
}

Result<json> save_path_set(std::string_view dir_arg) {
  const std::string dir(text::trim_unicode(dir_arg));
  if (dir.empty()) return fail("目录不能为空");
  if (dir.find('"') != std::string::npos || text::has_control_char(dir)) return fail("目录路径含非法字符");
  if (!fs::path(dir).is_absolute())
    return fail(
        "请选择绝对路径（如 /home/<用户名>/.local/share/Steam/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo）");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(fmt::format("目录不存在：{}", dir));
  if (!fs::is_directory(fs::path(dir) / "profile", ec) && !fs::is_directory(fs::path(dir) / "local", ec))
    return fail(fmt::format(
        "该目录下没有 profile 或 local 子文件夹，可能选错了层级。\n"
        "请选择包含 profile / local 子文件夹的 Varo 存档目录（默认形如 …/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo）。\n当前选择：{}",
        dir));
  const std::string content = varo_save_path::setting_text(dir);
  const fs::path folder = VARO_TRY(launcher::management_dir());
  if (auto w = atomic_file::write_file_atomic(folder / varo_save_path::kSettingFile, content); !w)
    return fail(fmt::format("保存存档目录设置失败：{}", w.error()));
  applog::log("info", "save-path", fmt::format("已设置自定义存档目录：{}", dir));
  return json(fmt::format(
      "已启用自定义存档目录：{}\n玩家设置与画面设置此后读写该目录下的配置文件；如需恢复默认请点「恢复默认」。", dir));
}

Result<json> save_path_clear() {
  const fs::path folder = VARO_TRY(launcher::management_dir());
  const fs::path file = folder / varo_save_path::kSettingFile;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(fmt::format("清除存档目录设置失败：{}", text::error_code_text(ec)));
  }
  applog::log("info", "save-path", "已恢复默认存档目录");
  const auto def = varo_save_path::default_save_dir();
  return json(fmt::format("已恢复默认存档目录：{}", def ? def->string() : std::string()));
}

}  // namespace varo::gamecfg
