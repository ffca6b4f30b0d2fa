/*
 * Writes video bytes into an owned descriptor, opened here for a file or handed in by the caller,
 * and refuses writes once it is closed.
 */
#include "media/encode/encoder_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "media/encode/pipes.hpp"

namespace varo::media::encode {

FdInput::~FdInput() { close(); }

void FdInput::close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the same number again after an explicit close(), when it may
  // belong to another file.
  fd_ = -1;
}

Result<std::unique_ptr<FdInput>> FdInput::create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("无法创建文件 {}：{}", path.string(), text::errno_text(errno)));
  return std::make_unique<FdInput>(fd);
}

Status FdInput::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail("录制进程输入已关闭");
  auto r = media::encode::write_all_to_pipe(fd_, bytes);
  if (!r) return fail(fmt::format("写入视频帧失败：{}", r.error()));
  return {};
}

}  // namespace varo::media::encode
