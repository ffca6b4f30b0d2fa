#include "core/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

std::expected<std::string, ReadError> read_regular_file(const char* path, std::size_t max_bytes) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(ReadError{errno, true});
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

}  // namespace varo::io
