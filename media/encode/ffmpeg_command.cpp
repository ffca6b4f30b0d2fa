#include "media/encode/ffmpeg_command.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/file_ops.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ErrReader {
  std::string bytes;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

// Drains the pipe to its end; gives up when told to (a grandchild may hold the pipe open after the
// process itself has gone).
void drain(int fd, ErrReader& r) {
  char buf[8192];
  while (!r.stop) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.done = true;
}

// A read of a file's head needs a fraction of this much CPU; a child past it is stuck in a loop.
constexpr std::chrono::seconds kProbeCpu{20};
// A child whose CPU time has not moved for this long is blocked (a read that hangs). A runnable
// child on a busy machine still gets its share of every scheduling period, so its time moves.
constexpr std::chrono::seconds kProbeStall{30};
// The outer bound of a read-back, whatever the child does.
constexpr std::chrono::seconds kProbeCap{600};

// The child's CPU time so far, in clock ticks; none once it has gone.
std::optional<std::uint64_t> cpu_ticks(int pid) {
  auto st = procfs::read_stat(static_cast<std::uint64_t>(pid));
  if (!st) return std::nullopt;
  return st->utime + st->stime;
}

// Waits for the child's end while it works: judged by its own CPU time, not by the wall clock
// alone, so a busy machine that gives it little CPU does not make a good file look bad.
std::optional<int> poll_exit_while_working(process::Child& child) {
  const long hz = procfs::ticks_per_second();
  const auto cpu_limit = static_cast<std::uint64_t>(kProbeCpu.count() * hz);
  const auto start = std::chrono::steady_clock::now();
  auto moved = start;
  std::uint64_t last = 0;
  while (true) {
    if (auto code = child.try_wait()) return code;
    const auto now = std::chrono::steady_clock::now();
    if (auto ticks = cpu_ticks(child.pid())) {
      if (*ticks > cpu_limit) return std::nullopt;
      if (*ticks != last) {
        last = *ticks;
        moved = now;
      }
    }
    if (now - moved >= kProbeStall || now - start >= kProbeCap) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs the program with standard error collected; `wait` says when it has ended or is to be ended.
template <class Wait>
Result<CommandOutput> run_waiting(const fs::path& program, const std::vector<std::string>& args, Wait wait,
                                  const std::string& overdue) {
  process::Spec spec{.program = program, .args = args};
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("启动 FFmpeg 命令失败：{}", file_ops::system_error_of(child.error())));
  auto reader = std::make_shared<ErrReader>();
  const int fd = child->release_stderr();
  auto thread = threads::spawn("varo-rec-command-err", [fd, reader] { drain(fd, *reader); });
  if (!thread) {
    ::close(fd);
    child->kill();
    return fail("无法创建 FFmpeg 日志读取线程");
  }
  auto code = wait(*child);
  if (!code) child->kill();  // the process group: a wrapper's children end with it
  // The process has gone; its output is in the pipe. Anything still holding the pipe is not it.
  const auto settle = std::chrono::steady_clock::now() + 2s;
  while (!reader->done && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(5ms);
  reader->stop = true;
  thread->join();
  if (!code) return fail(overdue);
  return CommandOutput{static_cast<std::uint32_t>(*code), std::move(reader->bytes)};
}

}  // namespace

Result<CommandOutput> run_command(const fs::path& program, const std::vector<std::string>& args,
                                  std::uint64_t timeout_secs) {
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 365ull * 24 * 3600));
  return run_waiting(
      program, args, [&](process::Child& c) { return poll_exit(c, limit); },
      fmt::format("FFmpeg 命令执行超时（{} 秒），已强制结束", timeout_secs));
}

Result<std::string> probe_media(const fs::path& ffmpeg, const fs::path& file) {
  auto out = VARO_TRY(run_waiting(ffmpeg, {"-hide_banner", "-i", file_url(file)}, poll_exit_while_working,
                                  "FFmpeg 读取媒体信息的进程卡住，已强制结束"));
  std::string text = text::lossy_utf8(out.stderr_bytes);
  if (text.find("Input #") != std::string::npos) return text;
  return fail(failure_text("FFmpeg 未能读取媒体信息", text));
}

std::optional<double> probe_duration(const fs::path& ffmpeg, const fs::path& file) {
  auto text = probe_media(ffmpeg, file);
  if (!text) return std::nullopt;
  return duration_from_probe(*text);
}

std::vector<std::string> default_track_names(const fs::path& ffmpeg, const fs::path& file) {
  auto text = probe_media(ffmpeg, file);
  if (!text) return {};
  return track_names_for(audio_stream_lines(*text));
}

}  // namespace varo::media::encode::ffmpeg_file
