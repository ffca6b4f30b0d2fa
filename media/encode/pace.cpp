#include "media/encode/pace.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "platform/process_control.hpp"

namespace varo::media::pace {

namespace {
// x264's presets from slowest to fastest, as far as a live recording uses them.
constexpr std::array<std::string_view, 6> kPresets{"medium", "fast", "faster", "veryfast", "superfast", "ultrafast"};
}  // namespace

int raise_encoding_priority(std::string_view target) {
  const int nice = platform::process_control::raise_calling_thread(kEncodingNiceFloor);
  if (nice < 0)
    applog::log("info", target, fmt::format("编码线程优先级已提高到 nice {}（采集、写帧、声音与编码进程同级）", nice));
  else
    applog::log("info", target,
                fmt::format("编码线程优先级保持 nice {}：本用户不能提高优先级（RLIMIT_NICE 未放开，也无 CAP_SYS_NICE）", nice));
  return nice;
}

Next next_step(const Settings& s) {
  const auto at = std::find(kPresets.begin(), kPresets.end(), s.preset);
  if (at != kPresets.end() && at + 1 != kPresets.end()) return {Step::faster_preset, {std::string(*(at + 1)), s.fps}};
  if (s.fps > 30) return {Step::lower_rate, {s.preset, std::max<std::uint32_t>(30, s.fps / 2)}};
  return {Step::none, s};
}

Watch::Watch(std::uint32_t fps, double window_seconds) : fps_(std::max<std::uint32_t>(fps, 1)), window_(window_seconds) {}

std::optional<Look> Watch::look(const Counters& now) {
  if (!history_.empty() && now.seconds < history_.back().seconds) history_.clear();  // a new origin
  history_.push_back(now);
  // The oldest sample that still leaves a full window behind the newest.
  while (history_.size() > 2 && now.seconds - history_[1].seconds >= window_) history_.pop_front();
  const Counters& from = history_.front();
  const double span = now.seconds - from.seconds;
  if (span < window_) return std::nullopt;
  const double due = span * fps_;
  Look l;
  l.seconds = span;
  l.realtime = static_cast<double>(now.written - from.written) / due;
  l.repeated_share = static_cast<double>(now.repeated - from.repeated) / due;
  l.dropped_share = static_cast<double>(now.dropped - from.dropped) / due;
  if (l.realtime >= kMinRealtime && l.repeated_share <= kMaxShare && l.dropped_share <= kMaxShare) return std::nullopt;
  return l;
}

std::string behind_text(const Look& l, std::uint32_t fps, std::string_view done) {
  std::string text = fmt::format("编码跟不上：最近 {:.0f} 秒写出 {:.2f} 倍实时，{:.1f}% 的画面是重复帧、{:.1f}% 被丢弃（{}fps）",
                                 l.seconds, l.realtime, l.repeated_share * 100, l.dropped_share * 100, fps);
  if (!done.empty()) return text + "；" + std::string(done);
  return text + "；请降低分辨率或帧率，或关闭占用 CPU 的程序";
}

}  // namespace varo::media::pace
