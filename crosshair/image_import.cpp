#include "crosshair/image_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::crosshair {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kExtensions = {"png", "jpg", "jpeg", "webp", "gif", "svg"};

// The last component of a path as the user gave it, "/" or "\" ending a folder name.
std::string_view file_name(std::string_view path) {
  const auto cut = path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

Result<std::string> import_image_into(const std::string& source, const fs::path& folder) {
  const std::string_view name = file_name(source);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return fail("文件没有扩展名");
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end())
    return fail("不支持的图片格式 ." + ext + "（支持 png/jpg/webp/gif/svg）");

  // Opened without waiting: a FIFO or a device under an image's name would otherwise hold the
  // command dispatcher until something wrote to it. Only a regular file is read, and the size is
  // checked on what was opened, so a file swapped in after a check is not read past the limit.
  io::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail("读取文件失败：" + text::errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("读取文件失败：" + text::errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("读取文件失败：" + text::errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("读取文件失败：不是普通文件");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return fail("图片超过 2 MB 限制");

  std::string bytes(kMaxImageBytes + 1, '\0');
  const long got = io::read_up_to(fd.get(), bytes.data(), bytes.size());
  if (got < 0) return fail("读取文件失败：" + text::errno_text(errno));
  if (static_cast<std::size_t>(got) > kMaxImageBytes) return fail("图片超过 2 MB 限制");
  bytes.resize(static_cast<std::size_t>(got));

  const std::string stored = digest::sha256_hex(bytes).substr(0, 10) + "." + ext;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("无法创建图片目录：" + text::error_code_text(ec));
  const fs::path target = folder / stored;
  // The core writer: a failed write leaves an earlier copy of that name whole, not cut short.
  if (auto w = atomic_file::write_file_atomic(target, std::string_view(bytes)); !w)
    return fail("写入图片失败：" + w.error());
  return text::lossy_utf8(target.string());
}

Result<std::string> import_image(const std::string& source) {
  auto roaming = paths::app_roaming_dir();
  if (!roaming) return fail("无法定位应用数据目录：未设置 APPDATA 或 XDG 配置目录");
  return import_image_into(source, *roaming / "crosshair");
}

}  // namespace varo::crosshair
