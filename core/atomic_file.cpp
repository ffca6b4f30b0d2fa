#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/io.hpp"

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

std::string sys_error(int err) { return std::strerror(err); }

bool copy_file_over(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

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

TempNames extension_tmp_names() {
  return {
      [](const std::string& n, long long, long) { return n + ".tmp"; },
      [](const std::string& n, long long, long) { return n + ".prev"; },
  };
}

void set_step_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(hook);
}

Status write_file_atomic(const fs::path& target, std::string_view contents, const Options& options) {
  return write_file_atomic(
      target, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(contents.data()), contents.size()),
      options);
}

Status write_file_atomic(const fs::path& target, std::span<const unsigned char> contents, const Options& options) {
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(fmt::format("无法定位文件父目录：{}", target.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建目录失败（{}）：{}", parent.string(), ec.message()));
  if (options.private_file && ::chmod(parent.c_str(), 0700) != 0)
    return fail(fmt::format("设置目录权限失败（{}）：{}", parent.string(), sys_error(errno)));

  const std::string name = target.filename().string();
  long long ms = now_unix_ms();
  long pid = static_cast<long>(::getpid());
  fs::path working = parent / options.names.working(name, ms, pid);

  int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.private_file ? 0600 : 0644);
  if (fd < 0) return fail(fmt::format("写入临时文件失败（{}）：{}", working.string(), sys_error(errno)));
  int err = io::write_all(fd, contents.data(), contents.size());
  bool ok = err == 0;
  step("writing");
  if (ok && options.sync && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok) return fail(fmt::format("写入临时文件失败（{}）：{}", working.string(), sys_error(err)));
  step("written");

  if (::rename(working.c_str(), target.c_str()) == 0) {
    step("renamed");
    return {};
  }
  std::string rename_error = sys_error(errno);

  // The rename was refused (a target held open elsewhere, a filesystem without replace semantics):
  // set the old file aside, copy the new content over the name, and put the old file back if that
  // fails too, so the target never ends up missing.
  fs::path aside = parent / options.names.set_aside(name, ms, pid);
  bool set_aside = ::rename(target.c_str(), aside.c_str()) == 0;
  std::string copy_error;
  if (copy_file_over(working, target, copy_error)) {
    fs::remove(working, ec);
    if (set_aside) fs::remove(aside, ec);
    return {};
  }
  if (set_aside) ::rename(aside.c_str(), target.c_str());
  fs::remove(working, ec);
  return fail(fmt::format("写入文件失败（rename：{}；copy 回退也失败：{}，原有文件已恢复）", rename_error, copy_error));
}

std::optional<fs::path> quarantine_corrupt(const fs::path& file) {
  fs::path moved = file;
  moved += fmt::format(".corrupt-{}", now_unix_ms());
  std::error_code ec;
  fs::rename(file, moved, ec);
  if (ec) return std::nullopt;
  return moved;
}

}  // namespace varo::atomic_file
