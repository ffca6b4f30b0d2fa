#include "platform/audio_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sigpipe.hpp"

namespace varo::audio_pipe {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {
struct PipeState {
  fs::path path;
  std::atomic<bool> connected{false};
  std::mutex mutex;  // guards everything below
  int fd = -1;
  bool open = true;  // false once closed: the FIFO's name is gone

  void close_locked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (open) ::unlink(path.c_str());
    open = false;
  }
  ~PipeState() { close_locked(); }
};
}  // namespace detail

namespace {

constexpr std::string_view kFolderPrefix = "pipes-";

// A folder of this user only (never through a planted link), made private.
bool private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

std::optional<int> folder_pid(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string_view kind_name(PipeWriteStatus::Kind k) {
  using K = PipeWriteStatus::Kind;
  switch (k) {
    case K::Written: return "Written";
    case K::NotConnected: return "NotConnected";
    case K::Closed: return "Closed";
    case K::LockBusy: return "LockBusy";
    case K::NoEvent: return "NoEvent";
    case K::WriteFailed: return "WriteFailed";
    case K::Timeout: return "Timeout";
    case K::PendingFailed: return "PendingFailed";
    case K::Short: return "Short";
  }
  return "?";
}

// An encoder that falls behind for a moment (a loaded machine) must not cost sound: the kernel's
// default 64 KiB hold a third of a second, after which the paced feeder drops blocks. A megabyte
// holds five seconds; an unprivileged process gets at most the system's limit, so that is asked
// for when the megabyte is refused.
void make_room(int fd) {
  constexpr int kWanted = 1 << 20;
  if (::fcntl(fd, F_SETPIPE_SZ, kWanted) >= 0) return;
  auto limit = io::read_file("/proc/sys/fs/pipe-max-size");
  if (!limit) return;
  int max = 0;
  const std::string_view t(*limit);
  std::from_chars(t.data(), t.data() + t.size(), max);
  if (max > 65536)
    ignore_failure(::fcntl(fd, F_SETPIPE_SZ, std::min(max, kWanted)) >= 0, "platform",
                   "the default pipe still carries the sound, with more wake-ups");
}

}  // namespace

std::string pipe_name(std::uint64_t number, Track track) {
  return fmt::format("varo-rec-audio-{}-{}", number, track == Track::Game ? "game" : "mic");
}

std::string to_string(const PipeWriteStatus& s) {
  using K = PipeWriteStatus::Kind;
  if (s.kind == K::WriteFailed || s.kind == K::PendingFailed) return fmt::format("{}({})", kind_name(s.kind), s.code);
  if (s.kind == K::Short) return fmt::format("Short {{ written: {}, expected: {} }}", s.written, s.expected);
  return std::string(kind_name(s.kind));
}

const fs::path& AudioPipe::path() const {
  static const fs::path none;
  return state_ ? state_->path : none;
}

bool AudioPipe::connected() const { return state_ && state_->connected.load(); }

void remove_stale_folders() {
  auto root = paths::runtime_dir();
  if (!root) return;
  std::error_code ec;
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = folder_pid(it->path().filename().string());
    if (!pid || *pid == ::getpid() || process::alive(*pid)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

std::optional<fs::path> pipes_dir() {
  static std::once_flag swept;
  std::call_once(swept, remove_stale_folders);
  auto root = paths::runtime_dir();
  if (!root) return std::nullopt;
  fs::path dir = *root / fmt::format("{}{}", kFolderPrefix, ::getpid());
  if (!private_folder(dir)) return std::nullopt;
  return dir;
}

Result<AudioPipe> create(std::string_view name) {
  auto dir = pipes_dir();
  fs::path path = dir ? *dir / std::string(name) : fs::path(std::string(name));
  const bool plain_name = !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
  if (!dir || !plain_name || ::mkfifo(path.c_str(), 0600) != 0)
    return fail(fmt::format("创建音频管道失败（{}）", path.string()));
  AudioPipe pipe;
  pipe.state_ = std::make_shared<detail::PipeState>();
  pipe.state_->path = std::move(path);
  return pipe;
}

bool try_connect(const AudioPipe& pipe) {
  auto* s = pipe.state_.get();
  if (!s) return false;
  std::lock_guard lock(s->mutex);
  if (!s->open) return false;
  if (s->fd >= 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (true) {
    // Without a reader the open fails with ENXIO at once. CLOEXEC, or a child started meanwhile
    // would hold the write end and ffmpeg would never see the end of this input.
    int fd = ::open(s->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      make_room(fd);
      s->fd = fd;
      s->connected = true;
      return true;
    }
    if (errno != ENXIO && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

PipeWriteStatus write(const AudioPipe& pipe, std::span<const std::uint8_t> block) {
  using K = PipeWriteStatus::Kind;
  auto* s = pipe.state_.get();
  if (!s || !s->connected) return PipeWriteStatus::of(K::NotConnected);
  std::lock_guard lock(s->mutex);
  if (s->fd < 0) return PipeWriteStatus::of(K::Closed);
  SigpipeGuard guard;
  std::size_t done = 0;
  io::WriteOptions options;
  options.deadline = Clock::now() + std::chrono::milliseconds(kWriteWaitMs);
  options.written = &done;
  const int e = io::write_all(s->fd, block.data(), block.size(), options);
  if (e == 0) return PipeWriteStatus::of(K::Written);
  if (e != ETIMEDOUT) {
    if (e == EPIPE) guard.raised();
    return PipeWriteStatus::write_failed(e);
  }
  // Part of a block in the pipe shifts every later sample: the caller learns how much went.
  if (done > 0) return PipeWriteStatus::short_write(done, block.size());
  return PipeWriteStatus::of(K::Timeout);
}

void hand_over(const AudioPipe& pipe) {
  auto* s = pipe.state_.get();
  if (!s) return;
  std::lock_guard lock(s->mutex);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  s->connected = false;
}

void close(const AudioPipe& pipe) {
  auto* s = pipe.state_.get();
  if (!s) return;
  std::lock_guard lock(s->mutex);
  s->close_locked();
}

}  // namespace varo::audio_pipe
