#include "core/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/text.hpp"

namespace varo::io {

namespace {

// 0 when the fd can take bytes before the deadline, else the errno that ends the write.
int wait_for_room(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

std::string type_text(unsigned type) {
  switch (type) {
    case S_IFDIR: return "是一个文件夹";
    case S_IFIFO: return "是一个命名管道";
    case S_IFSOCK: return "是一个套接字";
    case S_IFCHR:
    case S_IFBLK: return "是一个设备";
    case S_IFLNK: return "是一个符号链接";
    default: return "是一个特殊文件";
  }
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes >> 10) + " KB";
}

}  // namespace

int write_all(int fd, const void* data, std::size_t size, const WriteOptions& options) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  auto report = [&](int result) {
    if (options.written) *options.written = done;
    return result;
  };
  while (done < size) {
    if (options.stop && options.stop->load()) return report(ECANCELED);
    if (options.deadline)
      if (const int e = wait_for_room(fd, *options.deadline); e != 0) return report(e);
    const ssize_t n =
        options.socket ? ::send(fd, p + done, size - done, MSG_NOSIGNAL) : ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking pipe can say it has room and still take nothing of a block that does
      // not fit: with a deadline, wait a moment and look again.
      if (errno == EAGAIN && options.deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return report(errno);
    }
    if (n == 0) return report(EIO);
    done += static_cast<std::size_t>(n);
  }
  return report(0);
}

int splice_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    iovec v{const_cast<unsigned char*>(p + done), size - done};
    const ssize_t n = ::vmsplice(fd, &v, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::size_t> unread_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::expected<std::string, ReadError> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, true});
  std::string s;
  // A regular file's size is known: one allocation instead of a doubling series of copies (a
  // package of a hundred megabytes otherwise touches three times its size in memory).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) s.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    break;
  }
  ::close(fd);
  if (error != 0) return std::unexpected(ReadError{error, false});
  return s;
}

std::expected<std::string, ReadError> read_regular_file(const char* path, std::size_t max_bytes,
                                                        const ReadOptions& options) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.no_links ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    const int error = errno;
    // O_NOFOLLOW answers a link with ELOOP, which would read as a loop of links.
    struct stat st {};
    if (error == ELOOP && options.no_links && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(ReadError{0, true, true, false, S_IFLNK});
    return std::unexpected(ReadError{error, true});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{errno, true});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{0, true, true, false, st.st_mode & S_IFMT});
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(ReadError{0, true, false, true});
  std::string s;
  s.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (s.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(ReadError{0, false, false, true});
      s.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadError{errno, false});
    break;
  }
  return s;
}

UniqueFd open_regular(const char* path, const ReadOptions& options) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.no_links ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

long read_up_to(int fd, void* data, std::size_t size) {
  std::size_t got = 0;
  auto* p = static_cast<char*>(data);
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

Refusal refusal(const io::ReadError& e, std::size_t max_bytes) {
  Refusal r;
  if (e.too_large) r.why = "文件超过 " + size_text(max_bytes) + "，未读取";
  else if (e.not_regular) r.why = type_text(e.file_type) + "，不是普通文件";
  else {
    r.why = (e.at_open ? "无法打开：" : "读取失败：") + text::errno_text(e.error);
    r.detail = std::strerror(e.error);
  }
  return r;
}

}  // namespace varo::io
