#pragma once
// Whether a recording or the replay buffer keeps up with real time on a busy machine, judged by its
// own counters, and what it does about it. The session thread takes the game's own scheduling
// priority, never a higher one (its capture, writer, sound threads and the encoder programs it
// starts inherit it); where the CPU still cannot keep up, the look over the last seconds says how
// far behind it is and which step comes next, and the status says so instead of the writer
// silently padding the picture with repeated frames.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::media::encode::pace {

// The lowest nice the encoding threads ever ask for: the performance tuner's "high" class, the
// most it grants.
inline constexpr int kEncodingNiceFloor = -10;

// The game's own nice while it runs: of all its processes the one that runs lowest (the highest
// nice); none while no game runs.
std::optional<int> game_nice();
// The nice the encoding threads take: the game's, down to the floor, so that they never outrank the
// game (a game the user left at normal priority keeps its CPU first); normal while no game runs.
int encoding_nice(std::optional<int> game);
// Gives the calling thread that nice as far as this user may (never failing) and logs what it got
// under `target`; returns the nice it runs at.
int raise_encoding_priority(std::string_view target);

// While a session runs, its threads follow the game down: where the game now runs lower than the
// nice the session took (the tuner gave the game its own priority back, or the game ended), every
// thread of this process and of its encoder programs still at that nice is put down to what
// `encoding_nice` gives now. Nothing is ever raised here. Made on the session thread, after
// `raise_encoding_priority`.
class GameFollow {
 public:
  GameFollow();
  // Looks at most every two seconds; says a change in the log under `target`.
  void look(std::string_view target);

 private:
  int nice_;
  std::chrono::steady_clock::time_point next_{};
};

// Cumulative counters of one session, read at one instant.
struct Counters {
  double seconds = 0;          // since the writer's time origin
  std::uint64_t written = 0;   // pictures handed to the encoder
  std::uint64_t repeated = 0;  // of those, copies of the picture before (nothing new had come)
  std::uint64_t dropped = 0;   // pictures discarded because the encoder's queue was full
  // Pictures due since the origin, where the frame rate changed on the way (a step down); below 0:
  // the seconds at the watch's rate.
  double due = -1;
  // Pictures waiting in the encoder's queue at this instant: not written yet, but what the stretch
  // held at the end (a finished file waits for them) holds.
  std::uint64_t queued = 0;
};

// What the last window shows.
struct Look {
  double seconds = 0;         // the window's length
  double realtime = 1;        // pictures written per picture due
  double repeated_share = 0;  // of the pictures due in the window
  double dropped_share = 0;
  // True: a recent window under the settings in use fell short (the encoder is behind now, a step
  // down may help). False: the recent window keeps up or began before the last step down, but the
  // stretch the file holds still carries the shortfall.
  bool recent = true;
  // True: the full window before this one, under the same settings, fell short as well. A single
  // stall of the machine costs one window a few pictures; the frame rate is lowered for missed
  // pictures only where they go on (see calls_for_a_step), since the step's hand-over loses more
  // pictures than one stall did.
  bool sustained = true;
  // True for a look that is not recent whose last full window, all of it under the settings in
  // use, kept the promise: the session keeps up now, only the older stretch fell short.
  bool kept_up = false;
};

// The ladder a session can step down: a faster encoder preset first, then a lower frame rate (the
// rate first where the pictures the capture missed are the shortfall, see below).
enum class Step : std::uint8_t { none, faster_preset, lower_rate };

// The encoder settings a step changes.
struct Settings {
  std::string preset;  // the x264 preset in use ("superfast")
  std::uint32_t fps = 60;
};
// The next setting down from `s`, and which step it is; none when nothing is left (ultrafast at
// 30 fps or less).
struct Next {
  Step step = Step::none;
  Settings settings;
};
Next next_step(const Settings& s);

// Limits of the promise: at least 0.99× real time and at most 1 % repeated or dropped pictures.
inline constexpr double kMinRealtime = 0.99;
inline constexpr double kMaxShare = 0.01;

// The next setting down for a session at `s` whose last window looked like `l`. Pictures that did
// not come in time while the writer kept real time and dropped nothing are not the encoder's doing:
// the capture missed its ticks (the machine held it up for longer than a picture's period), and a
// faster preset would not bring them back, so the rate comes down first.
Next next_step(const Settings& s, const Look& l);

// Whether a window that fell short calls for a step down: not where the capture missed pictures
// (see next_step) in this window alone.
bool calls_for_a_step(const Look& l);

// An encoder this far behind over the last few seconds, or short of the promise in two such
// stretches in a row, is not waited on for a full window: each window it waits costs the file that
// share of its pictures.
inline constexpr double kEarlySeconds = 3.0;
inline constexpr double kFarRealtime = 0.95;
inline constexpr double kFarShare = 0.05;
// What a start costs in its first moments is not judged early.
inline constexpr double kSettleSeconds = 1.0;

// Windows of counters: `look` takes the counters of one instant and answers, once a full window
// of `window_seconds` lies behind, whether that window kept the promise; once the last
// `kEarlySeconds` lie behind, whether they fell short as did the stretch before them, or (until
// the first step down) far short; and, from the first look on, whether the last `hold_seconds`
// (what a save or the finished file holds: the replay's ring, a recording's whole length as
// infinity; 0 for none) kept it. The first counters it is given are the time origin's: a new
// origin needs a new watch.
class Watch {
 public:
  Watch(std::uint32_t fps, double window_seconds = 10.0, double hold_seconds = 0);
  // The figures of the last window when it fell short of the promise (or of the early window when
  // that fell far short), else those of the held stretch when it did; none while all keep it.
  std::optional<Look> look(const Counters& now);
  // The settings changed at `seconds` (a step down): only windows that begin after it are recent.
  void stepped(double seconds) {
    changed_ = seconds;
    stepped_ = true;
  }

 private:
  std::optional<Look> judge(const Counters& from, const Counters& to, bool recent) const;
  std::uint32_t fps_;
  double window_, hold_;
  double changed_ = 0;  // the seconds of the first look or of the last step down
  bool stepped_ = false;
  std::optional<Counters> first_;
  std::deque<Counters> history_;
};

// The writer's lag: the pictures its time line has made due that it has not written yet, read at
// each of the session's looks. A writer that keeps up owes a picture or two; one held up once (a
// stall of the machine, an encoder's slow start) works its lag off again; one whose encoder is too
// slow owes more from look to look. That shows in the counter seconds before a window shows it as
// a shortfall of real time, and long before the pictures owed fill the queue in front of the
// writer and are dropped: a step down then comes while the writer it replaces still holds little.
class LagWatch {
 public:
  LagWatch() = default;
  // `span` looks in all: the lag has grown when each of the later half's looks owes more than any
  // of the earlier half's did.
  explicit LagWatch(std::size_t span) : span_(std::max<std::size_t>(span, 2)) {}
  // True when the lag read now, with the looks before it, calls for a step down.
  bool look(std::uint64_t lag);
  // A new writer (a step down): its own lag is judged from its first look on.
  void restart() { looks_.clear(); }

  // Six looks, three seconds at the sessions' half-second looks: a lag that grew all that time is
  // no stall, and each look longer costs a writer far behind (one that took over at a step down,
  // owing what the one before left) a fraction of a second more.
  static constexpr std::size_t kLagSpan = 6;
  // Fewer pictures owed than this at any look of the span is a writer that caught up meanwhile.
  static constexpr std::uint64_t kLagFloor = 2;

 private:
  std::size_t span_ = kLagSpan;
  std::deque<std::uint64_t> looks_;
};

// The status text of a session that falls behind: how far, and what was done about it (`done`,
// for example "已把编码预设降为 ultrafast"), or what the user can do when nothing is left. For a
// look that keeps up now (`kept_up`): that it does, what it did, and what the held stretch still
// carries from before.
std::string behind_text(const Look& look, std::uint32_t fps, std::string_view done);

// What a step down did, as the status names it ("已把编码预设降为 ultrafast", "已把帧率降为 30fps").
std::string step_text(const Next& next);

// A look that fell short, for a session at `settings` that took `steps` (their texts) so far: the
// next step down, when the last full window fell short, `may_step` (the last step has had its
// window) and one is left; and the status text, which names the steps taken and, once none is
// left, what the user can do.
struct Decision {
  std::optional<Next> wanted;
  std::string text;
};
Decision decide(const Look& look, const Settings& settings, const std::vector<std::string>& steps, bool may_step);

}  // namespace varo::media::encode::pace
