#include "app/icon_cache.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace varo::app {

namespace fs = std::filesystem;

void refresh_icon_cache(const std::string& version, const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::string report;
  auto line = [&](const std::string& s) { report += s + "\n"; };

  std::optional<std::string> recorded;
  {
    std::ifstream in(*folder / "last-run-version.txt", std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      recorded = ss.str();
    }
  }
  line(fmt::format("=== 本次运行 {}，上次运行 {} ===", version, recorded ? text::trim_ascii(*recorded) : "(无记录)"));

  if (recorded && text::trim_ascii(*recorded) == text::trim_ascii(version)) {
    line("版本未变化，跳过");
  } else {
    std::size_t found = 0, deleted = 0;
    const char* local = std::getenv("LOCALAPPDATA");
    if (!local || !*local) {
      line("LOCALAPPDATA 环境变量缺失，跳过图标缓存清理");
    } else {
      std::vector<fs::path> paths;
      std::error_code ec;
      fs::path explorer = fs::path(local) / "Microsoft" / "Windows" / "Explorer";
      for (auto it = fs::directory_iterator(explorer, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = text::ascii_lower(text::lossy_utf8(it->path().filename().string()));
        if (name.starts_with("iconcache") && name.ends_with(".db")) paths.push_back(it->path());
      }
      fs::path top = fs::path(local) / "IconCache.db";
      if (fs::exists(fs::symlink_status(top, ec))) paths.push_back(top);
      found = paths.size();
      for (const auto& p : paths) {
        std::error_code rm;
        if (fs::remove(p, rm) && !rm)
          ++deleted;
        else
          line(fmt::format("未能删除 {}：{}", paths::display(p), rm ? rm.message() : "文件不存在"));
      }
    }
    line(fmt::format("删除图标缓存 {}/{} 个文件", deleted, found));

    const char* root = std::getenv("SystemRoot");
    if (!root || !*root) {
      line("SystemRoot 环境变量缺失，跳过 ie4uinit");
    } else {
      fs::path tool = fs::path(root) / "System32" / "ie4uinit.exe";
      std::error_code ec;
      if (!fs::exists(tool, ec)) {
        line("ie4uinit.exe 不存在，跳过");
      } else {
        process::Spec spec;
        spec.program = tool;
        spec.args = {"-show"};
        spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
        if (auto child = process::spawn(spec)) {
          child->detach();
          line("已启动 ie4uinit.exe -show");
        } else {
          line(fmt::format("ie4uinit 启动失败：{}", child.error()));
        }
      }
    }
  }

  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return;
  {
    std::ofstream out(*folder / "last-run-version.txt", std::ios::binary | std::ios::trunc);
    out << version;
  }
  fs::path log = *folder / "icon-refresh.log";
  auto size = fs::file_size(log, ec);
  if (!ec && size > 65536) fs::resize_file(log, 0, ec);
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << report;
}

}  // namespace varo::app
