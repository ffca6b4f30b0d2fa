#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/applog.hpp"
#include "core/io.hpp"
#include "core/text.hpp"

namespace varo::applog {
namespace fs = std::filesystem;

std::vector<fs::path> list_log_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    fs::path p = folder / (std::string(kMainFile) + suffix);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) out.push_back(p);
  }
  return out;
}

namespace {

// The last `want` bytes of a file (all of it when it is shorter), read from the end: a log of
// hundreds of megabytes costs what is asked for, not its size.
std::optional<std::string> read_end(const fs::path& p, std::uint64_t want) {
  io::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t take = std::min(size, want);
  std::string out(static_cast<std::size_t>(take), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(size - take + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shrank meanwhile (rotated): keep what was there
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string read_log_tail(std::uint64_t max_bytes) {
  auto dir = logs_dir();
  if (!dir) return {};
  auto files = list_log_files(*dir);
  std::vector<std::string> kept;
  std::uint64_t total = 0;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // One byte more than still missing, so a cut part is known to be cut (and starts after a line end).
    const std::uint64_t missing = max_bytes - total;
    auto text = read_end(*it, missing == UINT64_MAX ? missing : missing + 1);
    if (!text) continue;
    // A generation cut mid-character by a crash is shown lossily rather than skipped: the last
    // lines before a crash are the ones a reader wants most.
    kept.push_back(text::lossy_utf8(*text));
    total += kept.back().size();
    if (total >= max_bytes) break;
  }
  std::string joined;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) joined += *it;
  if (joined.size() <= max_bytes) return joined;
  std::size_t pos = joined.size() - static_cast<std::size_t>(max_bytes);
  while (pos < joined.size() && (static_cast<unsigned char>(joined[pos]) & 0xC0) == 0x80) ++pos;
  auto lf = joined.find('\n', pos);
  if (lf != std::string::npos) pos = lf + 1;
  return joined.substr(pos);
}

}  // namespace varo::applog
