#pragma once
// A running ffmpeg encoder process, the one kind every media user starts: a piped input (or none),
// its output discarded or cut into access units, a reader that keeps the last lines of its standard
// error, entered in the children registry while it runs, and ended with it: the process never
// outlives its record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/encode/access_units.hpp"
#include "media/encode/encoder_input.hpp"

namespace varo::media::encode::ffmpeg_file {

// The last lines the process wrote to standard error, oldest first.
struct StderrTail {
  static constexpr std::size_t kMaxLines = 32;
  std::size_t max_lines = kMaxLines;
  // Console lines: decoded, trimmed, blank ones left out, an unfinished last line dropped (what the
  // share shows); otherwise every line as written, bad bytes replaced.
  bool console_lines = false;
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
  std::optional<std::string> ended_behind_failed_write() override;

  std::uint32_t pid() const { return pid_; }
  process::Child& process() { return child_; }
  bool has_stdin() const { return child_.stdin_fd() >= 0; }
  int stdin_fd() const { return child_.stdin_fd(); }
  void close_stdin() { child_.close_stdin(); }
  const std::shared_ptr<StderrTail>& stderr_tail() const { return tail_; }
  // The access units of its output; none when the output is discarded.
  const std::shared_ptr<media::encode::ffmpeg::UnitChannel<media::encode::ffmpeg::EncodedUnit>>& units() const {
    return units_;
  }
  // Waits (bounded) until the reader has taken everything the process wrote before it ended.
  void settle_stderr(std::chrono::milliseconds limit) const;

 private:
  friend struct Starter;
  void release();
  process::Child child_;
  std::uint32_t pid_ = 0;
  std::shared_ptr<StderrTail> tail_;
  std::shared_ptr<media::encode::ffmpeg::UnitChannel<media::encode::ffmpeg::EncodedUnit>> units_;
};

// How to start one: the program and its arguments, the input, the readers' thread names (no
// `units_reader`: the output is discarded) and the kind of error tail.
struct StartSpec {
  std::filesystem::path ffmpeg;
  std::vector<std::string> args;
  bool pipe_stdin = true;
  std::string units_reader;
  std::string stderr_reader;
  std::size_t tail_lines = StderrTail::kMaxLines;
  bool console_lines = false;
};
// The step a start failed at, for the caller's own wording; `system_text` for a failed spawn.
enum class StartStep { spawn, stdin_pipe, stdout_pipe, stderr_pipe, units_reader, stderr_reader };
struct StartFailure {
  StartStep step = StartStep::spawn;
  std::string system_text;
};
std::expected<EncoderProcess, StartFailure> start_process(const StartSpec& spec);

// Starts ffmpeg with the list; standard input a pipe when `pipe_stdin`, else the null device;
// standard output discarded; standard error read by a thread named `reader_name`.
Result<EncoderProcess> spawn_encoder(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                     bool pipe_stdin, const std::string& reader_name);

// How long a process finishing its file is waited for: on a loaded machine an encoder still
// writing out what it holds takes longer than any fixed limit, and one killed then loses that tail
// (seconds of sound or picture). It is given up once neither its CPU time nor its `output` has
// moved for `stall`, and whatever it does once `cap` has passed.
struct FinishWait {
  std::chrono::milliseconds stall;
  std::chrono::milliseconds cap;
  std::filesystem::path output;  // empty: its CPU time alone tells
};

// Lets one encoder process end after its input is closed, and reaps it: none for a clean exit, the
// error tail (possibly empty) for an abnormal one, "录制进程收尾超时，已强制结束（文件可播放到最后一秒）"
// when it was still running at the limit and has been ended.
Result<std::optional<std::string>> wait_encoder_exit(EncoderProcess& encoder, std::chrono::seconds timeout);
Result<std::optional<std::string>> wait_encoder_exit(EncoderProcess& encoder, const FinishWait& wait);

// Polls every 20 ms until the child has ended or the limit has passed; the exit code, or none.
std::optional<int> poll_exit(process::Child& child, std::chrono::milliseconds limit);
// The same while the child makes progress as `wait` judges it.
std::optional<int> poll_exit(process::Child& child, const FinishWait& wait);

}  // namespace varo::media::encode::ffmpeg_file

namespace varo::media::encode::mf_encoder {

// Writes the whole buffer into the process's standard input: "录制进程输入已关闭" without one,
// "写入视频帧失败：{}" when the write fails.
Status write_encoder_input(ffmpeg_file::EncoderProcess& encoder, std::span<const std::uint8_t> bytes);
// The kept lines joined with "\n"; empty when the lock is broken.
std::string stderr_tail_text(const std::shared_ptr<ffmpeg_file::StderrTail>& tail);
// Whether the process said that a write found its disk full. ffmpeg goes on reading its input
// after such a write (and the segment muxer goes on overwriting its oldest segments), so the
// owner must end it and say "磁盘空间不足" instead of its English line.
bool reports_disk_full(const std::shared_ptr<ffmpeg_file::StderrTail>& tail);
// The same for one text ffmpeg wrote.
bool says_disk_full(std::string_view ffmpeg_text);
// The kept lines joined with `separator`; empty when the lock is broken.
std::string stderr_tail_joined(const std::shared_ptr<ffmpeg_file::StderrTail>& tail, std::string_view separator);

}  // namespace varo::media::encode::mf_encoder
