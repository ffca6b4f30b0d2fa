#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/text.hpp"

namespace varo::atomic_file {
namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mu;
std::function<void(std::string_view)> g_hook;

void step(std::string_view name) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(g_hook_mu);
    h = g_hook;
  }
  if (h) h(name);
}

std::string sys_error(int err) { return text::errno_text(err); }

bool copy_file_over(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = text::error_code_text(ec);
    return false;
  }
  return true;
}

std::atomic<long long> g_last_stamp{0};

// The current ms, but never one already handed out in this process.
long long unique_stamp_ms() {
  long long now = now_unix_ms();
  long long last = g_last_stamp.load();
  long long next;
  do {
    next = std::max(now, last + 1);
  } while (!g_last_stamp.compare_exchange_weak(last, next));
  return next;
}

}  // namespace

WorkingFile::WorkingFile(fs::path path, int fd, long long ms, long pid)
    : path_(std::move(path)), fd_(fd), ms_(ms), pid_(pid) {}

WorkingFile::WorkingFile(WorkingFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      ms_(o.ms_),
      pid_(o.pid_),
      done_(std::exchange(o.done_, true)) {}

WorkingFile::~WorkingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(path_.c_str());
}

Result<WorkingFile> WorkingFile::create(const fs::path& parent, const std::string& name, const TempNames& names,
                                        mode_t mode) {
  const long pid = static_cast<long>(::getpid());
  // A pattern without a stamp gives one name for every write; its owner writes it from one place
  // at a time, so one that exists is what a killed writer left.
  const bool fixed = names.working(name, 1, 1) == names.working(name, 2, 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const long long ms = unique_stamp_ms();
    fs::path path = parent / names.working(name, ms, pid);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return WorkingFile(std::move(path), fd, ms, pid);
    if (errno != EEXIST) return fail(sys_error(errno));
    if (fixed && attempt == 0) ::unlink(path.c_str());
  }
  return fail(sys_error(EEXIST));
}

Status WorkingFile::write_all(std::span<const unsigned char> contents, bool sync) {
  int err = io::write_all(fd_, contents.data(), contents.size());
  step("writing");
  if (err == 0 && sync && ::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  // A full disk shows here: the C library's words go behind the sentence for the log and 详情.
  if (err != 0) return fail(text::errno_text_with_detail(err));
  return {};
}

Status WorkingFile::rename_onto(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(sys_error(errno));
  done_ = true;
  return {};
}

std::size_t sweep_stale_working_files(const fs::path& folder, std::chrono::seconds min_age) {
  // The working-file forms of the three name patterns; set-aside copies ("-prev-", ".prev.") are
  // deliberately not matched. Never destroyed: a sweep still running on the blocking pool while
  // the process exits must not meet a pattern that static destruction already took.
  static const std::regex& kPatterns =
      *new std::regex(R"(^\..+\.varotoolkit-[0-9]+-[0-9]+\.tmp$|^.+\.tmp\.[0-9]+\.[0-9]+$|^.+\.json\.tmp$)");
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!std::regex_match(name, kPatterns)) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    const auto mtime = it->last_write_time(e2);
    if (e2 || now - mtime < min_age) continue;
    if (fs::remove(it->path(), e2) && !e2) ++removed;
  }
  return removed;
}

long long now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

TempNames varotoolkit_names() {
  return {
      [](const std::string& n, long long ms, long pid) { return fmt::format(".{}.varotoolkit-{}-{}.tmp", n, ms, pid); },
      [](const std::string& n, long long ms, long pid) {
        return fmt::format(".{}.varotoolkit-prev-{}-{}.tmp", n, ms, pid);
      },
  };
}

TempNames dotted_names() {
  return {
      [](const std::string& n, long long ms, long pid) { return fmt::format("{}.tmp.{}.{}", n, ms, pid); },
      [](const std::string& n, long long ms, long pid) { return fmt::format("{}.prev.{}.{}", n, ms, pid); },
  };
}

void set_step_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(hook);
}

Status sync_directory(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("同步目录失败（{}）：{}", folder.string(), sys_error(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("同步目录失败（{}）：{}", folder.string(), sys_error(err)));
  return {};
}

Status write_file_atomic(const fs::path& target, std::string_view contents, const Options& options) {
  return write_file_atomic(
      target, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(contents.data()), contents.size()),
      options);
}

Status write_file_atomic(const fs::path& given, std::span<const unsigned char> contents, const Options& options) {
  fs::path target = given;
  std::optional<mode_t> keep_mode;
  if (options.through_link) {
    std::error_code lec;
    if (fs::is_symlink(given, lec)) {
      target = fs::weakly_canonical(given, lec);
      if (lec) return fail(fmt::format("无法解析链接（{}）：{}", given.string(), text::error_code_text(lec)));
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
  }
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(fmt::format("无法定位文件父目录：{}", target.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建目录失败（{}）：{}", parent.string(), text::error_code_text(ec)));
  if (options.private_file && ::chmod(parent.c_str(), 0700) != 0)
    return fail(fmt::format("设置目录权限失败（{}）：{}", parent.string(), sys_error(errno)));

  const std::string name = target.filename().string();
  auto working = WorkingFile::create(parent, name, options.names, options.private_file ? 0600 : 0644);
  if (!working)
    return fail(fmt::format("写入临时文件失败（{}）：{}",
                            (parent / options.names.working(name, 0, ::getpid())).string(), working.error()));
  if (keep_mode && ::chmod(working->path().c_str(), *keep_mode) != 0)
    return fail(fmt::format("写入临时文件失败（{}）：{}", working->path().string(), sys_error(errno)));
  if (auto w = working->write_all(contents, options.sync); !w)
    return fail(fmt::format("写入临时文件失败（{}）：{}", working->path().string(), w.error()));
  step("written");

  auto renamed = working->rename_onto(target);
  if (renamed) {
    step("renamed");
    if (options.sync_folder) return sync_directory(parent);
    return {};
  }
  const std::string rename_error = renamed.error();

  // The rename was refused (a target held open elsewhere, a filesystem without replace semantics):
  // set the old file aside, copy the new content over the name, and put the old file back if that
  // fails too, so the target never ends up missing.
  const fs::path aside = parent / options.names.set_aside(name, working->stamp_ms(), working->pid());
  bool set_aside = ::rename(target.c_str(), aside.c_str()) == 0;
  const int aside_errno = set_aside ? 0 : errno;
  step("set-aside");
  if (!set_aside && aside_errno != ENOENT)
    // The old file is still in place and copying over it could leave it half-written.
    return fail(fmt::format("写入文件失败（rename：{}；无法移开原有文件：{}），原有文件未改动", rename_error,
                            sys_error(aside_errno)));
  std::string copy_error;
  if (copy_file_over(working->path(), target, copy_error)) {
    if (set_aside) fs::remove(aside, ec);
    return {};
  }
  if (!set_aside) return fail(fmt::format("写入文件失败（rename：{}；copy 回退也失败：{}）", rename_error, copy_error));
  fs::remove(target, ec);  // a partial copy must not stand in the way of putting the old file back
  if (::rename(aside.c_str(), target.c_str()) == 0)
    return fail(
        fmt::format("写入文件失败（rename：{}；copy 回退也失败：{}，原有文件已恢复）", rename_error, copy_error));
  return fail(fmt::format("写入文件失败（rename：{}；copy 回退也失败：{}；原有文件未能恢复：{}，原有内容保存在 {}）",
                          rename_error, copy_error, sys_error(errno), aside.string()));
}

std::optional<fs::path> quarantine_corrupt(const fs::path& file) {
  // Never over an older set-aside copy of the same millisecond: that may be all that is left of it.
  const long long ms = now_unix_ms();
  for (int n = 0; n < 100; ++n) {
    fs::path moved = file;
    moved += n == 0 ? fmt::format(".corrupt-{}", ms) : fmt::format(".corrupt-{}-{}", ms, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) return moved;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varo::atomic_file
