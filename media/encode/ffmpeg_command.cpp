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
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/file_ops.hpp"

namespace varo::recorder::ffmpeg_file {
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

}  // namespace

Result<CommandOutput> run_command(const fs::path& program, const std::vector<std::string>& args,
                                  std::uint64_t timeout_secs) {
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
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 365ull * 24 * 3600));
  auto code = poll_exit(*child, limit);
  if (!code) child->kill();  // the process group: a wrapper's children end with it
  // The process has gone; its output is in the pipe. Anything still holding the pipe is not it.
  const auto settle = std::chrono::steady_clock::now() + 2s;
  while (!reader->done && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(5ms);
  reader->stop = true;
  thread->join();
  if (!code) return fail(fmt::format("FFmpeg 命令执行超时（{} 秒），已强制结束", timeout_secs));
  return CommandOutput{static_cast<std::uint32_t>(*code), std::move(reader->bytes)};
}

Result<std::string> probe_media(const fs::path& ffmpeg, const fs::path& file) {
  auto out = VARO_TRY(run_command(ffmpeg, {"-hide_banner", "-i", file_url(file)}, 2));
  std::string text = text::lossy_utf8(out.stderr_bytes);
  if (text.find("Input #") != std::string::npos) return text;
  const std::string trimmed = text::trim_ascii(text);
  std::string_view rest = trimmed;
  std::vector<std::string_view> first;
  while (first.size() < 3)
    if (auto line = next_line(rest)) first.push_back(*line);
    else break;
  return fail(fmt::format("FFmpeg 未能读取媒体信息：{}", fmt::join(first, " / ")));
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

}  // namespace varo::recorder::ffmpeg_file
