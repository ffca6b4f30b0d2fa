#include "recorder/services.hpp"

#include <sys/statvfs.h>

#include "core/paths.hpp"

namespace varo::recorder {
namespace fs = std::filesystem;

fs::path default_recordings_dir() { return paths::recordings_dir(); }

std::optional<std::uint64_t> recorder_disk_info(commands::AppHandle&, const std::optional<std::string>& save_dir) {
  fs::path dir = save_dir && !save_dir->empty() ? fs::path(*save_dir) : default_recordings_dir();
  // The folder may not exist yet: measure the nearest existing ancestor, which is on the same volume.
  std::error_code ec;
  while (!dir.empty() && !fs::exists(dir, ec)) {
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  struct statvfs st;
  if (dir.empty() || ::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Status start_recorder_preview_stream(commands::AppHandle&, void*, const PreviewStreamRequest&) {
  return fail("功能尚未实现：start_recorder_preview_stream");
}

}  // namespace varo::recorder
