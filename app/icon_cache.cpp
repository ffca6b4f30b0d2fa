#include "app/icon_cache.hpp"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::app {

// One version text; anything longer is not one.
const state_file::Kind kLastRunVersionFile{"last-run-version.txt", "上次运行版本记录", "icon_cache", 4096};

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> user_icons_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d && fs::path(d).is_absolute()) return fs::path(d) / "icons";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / "icons";
  return std::nullopt;
}

}  // namespace

void refresh_icon_cache(const std::string& version, const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::string report;
  auto line = [&](const std::string& s) { report += s + "\n"; };

  // Read at start-up on the main thread: whatever stands under the name must not hold it.
  const fs::path version_file = *folder / kLastRunVersionFile.name;
  std::optional<std::string> recorded;
  if (auto read = state_file::read(kLastRunVersionFile, version_file); read.has_text()) recorded = std::move(read.text);
  line(fmt::format("=== 本次运行 {}，上次运行 {} ===", version, recorded ? text::trim_ascii(*recorded) : "(无记录)"));

  if (recorded && text::trim_ascii(*recorded) == text::trim_ascii(version)) {
    line("版本未变化，跳过");
  } else {
    // The desktop keeps the user's icon themes' caches ("icon-theme.cache") beside the icons;
    // without one it reads the folders themselves, so a stale cache is simply removed.
    const auto icons = user_icons_dir();
    if (!icons) {
      line("找不到用户图标目录（XDG_DATA_HOME 与 HOME 均未设置），跳过图标缓存清理");
    } else {
      std::vector<fs::path> caches;
      std::error_code ec;
      for (auto it = fs::directory_iterator(*icons, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        const fs::path cache = it->path() / "icon-theme.cache";
        if (it->is_directory(e2) && fs::is_regular_file(fs::symlink_status(cache, e2))) caches.push_back(cache);
      }
      if (caches.empty()) {
        line(fmt::format("没有用户图标缓存文件，无需清理（{}）", paths::display(*icons)));
      } else {
        std::size_t deleted = 0;
        for (const auto& p : caches) {
          std::error_code rm;
          if (fs::remove(p, rm) && !rm) ++deleted;
          else line(fmt::format("未能删除 {}：{}", paths::display(p), rm ? text::error_code_text(rm) : "文件不存在"));
        }
        line(fmt::format("删除图标缓存 {}/{} 个文件（{}）", deleted, caches.size(), paths::display(*icons)));
      }
    }
  }

  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return;
  // Replaced, never opened for writing: a FIFO that could not be set aside stays unopened.
  ignore_failure(atomic_file::write_file_atomic(version_file, version), "icon_cache",
                 "without the record the next start only refreshes the icon caches once more");
  fs::path log = *folder / "icon-refresh.log";
  auto size = fs::file_size(log, ec);
  if (!ec && size > 65536) fs::resize_file(log, 0, ec);
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << report;
}

}  // namespace varo::app
