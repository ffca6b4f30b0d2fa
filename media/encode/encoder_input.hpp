#pragma once
// The standard input of the recording's encoder process as the writer sees it. The encoder
// process implements it; a file or a pipe of our own stands in for it in tests and tools.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace varo::media::encode {

class EncoderInput {
 public:
  virtual ~EncoderInput() = default;
  // Asked without blocking. The process has ended: its last standard-error lines joined by "\n";
  // none while it runs, or when that cannot be told.
  virtual std::optional<std::string> exited_tail() = 0;
  // Writes the whole buffer. Fails with "录制进程输入已关闭" when there is no input any more, and
  // with "写入视频帧失败：{}" (the system error) when the write fails.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  // After a failed write: whether the process has ended, given a moment (bounded) to do so. A
  // killed process closes its input before it can be waited for, so the write fails first, and
  // its end is still the cause to tell. None for an input that never exits.
  virtual std::optional<std::string> ended_behind_failed_write() { return std::nullopt; }
};

// An input that writes into a descriptor it owns: a file, or the writing end of a pipe. It never
// "exits"; a reader that went away shows as a failed write.
class FdInput final : public EncoderInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  // Creates (or truncates) the file, 0600.
  static Result<std::unique_ptr<FdInput>> create_file(const std::filesystem::path& path);

  std::optional<std::string> exited_tail() override { return std::nullopt; }
  Status write(std::span<const std::uint8_t> bytes) override;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace varo::media::encode
