#include "core/json_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varo::jsonutil {
namespace fs = std::filesystem;

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

Result<std::string> read_text(const fs::path& file) {
  // Plain reads: a stream read through istreambuf_iterator throws on a failed read (a
  // directory, an I/O error) instead of reporting it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("无法打开文件：" + file.string());
  std::string s;
  char buf[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    break;
  }
  ::close(fd);
  if (failed) return fail("读取文件失败：" + file.string());
  return s;
}

ReadResult read_file(const fs::path& file, bool quarantine) {
  ReadResult r;
  std::error_code ec;
  if (!fs::exists(file, ec)) return r;
  auto text = read_text(file);
  if (!text) {
    r.outcome = ReadOutcome::Unreadable;
    r.error = text.error();
    return r;
  }
  try {
    r.value = json::parse(*text);
    r.outcome = ReadOutcome::Parsed;
  } catch (const json::exception& e) {
    r.outcome = ReadOutcome::Corrupt;
    r.error = e.what();
    if (quarantine) r.moved_to = atomic_file::quarantine_corrupt(file);
  }
  return r;
}

Status write_file(const fs::path& file, const json& value, const atomic_file::Options& options) {
  return atomic_file::write_file_atomic(file, pretty(value), options);
}

}  // namespace varo::jsonutil
