#include "core/state_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::state_file {

namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> g_bytes_read{0};

// Moves without replacing anything: an older set-aside copy may be all that is left of it.
std::optional<fs::path> rename_no_replace(const fs::path& from, const std::function<fs::path(int)>& name, int& err) {
  for (int n = 0; n < 100; ++n) {
    const fs::path to = name(n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) {
      err = errno;
      return std::nullopt;
    }
  }
  err = EEXIST;
  return std::nullopt;
}

std::optional<fs::path> move(const Kind& k, const fs::path& file, int& err) {
  const long long ms = atomic_file::now_unix_ms();
  switch (k.aside) {
    case Aside::Suffix:
      return rename_no_replace(
          file,
          [&](int n) {
            fs::path p = file;
            p += n == 0 ? fmt::format(".corrupt-{}", ms) : fmt::format(".corrupt-{}-{}", ms, n);
            return p;
          },
          err);
    case Aside::ExtensionMs:
      return rename_no_replace(
          file,
          [&](int n) {
            fs::path p = file;
            p.replace_extension(n == 0 ? fmt::format("corrupt-{}.json", ms) : fmt::format("corrupt-{}-{}.json", ms, n));
            return p;
          },
          err);
    case Aside::Caller: break;
    case Aside::ExtensionSecs: {
      // The name these settings files have always been set aside under: the seconds, and the
      // process id when a copy of that second is there already (which this rename replaces).
      const long long secs = ms / 1000;
      fs::path p = file;
      p.replace_extension(fmt::format("corrupt-{}.json", secs));
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) {
        p = file;
        p.replace_extension(fmt::format("corrupt-{}-{}.json", secs, static_cast<long>(::getpid())));
      }
      if (::rename(file.c_str(), p.c_str()) == 0) return p;
      err = errno;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t bytes_read() { return g_bytes_read.load(); }

namespace {
// `err` is the errno of a failed move; ENOENT when another caller moved the file first, which
// says nothing more.
std::optional<fs::path> move_and_log(const Kind& k, const fs::path& file, std::string_view why, std::string_view detail,
                                     int& err) {
  auto moved = move(k, file, err);
  if (moved) (void)atomic_file::sync_directory(file.parent_path());
  if (!moved && err == ENOENT) return std::nullopt;
  std::string line;
  if (moved) {
    line = k.moved_text.empty() ? fmt::format("{} {} 无法使用（{}），已移至 {}；下次保存将写入新文件", k.what,
                                              file.filename().string(), why, paths::display(*moved))
                                : fmt::format(fmt::runtime(k.moved_text), why, paths::display(*moved));
  } else {
    const std::string system = text::errno_text(err);
    line = k.stuck_text.empty()
               ? fmt::format("{} {} 无法使用（{}），也无法移开：{}", k.what, file.filename().string(), why, system)
               : fmt::format(fmt::runtime(k.stuck_text), why, system);
  }
  applog::log("warn", k.log_target, text::with_detail(line, detail));
  return moved;
}
}  // namespace

std::optional<fs::path> set_aside(const Kind& kind, const fs::path& file, std::string_view why,
                                  std::string_view detail) {
  int err = 0;
  return move_and_log(kind, file, why, detail, err);
}

Result<std::string> read_capped(const fs::path& file, std::size_t max_bytes, std::string_view what) {
  auto bytes = io::read_regular_file(file.c_str(), max_bytes);
  if (bytes) {
    g_bytes_read += bytes->size();
    return std::move(*bytes);
  }
  const auto r = io::refusal(bytes.error(), max_bytes);
  return fail(text::with_detail(fmt::format("{}无法读取（{}）", what, r.why), r.detail));
}

Read read(const Kind& k, const fs::path& file) {
  Read r;
  io::ReadOptions options;
  options.no_links = k.no_links;
  auto bytes = io::read_regular_file(file.c_str(), k.max_bytes, options);
  if (bytes) {
    g_bytes_read += bytes->size();
    r.outcome = Read::Outcome::Text;
    r.text = std::move(*bytes);
    return r;
  }
  const io::ReadError& e = bytes.error();
  if (e.at_open && (e.error == ENOENT || e.error == ENOTDIR)) return r;
  r.too_large = e.too_large;
  auto said = io::refusal(e, k.max_bytes);
  r.why = std::move(said.why);
  r.detail = std::move(said.detail);
  // What is no regular file is set aside even for the files that keep an unreadable one: a folder
  // left under the name would refuse every later save for good, while a file that cannot be
  // opened is replaced by the next save's rename.
  if (k.aside == Aside::Caller || (k.keeps_unreadable && !e.too_large && !e.not_regular)) {
    r.outcome = Read::Outcome::Refused;
    return r;
  }
  int err = 0;
  r.moved_to = move_and_log(k, file, r.why, r.detail, err);
  if (r.moved_to) r.outcome = Read::Outcome::SetAside;
  else r.outcome = err == ENOENT ? Read::Outcome::Missing : Read::Outcome::Refused;
  return r;
}

}  // namespace varo::state_file
