#pragma once
// Small file and process-error helpers shared by the recorder's closing work: nothing here fails
// loudly, the callers decide what a missing answer means.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varo::media::encode::file_ops {

inline std::optional<std::uintmax_t> size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Whether the file went; a failure is for the caller to ignore or report.
inline bool remove(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::remove(p, ec) && !ec;
}

// Whether anything of that name exists (its information can be read).
inline bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

// The system's own words in a failed start ("启动进程失败：{}" without its prefix), for texts that
// put their own step in front.
inline std::string system_error_of(std::string spawn_error) {
  constexpr std::string_view kPrefix = "启动进程失败：";
  if (spawn_error.starts_with(kPrefix)) spawn_error.erase(0, kPrefix.size());
  return spawn_error;
}

}  // namespace varo::media::encode::file_ops

namespace varo::media::encode {

// Free bytes for the caller on the volume of `folder`; none when the system cannot say.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& folder);

}  // namespace varo::media::encode
