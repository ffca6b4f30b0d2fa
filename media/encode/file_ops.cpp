/*
 * Reports the space an unprivileged writer can use: f_bavail leaves out root's reserve and counts
 * in f_frsize units.
 */
#include "media/encode/file_ops.hpp"

#include <sys/statvfs.h>

namespace varo::media::encode {

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& folder) {
  struct statvfs st;
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace varo::media::encode
