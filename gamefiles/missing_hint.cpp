/*
 * Picks one of two hints for the player by searching the path text for the compatdata folder; the
 * disk is not consulted.
 */
#include "gamefiles/missing_hint.hpp"

namespace varo::varo_save_path {

std::string missing_file_hint(const std::filesystem::path& file) {
  if (file.string().find("/steamapps/compatdata/") != std::string::npos)
    return "请先启动一次 Varo 游戏（进入大厅即可）生成配置文件。";
  return "没有找到游戏的 Proton 前缀：在 Linux 上游戏把配置写在 Steam 库的 "
         "steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo 中。请先在 Steam "
         "中启动一次 Varo（进入大厅即可）；游戏装在别的位置时，请在「存档目录」中选择该文件夹。";
}

}  // namespace varo::varo_save_path
