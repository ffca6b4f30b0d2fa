#pragma once
// Whole-buffer reads and writes on file descriptors: every partial write repeated, every
// interrupted call retried. Free of every library but the C library, so the capture helper links
// it too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace varo::io {

struct WriteOptions {
  // Checked before every write; a set flag ends the loop with ECANCELED.
  const std::atomic<bool>* stop = nullptr;
  // Waits for room before every write; a pipe that stays full until then ends it with ETIMEDOUT.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A socket: written with send(MSG_NOSIGNAL), so a closed peer is EPIPE and never a signal.
  bool socket = false;
  // Set to the bytes written, also when the loop ends early (a pipe that took part of a block).
  std::size_t* written = nullptr;
};

// 0 once every byte is written; otherwise the errno that ended it (EIO for a write that took
// nothing).
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size, const WriteOptions& options = {});

// Hands the memory of `data` to the pipe `fd` instead of copying it in, so that the bytes are
// copied once, by the reader: they must stay as they are until the reader has taken them (see
// unread_bytes). 0 once every byte is in the pipe; EBADF or EINVAL where fd is no pipe, else the
// errno that ended it.
[[nodiscard]] int splice_all(int fd, const void* data, std::size_t size);

// The bytes in the pipe `fd` (either end) that its reader has not taken yet; none where fd cannot
// say.
std::optional<std::size_t> unread_bytes(int fd);

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads until `size` bytes or the end; the count read, or -1 with errno set.
long read_up_to(int fd, void* data, std::size_t size);

struct ReadError {
  int error = 0;        // errno
  bool at_open = true;  // the open failed; else a read did
  // Set by read_regular_file: the path names no regular file (a folder, a FIFO, a device), or the
  // file is larger than the reader takes. `error` is 0 then.
  bool not_regular = false;
  bool too_large = false;
  unsigned file_type = 0;  // the st_mode type bits (S_IFDIR, S_IFIFO, …) of what was opened
};
// What a refusal of the reader says: `why` in Chinese ("是一个命名管道，不是普通文件", "文件超过
// 64 KB，未读取"), `detail` the system's words, if any. Here rather than beside the state files so
// that the log, which they write to, can word its own refusals without including them.
struct Refusal {
  std::string why;
  std::string detail;
};
Refusal refusal(const ReadError& error, std::size_t max_bytes);
// The whole file as bytes, for what is not a file this program keeps: /proc and /sys files (whose
// size stat does not know), the game's and launchers' own files, downloads. A state file of this
// program goes through state_file::read (non-blocking, capped, set aside when refused). A /proc
// file whose process ends between the open and the read fails here (ESRCH) instead of throwing.
std::expected<std::string, ReadError> read_file(const char* path);
// A settings or state file: opened without blocking (a FIFO planted under the name never holds the
// reader), refused unless it is a regular file, and refused by size before anything is read (and
// again should it grow while being read).
struct ReadOptions {
  // A link under the name is refused (not_regular, S_IFLNK) instead of followed.
  bool no_links = false;
};
std::expected<std::string, ReadError> read_regular_file(const char* path, std::size_t max_bytes,
                                                        const ReadOptions& options = {});
// A regular file opened for reading in blocks (a recording, a package, a digest's input): opened
// without blocking and refused, like read_regular_file, unless it is a regular file; the
// descriptor then blocks as any file's does. None with errno set (EISDIR for a folder, EINVAL for
// anything else that is no regular file).
UniqueFd open_regular(const char* path, const ReadOptions& options = {});

}  // namespace varo::io
