#include "media/encode/pace.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "platform/process_control.hpp"
#include "platform/process_list.hpp"

namespace varo::media::encode::pace {

namespace {
// x264's presets from slowest to fastest, as far as a live recording uses them.
constexpr std::array<std::string_view, 6> kPresets{"medium", "fast", "faster", "veryfast", "superfast", "ultrafast"};

Next lower_rate(const Settings& s) { return {Step::lower_rate, {s.preset, std::max<std::uint32_t>(30, s.fps / 2)}}; }
}  // namespace

std::optional<int> game_nice() {
  std::optional<int> lowest;
  for (const char* name : {"r5varo.exe", "r5varo_dx12.exe"})
    for (const int pid : platform::process_list::matching_pids(name))
      if (const auto nice = platform::process_control::process_nice(static_cast<std::uint32_t>(pid)))
        lowest = std::max(lowest.value_or(*nice), *nice);
  return lowest;
}

int encoding_nice(std::optional<int> game) { return game ? std::clamp(*game, kEncodingNiceFloor, 19) : 0; }

int raise_encoding_priority(std::string_view target) {
  const auto game = game_nice();
  const int wanted = encoding_nice(game);
  const int nice = platform::process_control::settle_calling_thread(wanted);
  if (nice > wanted)
    applog::log(
        "info", target,
        fmt::format("编码线程优先级保持 nice {}：本用户不能提高优先级（RLIMIT_NICE 未放开，也无 CAP_SYS_NICE）", nice));
  else if (nice < 0)
    applog::log("info", target,
                fmt::format("编码线程优先级已提高到 nice {}（不高于游戏；采集、写帧、声音与编码进程同级）", nice));
  else if (game)
    applog::log("info", target,
                fmt::format("编码线程优先级为 nice {}：不高于游戏自己的优先级（nice {}）", nice, *game));
  else applog::log("info", target, fmt::format("编码线程优先级为 nice {}：游戏未运行，不提高优先级", nice));
  return nice;
}

GameFollow::GameFollow() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  nice_ = errno == 0 ? nice : 0;
}

void GameFollow::look(std::string_view target) {
  const auto now = std::chrono::steady_clock::now();
  if (nice_ >= 0 || now < next_) return;
  next_ = now + std::chrono::seconds(2);
  const auto game = game_nice();
  const int wanted = encoding_nice(game);
  if (wanted <= nice_) return;
  const int lowered = platform::process_control::lower_own_threads(nice_, wanted);
  applog::log("info", target,
              fmt::format("{}：编码线程从 nice {} 降到 nice {}（{} 个线程），不高于游戏",
                          game ? fmt::format("游戏的优先级已降到 nice {}", *game) : std::string("游戏已不在运行"),
                          nice_, wanted, lowered));
  nice_ = wanted;
}

Next next_step(const Settings& s) {
  const auto at = std::find(kPresets.begin(), kPresets.end(), s.preset);
  if (at != kPresets.end() && at + 1 != kPresets.end()) return {Step::faster_preset, {std::string(*(at + 1)), s.fps}};
  if (s.fps > 30) return lower_rate(s);
  return {Step::none, s};
}

namespace {
bool only_missed(const Look& l) {
  return l.realtime >= kMinRealtime && l.dropped_share <= kMaxShare && l.repeated_share > kMaxShare;
}
}  // namespace

Next next_step(const Settings& s, const Look& l) {
  if (only_missed(l) && s.fps > 30) return lower_rate(s);
  return next_step(s);
}

bool calls_for_a_step(const Look& l) { return l.sustained || !only_missed(l); }

Watch::Watch(std::uint32_t fps, double window_seconds, double hold_seconds)
    : fps_(std::max<std::uint32_t>(fps, 1)), window_(window_seconds), hold_(std::max(hold_seconds, 0.0)) {}

std::optional<Look> Watch::judge(const Counters& from, const Counters& to, bool recent) const {
  const double span = to.seconds - from.seconds;
  if (span <= 0) return std::nullopt;
  const double due = to.due >= 0 && from.due >= 0 ? to.due - from.due : span * fps_;
  if (due <= 0) return std::nullopt;
  const auto written = static_cast<double>(to.written - from.written);
  Look l;
  l.seconds = span;
  l.realtime = written / due;
  l.repeated_share = static_cast<double>(to.repeated - from.repeated) / due;
  l.dropped_share = static_cast<double>(to.dropped - from.dropped) / due;
  l.recent = recent;
  // A picture of slack: read at any instant, the writer is up to one picture behind the clock. A
  // held stretch may be only a few seconds long (a short recording), too few pictures for a share:
  // two repeats at its start on a loaded machine are 1.7 % of four seconds at 30 fps, not a writer
  // behind; it gets a picture of slack for them too. A window is always whole and judged as is.
  const double slack = recent ? 0 : 1;
  const auto within = [&](std::uint64_t n) { return static_cast<double>(n) <= kMaxShare * due + slack; };
  if (written + 1 >= kMinRealtime * due && within(to.repeated - from.repeated) && within(to.dropped - from.dropped))
    return std::nullopt;
  return l;
}

std::optional<Look> Watch::look(const Counters& now) {
  if (!history_.empty() && now.seconds < history_.back().seconds) {  // a new origin
    history_.clear();
    first_.reset();
  }
  if (!first_) {
    first_ = now;
    changed_ = now.seconds;
  }
  history_.push_back(now);
  const bool whole_length = std::isinf(hold_);
  // Two windows at least: whether the one before the last fell short as well.
  const double keep = whole_length ? 2 * window_ : std::max(2 * window_, hold_);
  // The oldest sample kept is the newest one that still lies a whole horizon behind.
  while (history_.size() > 2 && now.seconds - history_[1].seconds >= keep) history_.pop_front();
  // The last full window: from the newest sample at least a window old. One that began before the
  // last step down shows the shortfall but is no reason for another.
  std::optional<Look> full;
  bool kept_up = false;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (now.seconds - it->seconds < window_) continue;
    full = judge(*it, now, it->seconds >= changed_);
    kept_up = !full && it->seconds >= changed_;
    if (full) {
      auto before = std::next(it);
      while (before != history_.rend() && it->seconds - before->seconds < window_) ++before;
      full->sustained =
          before != history_.rend() && before->seconds >= changed_ && judge(*before, *it, true).has_value();
    }
    break;
  }
  if (full && full->recent) return full;
  // The early window, once the start (or the last step) has settled. Far short alone it calls for a
  // step only until the first step down: a new encoder works off the pictures queued while it
  // started, and a second step in the middle of that would throw them away (picture and sound
  // would come apart by as much).
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (now.seconds - it->seconds < kEarlySeconds) continue;
    if (it->seconds < changed_ + kSettleSeconds) break;
    const auto l = judge(*it, now, true);
    if (l && !stepped_ && (l->realtime < kFarRealtime || l->repeated_share > kFarShare || l->dropped_share > kFarShare))
      return l;
    // A writer a little behind in two early windows in a row is behind for good, not held up once,
    // and one that works off a queue writes ahead of real time: waiting out the full window would
    // leave the replay's ring that much short of real time (its queue fills and drops pictures)
    // before the step came.
    if (!l || only_missed(*l)) break;
    auto before = std::next(it);
    while (before != history_.rend() && it->seconds - before->seconds < kEarlySeconds) ++before;
    if (before == history_.rend() || before->seconds < changed_ + kSettleSeconds) break;
    const auto earlier = judge(*before, *it, true);
    if (earlier && !only_missed(*earlier)) return l;
    break;
  }
  if (full) return full;
  if (hold_ <= 0) return std::nullopt;
  // The held stretch: from the oldest sample within it (the origin's for a whole recording).
  const Counters* from = &*first_;
  if (!whole_length)
    for (const auto& s : history_)
      if (now.seconds - s.seconds <= hold_) {
        from = &s;
        break;
      }
  // The pictures still queued are in what the stretch holds when it is kept: a writer a few
  // pictures behind at this instant on a loaded machine has lost none of them. A queue that only
  // grows shows in the recent windows, which count what was written.
  Counters end = now;
  end.written += now.queued;
  auto held = judge(*from, end, false);
  if (held) held->kept_up = kept_up;
  return held;
}

bool LagWatch::look(std::uint64_t lag) {
  looks_.push_back(lag);
  while (looks_.size() > span_) looks_.pop_front();
  if (looks_.size() < span_) return false;
  const auto half = looks_.begin() + static_cast<std::ptrdiff_t>(span_ / 2);
  // Compared half against half, a lag that wavers by a picture or two from look to look is not
  // taken for one that grows, and one being worked off never is.
  const std::uint64_t earlier_most = *std::max_element(looks_.begin(), half);
  const std::uint64_t later_least = *std::min_element(half, looks_.end());
  const std::uint64_t least = std::min(*std::min_element(looks_.begin(), half), later_least);
  return least >= kLagFloor && later_least > earlier_most;
}

std::string behind_text(const Look& l, std::uint32_t fps, std::string_view done) {
  // The last window keeps up (after a step down, or once a slow start is past): only the stretch
  // the file holds still carries the pictures missed before. Saying it cannot keep up would be
  // untrue, and would send the user to lower settings that already were lowered.
  if (!l.recent && l.kept_up)
    return fmt::format(
        "编码已跟上实时{}；最近 {:.0f} 秒共写出 {:.2f} 倍实时，{:.1f}% 的画面是重复帧、{:.1f}% 被丢弃，都出在较早的一段（{}fps）",
        done.empty() ? std::string() : fmt::format("（{}）", done), l.seconds, l.realtime, l.repeated_share * 100,
        l.dropped_share * 100, fps);
  std::string text =
      fmt::format("编码跟不上：最近 {:.0f} 秒写出 {:.2f} 倍实时，{:.1f}% 的画面是重复帧、{:.1f}% 被丢弃（{}fps）",
                  l.seconds, l.realtime, l.repeated_share * 100, l.dropped_share * 100, fps);
  if (!done.empty()) return text + "；" + std::string(done);
  return text + "；请降低分辨率或帧率，或关闭占用 CPU 的程序";
}

std::string step_text(const Next& n) {
  return n.step == Step::faster_preset ? fmt::format("已把编码预设降为 {}", n.settings.preset)
                                       : fmt::format("已把帧率降为 {}fps", n.settings.fps);
}

Decision decide(const Look& look, const Settings& settings, const std::vector<std::string>& steps, bool may_step) {
  Decision d;
  std::string done;
  for (const auto& s : steps) done += (done.empty() ? "" : "，") + s;
  if (look.recent && may_step && calls_for_a_step(look)) {
    const Next next = next_step(settings, look);
    if (next.step != Step::none) d.wanted = next;
    else if (!done.empty()) done += "，已无更快的设置可换：请降低分辨率，或关闭占用 CPU 的程序";
  }
  d.text = behind_text(look, settings.fps, done);
  return d;
}

}  // namespace varo::media::encode::pace
