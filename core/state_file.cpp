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

// Larger records (the match store, the tuner's journals) keep the bound they always had; the small
// settings documents are far below 64 KB, the settings of the recorder and the replay below 1 MB.
constexpr std::size_t kRecords = jsonutil::kMaxStateFileBytes;
constexpr std::size_t kSettings = 1u << 20;
constexpr std::size_t kSmall = 64u << 10;

constexpr std::array<Kind, static_cast<std::size_t>(Id::Count)> kKinds{{
    {Id::Recorder, "recorder.json", "录制设置文件", "recorder", kSettings, Aside::ExtensionSecs,
     "录制设置文件损坏（{0}），已备份到 {1} 并回落默认值", "录制设置文件损坏（{0}），备份失败：{1}；本次按默认值运行"},
    {Id::Replay, "replay.json", "回放设置文件", "replay", kSettings, Aside::ExtensionSecs,
     "回放设置文件损坏（{0}），已备份到 {1} 并回落默认值", "回放设置文件损坏（{0}），备份失败：{1}；本次按默认值运行"},
    {Id::Net, "net.json", "代理设置文件", "net", kSmall},
    {Id::WatchdogState, "watchdog-state.json", "心跳监测开关文件", "watchdog", kSmall},
    {Id::WindowBounds, "window-bounds.json", "窗口大小文件", "window", kSmall},
    // Every answer of this reader leaves the file where it is and says so ("可删除该文件后重试"):
    // the status, the active folder and the views read it side by side and must agree.
    {Id::SavePath, "varo-save-path.json", "存档目录设置文件", "varo_save_path", 16384, Aside::Caller},
    {Id::AutoMode, "auto-mode.json", "自动模式配置", "auto_mode", kRecords, Aside::ExtensionMs,
     "自动模式配置损坏，已回退默认（文件保留供排查：{1}）：{0}",
     "自动模式配置损坏，已回退默认（文件保留供排查，但未能另存：{1}）：{0}", true},
    {Id::AutoSuppression, "auto-suppression.json", "压制记录", "auto_mode", kRecords, Aside::ExtensionMs,
     "压制记录损坏，已隔离到 {1}：{0}", "压制记录损坏，未能隔离（{1}）：{0}", true},
    {Id::Matches, "matches.json", "逐局记录文件", "matches", kRecords, Aside::Suffix,
     "逐局记录文件损坏（{0}），已原样另存为 {1}；之后的对局记入新的 matches.json",
     "逐局记录文件损坏（{0}），也无法移开：{1}"},
    {Id::LogUploadState, "log-upload-state.json", "日志上传状态文件", "log_upload", 64 * 1024},
    {Id::ProfileLock, "profile-lock.json", "锁定快照", "profile-lock", 256 * 1024},
    // One version text; anything longer is not one.
    {Id::LastRunVersion, "last-run-version.txt", "上次运行版本记录", "icon_cache", 4096},
    // A few displays' ramps of 768 values each.
    {Id::ColorFilterBaseline, "color-filter-baseline.json", "滤镜基线文件", "color_filter", kSettings, Aside::Suffix,
     "滤镜基线文件无法读取（{0}），已移到一旁：{1}", "滤镜基线文件无法读取（{0}），也无法移开：{1}"},
    // One short line per running child, appended for a whole session.
    {Id::CaptureChildren, "capture-children.txt", "采集子进程登记表", "varo_vodorez_lib::share::children", kSettings},
    {Id::CustomModes, "custom-modes.json", "自定义分辨率文件", "nv_custom_res", kRecords, Aside::Suffix,
     "custom-modes.json 无法读取（{0}），已移至 {1}；未恢复其中的自定义分辨率",
     "custom-modes.json 无法读取（{0}），也无法移开：{1}"},
    // Presets and per-game entries of a real configuration stay far below this.
    {Id::Crosshair, "crosshair.json", "准星配置", "crosshair", 4u << 20, Aside::Caller},
}};

constexpr bool ids_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<std::size_t>(kKinds[i].id) != i) return false;
  return true;
}
static_assert(ids_in_order(), "every state file is described once, in the order of Id");

std::atomic<std::size_t> g_bytes_read{0};

std::string type_text(unsigned type) {
  switch (type) {
    case S_IFDIR: return "是一个文件夹";
    case S_IFIFO: return "是一个命名管道";
    case S_IFSOCK: return "是一个套接字";
    case S_IFCHR:
    case S_IFBLK: return "是一个设备";
    default: return "是一个特殊文件";
  }
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  return fmt::format("{} KB", bytes >> 10);
}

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

const Kind& kind(Id id) { return kKinds.at(static_cast<std::size_t>(id)); }

std::span<const Kind> all() { return kKinds; }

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
    line = k.moved_text.empty() ? fmt::format("{} {} 无法使用（{}），已移至 {}；下次保存将写入新文件", k.what, k.name,
                                              why, paths::display(*moved))
                                : fmt::format(fmt::runtime(k.moved_text), why, paths::display(*moved));
  } else {
    const std::string system = text::errno_text(err);
    line = k.stuck_text.empty() ? fmt::format("{} {} 无法使用（{}），也无法移开：{}", k.what, k.name, why, system)
                                : fmt::format(fmt::runtime(k.stuck_text), why, system);
  }
  applog::log("warn", k.log_target, text::with_detail(line, detail));
  return moved;
}
}  // namespace

std::optional<fs::path> set_aside(Id id, const fs::path& file, std::string_view why, std::string_view detail) {
  int err = 0;
  return move_and_log(kind(id), file, why, detail, err);
}

Read read(Id id, const fs::path& file) {
  const Kind& k = kind(id);
  Read r;
  auto bytes = io::read_regular_file(file.c_str(), k.max_bytes);
  if (bytes) {
    g_bytes_read += bytes->size();
    r.outcome = Read::Outcome::Text;
    r.text = std::move(*bytes);
    return r;
  }
  const io::ReadError& e = bytes.error();
  if (e.at_open && (e.error == ENOENT || e.error == ENOTDIR)) return r;
  r.too_large = e.too_large;
  if (e.too_large) r.why = fmt::format("文件超过 {}，未读取", size_text(k.max_bytes));
  else if (e.not_regular) r.why = type_text(e.file_type) + "，不是普通文件";
  else {
    r.why = (e.at_open ? "无法打开：" : "读取失败：") + text::errno_text(e.error);
    r.detail = std::strerror(e.error);
  }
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
