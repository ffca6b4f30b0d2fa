/*
 * Starts an ffmpeg child, feeds its standard input and drains its outputs on detached threads.
 * Starter hands each released pipe descriptor to the thread that reads and closes it; the threads
 * share only the unit channel and the error tail with the EncoderProcess, through shared pointers,
 * so they can outlive it. A normal end goes through wait_encoder_exit(), which closes the input,
 * waits and then kills if it must; release() ends whatever is left. Error texts are taken from the
 * tail after settle_stderr() has let the reader catch up.
 */
#include "media/encode/encoder_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_detail.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/children.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/file_ops.hpp"
#include "media/encode/pipes.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::encode::ffmpeg::EncodedUnit;
using media::encode::ffmpeg::FlvUnitReader;
using media::encode::ffmpeg::kUnitQueueCapacity;
using media::encode::ffmpeg::UnitChannel;

namespace {

void keep_line(StderrTail& tail, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line;
  if (tail.console_lines) {
    line = text::trim_ascii(text::decode_console_output(raw));
    if (line.empty()) return;
  } else {
    line = text::lossy_utf8(raw);
  }
  // Taken only after the decoding, so readers of the tail wait just for the list change. A limit
  // of 0 counts as 1; with 32 lines held at a limit of 32, the oldest goes before the new one is
  // added.
  std::lock_guard lock(tail.mutex);
  while (tail.lines.size() >= std::max<std::size_t>(tail.max_lines, 1)) tail.lines.pop_front();
  tail.lines.push_back(std::move(line));
}

// Reads the stream to its end. A line that is not valid UTF-8 is kept with its bad bytes replaced:
// stopping early would close the pipe under ffmpeg, whose next warning would then end it.
void read_stderr_lines(int fd, const std::shared_ptr<StderrTail>& tail) {
  // Holds the start of a line until its newline arrives: reads of "ab\ncd" and "ef\n" give the
  // lines "ab" and "cdef".
  std::string pending;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      keep_line(*tail, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !tail->console_lines) keep_line(*tail, pending);
  ::close(fd);
  // Set after the last keep_line(), so whoever sees it true also finds every line that was kept.
  tail->ended = true;
}

// Cuts the output into access units for the channel until the stream ends or its reader has gone.
void pump_units(int fd, std::shared_ptr<UnitChannel<EncodedUnit>> tx) {
  FlvUnitReader reader;
  std::vector<std::uint8_t> block(65536);
  bool receiver_gone = false;
  while (!receiver_gone) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& u : reader.feed(std::span(block.data(), static_cast<std::size_t>(n)))) {
      // Only Closed stops the pump; after any other result it goes on with the next unit.
      if (tx->push(std::move(u)) == UnitChannel<EncodedUnit>::Push::Closed) {
        receiver_gone = true;
        break;
      }
    }
  }
  ::close(fd);
  // Reached at the end of the stream, on a read error and when the receiver has gone, so a
  // consumer is not left waiting for more units.
  tx->close_sender();
}

}  // namespace

// A pid_ of 0 means that the record has no process. Setting it in the source keeps the source's
// destructor from ending the process that has just moved here.
EncoderProcess::EncoderProcess(EncoderProcess&& o) noexcept
    : child_(std::move(o.child_)),
      pid_(std::exchange(o.pid_, 0)),
      tail_(std::move(o.tail_)),
      units_(std::move(o.units_)) {}

EncoderProcess& EncoderProcess::operator=(EncoderProcess&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended and reaped before its record is overwritten.
    release();
    child_ = std::move(o.child_);
    pid_ = std::exchange(o.pid_, 0);
    tail_ = std::move(o.tail_);
    units_ = std::move(o.units_);
  }
  return *this;
}

EncoderProcess::~EncoderProcess() { release(); }

void EncoderProcess::release() {
  // The consumer is gone: a pump still running ends at its next send.
  if (units_) units_->close_receiver();
  // A default-made, moved-from or already released record stops here.
  if (pid_ == 0) return;
  child_.close_stdin();
  child_.kill();  // ends its process group unless it has ended already, and reaps it
  media::encode::children::forget_child(pid_);
  pid_ = 0;
}

std::optional<std::string> EncoderProcess::exited_tail() {
  // The tail wait below is reached only once the process has ended, so a running one costs no
  // delay.
  if (pid_ == 0 || !child_.try_wait()) return std::nullopt;
  // It has ended: its last words are in the pipe or already read.
  settle_stderr(100ms);
  return mf_encoder::stderr_tail_text(tail_);
}

std::optional<std::string> EncoderProcess::ended_behind_failed_write() {
  // Together with the wait for the tail, this can hold the caller for about 2.1 seconds.
  if (pid_ == 0 || !child_.wait_for(2000ms)) return std::nullopt;
  settle_stderr(100ms);
  return mf_encoder::stderr_tail_text(tail_);
}

Status EncoderProcess::write(std::span<const std::uint8_t> bytes) {
  if (!has_stdin()) return fail("录制进程输入已关闭");
  if (auto r = media::encode::write_all_to_pipe(stdin_fd(), bytes); !r)
    return fail(fmt::format("写入视频帧失败：{}", r.error()));
  return {};
}

// The limit is needed because a descendant that inherited the pipe can hold it open after the
// process itself has ended, and then the reader sees no end of stream. Only the atomic flag is
// polled, without the tail's lock.
void EncoderProcess::settle_stderr(std::chrono::milliseconds limit) const {
  if (!tail_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!tail_->ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// Builds the record; a friend of the process so that only a complete start hands one out.
struct Starter {
  static std::expected<EncoderProcess, StartFailure> start(const StartSpec& s) {
    using Failed = std::unexpected<StartFailure>;
    process::Spec spec{.program = s.ffmpeg, .args = s.args};
    spec.pipe_stdin = s.pipe_stdin;
    spec.pipe_stdout = !s.units_reader.empty();
    spec.pipe_stderr = true;
    auto child = process::spawn(spec);
    if (!child) return Failed(StartFailure{StartStep::spawn, child.error()});
    if (s.pipe_stdin && child->stdin_fd() < 0) return Failed(StartFailure{StartStep::stdin_pipe, {}});
    if (spec.pipe_stdout && child->stdout_fd() < 0) return Failed(StartFailure{StartStep::stdout_pipe, {}});
    if (child->stderr_fd() < 0) return Failed(StartFailure{StartStep::stderr_pipe, {}});
    EncoderProcess enc;
    if (spec.pipe_stdout) {
      enc.units_ = std::make_shared<UnitChannel<EncodedUnit>>(kUnitQueueCapacity);
      // The descriptor leaves the child here: pump_units() closes it once the thread runs, and the
      // failure branch does so when no thread could be made.
      const int out_fd = child->release_stdout();
      auto pump = threads::spawn(s.units_reader, [out_fd, tx = enc.units_] { pump_units(out_fd, tx); });
      if (!pump) {
        ::close(out_fd);
        return Failed(StartFailure{StartStep::units_reader, {}});
      }
      pump->detach();
    }
    enc.tail_ = std::make_shared<StderrTail>();
    enc.tail_->max_lines = s.tail_lines;
    enc.tail_->console_lines = s.console_lines;
    const int err_fd = child->release_stderr();
    auto reader = threads::spawn(s.stderr_reader, [err_fd, tail = enc.tail_] { read_stderr_lines(err_fd, tail); });
    // On this path the unit pump may already be running. Destroying enc closes the channel's
    // receiver, and the pump stops at its next push.
    if (!reader) {
      ::close(err_fd);
      return Failed(StartFailure{StartStep::stderr_reader, {}});
    }
    reader->detach();
    // Until this line enc has a pid_ of 0, so a failed start destroys it without touching the
    // process, which `child` still owns. The pid is read before `child` is moved from.
    enc.pid_ = static_cast<std::uint32_t>(child->pid());
    enc.child_ = std::move(*child);
    media::encode::children::remember_child(enc.pid_, media::encode::children::kFfmpegImage);
    return enc;
  }
};

std::expected<EncoderProcess, StartFailure> start_process(const StartSpec& spec) { return Starter::start(spec); }

Result<EncoderProcess> spawn_encoder(const fs::path& ffmpeg, const std::vector<std::string>& args, bool pipe_stdin,
                                     const std::string& reader_name) {
  // The fields left out keep their defaults: output discarded, up to 32 error lines kept, each as
  // written.
  auto started =
      start_process({.ffmpeg = ffmpeg, .args = args, .pipe_stdin = pipe_stdin, .stderr_reader = reader_name});
  if (started) return std::move(*started);
  switch (started.error().step) {
    case StartStep::spawn:
      return fail(fmt::format("启动录制进程失败：{}", file_ops::system_error_of(started.error().system_text)));
    case StartStep::stdin_pipe: return fail("无法获取录制进程输入管道");
    case StartStep::stderr_reader:
      // StartFailure carries no error number for a thread, so the text is made from EAGAIN, the
      // usual one when the system has no room for another thread.
      return fail(fmt::format("无法创建日志线程：{}", text::errno_text_with_detail(EAGAIN)));
    // The two output steps cannot occur here, since no units reader is asked for; they share the
    // message of the error pipe.
    case StartStep::stdout_pipe:
    case StartStep::units_reader:
    case StartStep::stderr_pipe: break;
  }
  return fail("无法读取录制进程日志");
}

std::optional<int> poll_exit(process::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Asked before the clock is looked at, so even a limit of 0 notices a child that has already
    // ended.
    if (auto code = child.try_wait()) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> poll_exit(process::Child& child, const FinishWait& wait) {
  const auto start = std::chrono::steady_clock::now();
  auto moved = start;
  std::optional<std::uint64_t> ticks;
  std::optional<std::uintmax_t> bytes;
  while (true) {
    if (auto code = child.try_wait()) return code;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> t;
    if (auto st = procfs::read_stat(static_cast<std::uint64_t>(child.pid()))) t = st->utime + st->stime;
    const auto b = wait.output.empty() ? std::nullopt : file_ops::size_of(wait.output);
    // Any difference counts as progress, also a file that appears or shrinks. Two readings that
    // both failed are equal and count as none.
    if (t != ticks || b != bytes) moved = now;
    ticks = t;
    bytes = b;
    // With a stall of 5 s and a cap of 60 s, a process that last moved at 12 s is given up at
    // about 17 s, and one that keeps moving at 60 s.
    if (now - moved >= wait.stall || now - start >= wait.cap) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

Result<std::optional<std::string>> wait_encoder_exit(EncoderProcess& encoder, std::chrono::seconds timeout) {
  // With both limits equal the stall cannot run out before the cap, so this is a plain fixed time
  // limit.
  return wait_encoder_exit(encoder, FinishWait{timeout, timeout, {}});
}

Result<std::optional<std::string>> wait_encoder_exit(EncoderProcess& encoder, const FinishWait& wait) {
  // ffmpeg learns from the closed pipe that no more input comes; left open, it would go on waiting
  // for frames until the limit.
  encoder.close_stdin();
  media::encode::children::forget_child(encoder.pid());
  auto code = poll_exit(encoder.process(), wait);
  if (!code) {
    // Being ended by force is returned as a text in the value, not as an error, just like the tail
    // of an abnormal exit below.
    encoder.process().kill();
    return std::optional<std::string>("录制进程收尾超时，已强制结束（文件可播放到最后一秒）");
  }
  if (*code == 0) return std::optional<std::string>();
  encoder.settle_stderr(1s);
  return std::optional<std::string>(mf_encoder::stderr_tail_text(encoder.stderr_tail()));
}

}  // namespace varo::media::encode::ffmpeg_file

namespace varo::media::encode::mf_encoder {

Status write_encoder_input(ffmpeg_file::EncoderProcess& encoder, std::span<const std::uint8_t> bytes) {
  return encoder.write(bytes);
}

std::string stderr_tail_text(const std::shared_ptr<ffmpeg_file::StderrTail>& tail) {
  return stderr_tail_joined(tail, "\n");
}

std::string stderr_tail_joined(const std::shared_ptr<ffmpeg_file::StderrTail>& tail, std::string_view separator) {
  if (!tail) return {};
  // The reader thread may still be adding lines, so the lock is held while they are joined.
  std::lock_guard lock(tail->mutex);
  if (tail->poisoned) return {};
  return fmt::format("{}", fmt::join(tail->lines, separator));
}

// The qualifier picks the function of the same name in ffmpeg_file; without it this one would call
// itself.
bool says_disk_full(std::string_view ffmpeg_text) { return ffmpeg_file::says_disk_full(ffmpeg_text); }

bool reports_disk_full(const std::shared_ptr<ffmpeg_file::StderrTail>& tail) {
  if (!tail) return false;
  std::lock_guard lk(tail->mutex);
  if (tail->poisoned) return false;
  // Only lines still held are searched, so the answer covers the last `max_lines` lines, not
  // everything the process wrote.
  for (const auto& line : tail->lines)
    if (says_disk_full(line)) return true;
  return false;
}

}  // namespace varo::media::encode::mf_encoder
