#include "recorder/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/encode/ffmpeg_command.hpp"
#include "media/encode/file_ops.hpp"
#include "media/encode/mp4_boxes.hpp"
#include "recorder/finish.hpp"
#include "recorder/merge.hpp"

namespace varo::recorder {
namespace fs = std::filesystem;
using ffmpeg_file::cut_partial_tail;
using ffmpeg_file::has_content;

namespace {

constexpr std::string_view kVideo = ".video.frag.mp4";
constexpr std::string_view kAudio = ".audio.frag.mp4";
constexpr std::string_view kSingle = ".frag.mp4";
constexpr std::uintmax_t kEmptyBelow = 4096;

// A string as a debug list entry shows it: quoted, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quoted(items[i]);
  return out + "]";
}

class LiveFiles {
 public:
  explicit LiveFiles(const RecoveryScan& scan) : scan_(scan) {}
  // Written to by a recording of this run: its own part files, or anything changed since start.
  bool live(const fs::path& p) const {
    for (const auto& f : scan_.in_progress)
      if (same(f, p)) return true;
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return false;
    return std::chrono::file_clock::to_sys(t) >= scan_.started_at;
  }

 private:
  static bool same(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) || a.lexically_normal() == b.lexically_normal();
  }
  const RecoveryScan& scan_;
};

// A recording the single process was writing when the program died. Killed before its first
// fragment it holds no picture (its header, perhaps its empty movie header) and cannot play:
// removed, or the recent list would offer it as the newest recording. Cut off later, it keeps its
// whole fragments and is copied into a file that every player reads to its end. Only what the
// muxer began is touched: any other file is not ours to change.
void recover_single_file(const RecoveryScan& scan, const fs::path& file, std::uintmax_t size, RecoveryLists& lists) {
  const std::string name = file.filename().string();
  // Killed right after it opened its file, before a byte was written: nothing in it to lose.
  if (size == 0) {
    if (media::encode::file_ops::remove(file)) lists.cleaned.push_back(name);
    return;
  }
  const auto layout = media::encode::mp4::scan_file(file);
  if (!layout || !layout->file_type) return;
  const bool no_picture =
      size < kEmptyBelow && (!layout->movie_header || (layout->fragmented && layout->fragments == 0));
  if (no_picture) {
    if (media::encode::file_ops::remove(file)) lists.cleaned.push_back(name);
    return;
  }
  if (!layout->movie_header || !layout->fragmented || layout->finished) return;
  cut_partial_tail(file);
  const fs::path copy = file.parent_path() / (file.stem().string() + ".recovering.mp4");
  if (ffmpeg_file::remux(scan.ffmpeg, file, copy) == copy) {
    std::error_code ec;
    fs::rename(copy, file, ec);
    if (ec) {
      applog::log("warn", "recorder",
                  fmt::format("无法把收尾后的录制改回原名（{}）：{}", paths::display(copy),
                              text::error_code_text_with_detail(ec)));
      return;
    }
  }
  lists.finished.push_back(fmt::format("{} → {}", name, paths::display(file)));
}

}  // namespace

RecoveryLists recover_fragments(const RecoveryScan& scan) {
  RecoveryLists lists;
  const fs::path& d = scan.dir;
  const LiveFiles files(scan);
  std::error_code ec;
  fs::directory_iterator it(d, ec);
  if (ec) return lists;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  auto finished = [&](const std::string& name, const fs::path& final_file) {
    if (media::encode::file_ops::present(final_file))
      lists.finished.push_back(fmt::format("{} → {}", name, paths::display(final_file)));
  };
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = entry.file_size(size_ec);
    if (size_ec) continue;
    const fs::path n_path = d / name;
    if (name.ends_with(kVideo)) {
      const std::string base = name.substr(0, name.size() - kVideo.size());
      const fs::path f = d / (base + ".mp4");
      const fs::path a = d / (base + std::string(kAudio));
      if (files.live(n_path) || (media::encode::file_ops::present(a) && files.live(a))) continue;
      if (media::encode::file_ops::present(f)) {
        lists.conflicts.push_back(name);
        continue;
      }
      cut_partial_tail(n_path);
      if (media::encode::file_ops::present(a)) cut_partial_tail(a);
      if (!has_content(n_path)) {
        if (media::encode::file_ops::remove(n_path)) lists.cleaned.push_back(name);
        if (auto as = media::encode::file_ops::size_of(a);
            as && *as < kEmptyBelow && media::encode::file_ops::remove(a))
          lists.cleaned.push_back(base + std::string(kAudio));
      } else if (auto as = media::encode::file_ops::size_of(a); as && *as >= kEmptyBelow) {
        auto names = media::encode::ffmpeg_file::default_track_names(scan.ffmpeg, a);
        // The sound ends with the picture: each fragment kept what it had written when the
        // recording was cut off.
        const auto picture = media::encode::ffmpeg_file::probe_duration(scan.ffmpeg, n_path);
        if (ffmpeg_file::merge_fragments(scan.ffmpeg, n_path, a, f, names, 0, picture)) {
          media::encode::file_ops::remove(n_path);
          media::encode::file_ops::remove(a);
          finished(name, f);
        }
      } else {
        ffmpeg_file::remux(scan.ffmpeg, n_path, f);
        finished(name, f);
      }
    } else if (name.ends_with(kAudio)) {
      if (files.live(n_path)) continue;
      if (size < kEmptyBelow) {
        if (media::encode::file_ops::remove(n_path)) lists.cleaned.push_back(name);
      } else {
        lists.audio_kept.push_back(name);
      }
    } else if (name.ends_with(kSingle)) {
      const fs::path f = d / (name.substr(0, name.size() - kSingle.size()) + ".mp4");
      if (files.live(n_path) || media::encode::file_ops::present(f)) continue;
      cut_partial_tail(n_path);
      if (!has_content(n_path)) {
        if (media::encode::file_ops::remove(n_path)) lists.cleaned.push_back(name);
      } else {
        ffmpeg_file::remux(scan.ffmpeg, n_path, f);
        finished(name, f);
      }
    } else if (text::ascii_lower(name).ends_with(".mp4") && !files.live(n_path)) {
      recover_single_file(scan, n_path, size, lists);
    }
  }
  std::erase_if(lists.audio_kept, [&](const std::string& name) { return !media::encode::file_ops::present(d / name); });
  return lists;
}

std::vector<std::string> recovery_log_lines(const RecoveryLists& lists) {
  std::vector<std::string> lines;
  if (!lists.finished.empty()) lines.push_back("已收尾上次遗留的录制片段：" + debug_list(lists.finished));
  if (!lists.cleaned.empty()) lines.push_back("已清理上次遗留的空/落单录制片段：" + debug_list(lists.cleaned));
  if (!lists.audio_kept.empty()) lines.push_back("已保留尚未合并的音频素材（未删除）：" + debug_list(lists.audio_kept));
  if (!lists.conflicts.empty())
    lines.push_back("同名成品已存在，保留以下片段未合并（清理前请先确认成品内容）：" + debug_list(lists.conflicts));
  return lines;
}

std::chrono::system_clock::time_point process_started_at() {
  const auto now = std::chrono::system_clock::now();
  const auto ticks = process::start_ticks(static_cast<int>(::getpid()));
  const long hz = procfs::ticks_per_second();
  const auto boot = procfs::boot_time_seconds();
  if (!ticks || !boot) return now;
  const auto ms = static_cast<long long>(*ticks) * 1000 / hz;
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(*boot)) +
                                                             std::chrono::milliseconds(ms));
  return std::min(started, now);
}

void recover_recordings(const std::optional<std::string>& save_dir, const std::vector<fs::path>& in_progress) {
  auto ffmpeg = media::encode::ffmpeg::locate_ffmpeg();
  if (!ffmpeg) return;
  fs::path dir = paths::recordings_dir();
  if (save_dir) {
    std::string_view t = text::trim_unicode(*save_dir);
    if (!t.empty()) dir = fs::path(std::string(t));
  }
  RecoveryScan scan{*ffmpeg, dir, process_started_at(), in_progress};
  for (const auto& line : recovery_log_lines(recover_fragments(scan))) applog::log("info", "recorder", line);
}

}  // namespace varo::recorder
