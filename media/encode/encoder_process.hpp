#pragma once
// A recording's running ffmpeg process: started with a piped input (or none) and a reader that
// keeps the last lines of its standard error, entered in the children registry while it runs, and
// ended with it: the process never outlives its record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/encode/encoder_input.hpp"

namespace varo::recorder::ffmpeg_file {

// The last lines the process wrote to standard error, oldest first.
struct StderrTail {
  static constexpr std::size_t kMaxLines = 32;
  std::mutex mutex;
  bool poisoned = false;  // an earlier holder failed inside the lock
  std::deque<std::string> lines;
  std::atomic<bool> ended{false};  // the reader has seen the end of the stream
};

// The writer's input of the recording: writes go to the process's standard input.
class EncoderProcess final : public EncoderInput {
 public:
  EncoderProcess() = default;
  EncoderProcess(EncoderProcess&&) noexcept;
  EncoderProcess& operator=(EncoderProcess&&) noexcept;
  EncoderProcess(const EncoderProcess&) = delete;
  EncoderProcess& operator=(const EncoderProcess&) = delete;
  // Ends the process if it still runs, reaps it, removes it from the children registry and closes
  // what is left of its pipes.
  ~EncoderProcess() override;

  std::optional<std::string> exited_tail() override;
  Status write(std::span<const std::uint8_t> bytes) override;

  std::uint32_t pid() const { return pid_; }
  process::Child& process() { return child_; }
  bool has_stdin() const { return child_.stdin_fd() >= 0; }
  int stdin_fd() const { return child_.stdin_fd(); }
  void close_stdin() { child_.close_stdin(); }
  const std::shared_ptr<StderrTail>& stderr_tail() const { return tail_; }
  // Waits (bounded) until the reader has taken everything the process wrote before it ended.
  void settle_stderr(std::chrono::milliseconds limit) const;

 private:
  friend Result<EncoderProcess> spawn_encoder(const std::filesystem::path&, const std::vector<std::string>&, bool,
                                              const std::string&);
  void release();
  process::Child child_;
  std::uint32_t pid_ = 0;
  std::shared_ptr<StderrTail> tail_;
};

// Starts ffmpeg with the list; standard input a pipe when `pipe_stdin`, else the null device;
// standard output discarded; standard error read by a thread named `reader_name`.
Result<EncoderProcess> spawn_encoder(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                     bool pipe_stdin, const std::string& reader_name);

// Lets one encoder process end after its input is closed, and reaps it: none for a clean exit, the
// error tail (possibly empty) for an abnormal one, "录制进程收尾超时，已强制结束（文件可播放到最后一秒）"
// when it was still running at the limit and has been ended.
Result<std::optional<std::string>> wait_encoder_exit(EncoderProcess& encoder, std::chrono::seconds timeout);

// Polls every 20 ms until the child has ended or the limit has passed; the exit code, or none.
std::optional<int> poll_exit(process::Child& child, std::chrono::milliseconds limit);

}  // namespace varo::recorder::ffmpeg_file

namespace varo::recorder::mf_encoder {

// Writes the whole buffer into the process's standard input: "录制进程输入已关闭" without one,
// "写入视频帧失败：{}" when the write fails.
Status write_encoder_input(ffmpeg_file::EncoderProcess& encoder, std::span<const std::uint8_t> bytes);
// The kept lines joined with "\n"; empty when the lock is broken.
std::string stderr_tail_text(const std::shared_ptr<ffmpeg_file::StderrTail>& tail);

}  // namespace varo::recorder::mf_encoder
