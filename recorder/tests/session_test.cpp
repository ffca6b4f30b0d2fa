// The recording engine's parts on their own: the shared record and its snapshot, the queue and
// bitrate arithmetic, the raw-frame timeline, the capture thread over a scripted backend, the
// bounded joins of the wind-down, the finalize thread and the hotkey set-up's texts.
#include <gtest/gtest.h>

#include <thread>

#include "core/events.hpp"
#include "core/shutdown.hpp"
#include "media/tests/recording_support.hpp"
#include "recorder/capture.hpp"
#include "recorder/hotkeys.hpp"
#include "recorder/raw_writer.hpp"
#include "recorder/session.hpp"
#include "recorder/tests/memory_input.hpp"
#include "recorder/ts_packets.hpp"
#include "recorder/workers.hpp"

namespace varo::recorder {
namespace {

using namespace std::chrono_literals;
using namespace media::testsupport;
namespace fs = std::filesystem;

TEST(RecorderStatus, FreshRecordSerialisesEveryKeyInOrder) {
  auto s = session::new_shared();
  EXPECT_EQ(session::status(*s).to_json_text(),
            R"({"phase":"idle","outputPath":null,"encoder":null,"error":null,"framesPushed":0,"framesDropped":0,)"
            R"("audioDropped":0,"elapsedSecs":0.0,"fileBytes":0,"gameAudioLive":false,"micAudioLive":false,)"
            R"("micAudioEnabled":false,"hotkeyReady":true,"hotkeyWarning":null})");
}

TEST(RecorderStatus, FileBytesFollowThePhase) {
  TempDir dir;
  write_file(dir / "a.video.frag.mp4", std::string(10'000, 'v'));
  write_file(dir / "a.audio.frag.mp4", std::string(2'000, 'a'));
  auto s = session::new_shared();
  session::set_phase(*s, RecorderPhase::recording);
  media::session_shared::set_output_path(s->output_path, (dir / "a.mp4").string());
  session::set_part_files(*s, {dir / "a.video.frag.mp4", dir / "a.audio.frag.mp4", dir / "missing"});
  s->elapsed_nanos = 1'500'000'000;
  s->game_audio_blocks = 1;
  auto st = session::status(*s);
  EXPECT_EQ(st.file_bytes, 12'000u);
  EXPECT_EQ(st.elapsed_secs, 1.5);
  EXPECT_TRUE(st.game_audio_live);
  EXPECT_EQ(st.output_path, (dir / "a.mp4").string());  // shown until forgotten

  session::set_phase(*s, RecorderPhase::idle);
  EXPECT_EQ(session::status(*s).file_bytes, 0u);
  write_file(dir / "a.mp4", std::string(5'000, 'm'));
  EXPECT_EQ(session::status(*s).file_bytes, 5'000u);
  fs::remove(dir / "a.mp4");
  session::forget_missing_output(*s);
  EXPECT_FALSE(session::status(*s).output_path);
}

TEST(RecorderStatus, EarlyFailureSetsPhaseTextAndDropsAMissingPath) {
  auto s = session::new_shared();
  media::session_shared::set_output_path(s->output_path, "/nonexistent/x.mp4");
  auto st = session::fail(*s, "采集启动超时");
  EXPECT_EQ(st.phase, RecorderPhase::failed);
  EXPECT_EQ(st.error, "采集启动超时");
  EXPECT_FALSE(st.output_path);
}

TEST(RecorderStatus, HotkeyWarningDecidesReadiness) {
  auto s = session::new_shared();
  // A recording whose keys are still being registered has no hotkey fault to show.
  session::set_phase(*s, RecorderPhase::recording);
  EXPECT_TRUE(session::status(*s).hotkey_ready);
  EXPECT_FALSE(s->hotkey_ready.load());
  session::set_hotkey_warning(*s, std::nullopt);
  EXPECT_TRUE(session::status(*s).hotkey_ready);
  session::set_hotkey_warning(*s, "x");
  EXPECT_FALSE(session::status(*s).hotkey_ready);
  EXPECT_EQ(session::status(*s).hotkey_warning, "x");
}

TEST(SessionArithmetic, FrameQueueLimitAndBitrate) {
  struct Case {
    std::uint32_t w, h, fps;
    std::size_t limit;
  } cases[] = {{1920, 1080, 60, 60}, {3840, 2160, 60, 21}, {0, 1080, 60, 48},
               {1920, 1080, 30, 30}, {64, 64, 0, 2},       {8000, 8000, 60, 2}};
  for (const auto& c : cases) EXPECT_EQ(session::frame_queue_limit(c.w, c.h, c.fps), c.limit) << c.w << "x" << c.h;
  EXPECT_EQ(session::clamp_bitrate(3), 5'000'000u);
  EXPECT_EQ(session::clamp_bitrate(250), 100'000'000u);
  EXPECT_EQ(session::clamp_bitrate(8), 8'000'000u);
}

TEST(FrameQueue, AFullQueueGivesUpItsOldest) {
  media::capture::FrameQueue<int> q(3, 3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.push(i));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.pushed(), 5u);
  EXPECT_EQ(q.take(), 3);
  q.poison();
  EXPECT_FALSE(q.take());
  EXPECT_FALSE(q.push(9));
}

// ---- raw-frame timeline ----

struct TimelineRun {
  std::shared_ptr<RawFrameQueue> frames = std::make_shared<RawFrameQueue>(30, 30);
  std::atomic<bool> stop{false}, paused{false};
  std::atomic<std::uint64_t> pushed{0};
  test_support::MemoryInput input;
  raw_writer::TimelineEnd end;  // read only once `ended` is set (or the thread joined)
  std::atomic<bool> ended{false};
  std::thread thread;
  void start(std::uint32_t fps) {
    thread = std::thread([this, fps] {
      end = raw_writer::run_timeline({frames, fps, &stop, &paused, &input, &pushed});
      ended = true;
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
  static RawFrame frame(std::uint8_t v) { return std::make_shared<const std::vector<std::uint8_t>>(6, v); }
};

TEST(RawTimeline, KeepsTheRateWithRepeatsAndLeavesPausesOut) {
  TimelineRun r;
  r.start(30);
  // A source at about 15 fps for a 30 fps recording.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) {
    r.frames->push(TimelineRun::frame(static_cast<std::uint8_t>(i)));
    std::this_thread::sleep_until(t0 + (i + 1) * 66ms);
  }
  const auto written_before_pause = r.pushed.load();
  r.paused = true;
  std::this_thread::sleep_for(500ms);
  const auto during_pause = r.pushed.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(r.pushed.load(), during_pause + 1) << "frames were written while paused";
  r.paused = false;
  std::this_thread::sleep_for(200ms);
  r.finish();
  // About one second of active time before the pause: 30 frames, half of them repeats.
  EXPECT_GE(written_before_pause, 20u);
  EXPECT_LE(written_before_pause, 40u);
  EXPECT_GT(r.end.repeated, 5u);
  EXPECT_EQ(r.input.taken().size(), r.pushed.load() * 6);
  EXPECT_LE(r.pushed.load(), 50u);
  EXPECT_FALSE(r.end.failure);
}

// The stop comes after the pause that ends the sound: a writer that its encoder held back still
// writes every frame due up to that pause, counted from the instant it said the picture began.
TEST(RawTimeline, AWriterHeldBackByItsEncoderStillEndsAtThePause) {
  TimelineRun r;
  std::atomic<std::int64_t> began{-1};
  r.frames->push(TimelineRun::frame(1));
  r.thread = std::thread([&] {
    r.end = raw_writer::run_timeline(
        {r.frames, 30, &r.stop, &r.paused, &r.input, &r.pushed, nullptr,
         [&](std::chrono::steady_clock::time_point at) { began = at.time_since_epoch().count(); }});
  });
  ASSERT_TRUE(eventually([&] { return r.pushed.load() >= 3; }, 5000));
  r.input.hold = true;
  // Held for at least ten frames' time: the writer is that far behind when the pause comes.
  const auto held_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - held_from < 340ms) std::this_thread::sleep_for(10ms);
  const auto paused_at = std::chrono::steady_clock::now();
  r.paused = true;
  r.stop = true;
  r.input.hold = false;
  r.thread.join();
  const auto joined_at = std::chrono::steady_clock::now();
  ASSERT_GE(began.load(), 0);
  const std::chrono::steady_clock::time_point start{std::chrono::steady_clock::duration(began.load())};
  const auto due = [&](auto at) {
    return static_cast<std::uint64_t>(std::chrono::duration<double>(at - start).count() * 30);
  };
  EXPECT_GE(r.pushed.load(), due(paused_at));
  EXPECT_LE(r.pushed.load(), due(joined_at) + 1);
  EXPECT_GE(r.end.repeated, 9u);
  EXPECT_FALSE(r.end.failure);
}

// The capture ticks from before the encoder has started: the frames it queued meanwhile are
// written at once, not each a slot late for good (the file ran behind the capture by them, what a
// kill then lost, and its sound was that far behind its pictures).
TEST(RawTimeline, FramesQueuedBeforeTheWriterStartedDoNotStayQueued) {
  TimelineRun r;
  std::atomic<bool> pushing{true};
  std::atomic<int> pushed_frames{0};
  std::thread capture([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; pushing.load() && i < 60; ++i) {
      r.frames->push(TimelineRun::frame(static_cast<std::uint8_t>(i)));
      pushed_frames = i + 1;
      std::this_thread::sleep_until(t0 + (i + 1) * 33ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return pushed_frames.load() >= 12; }, 10000));
  r.start(30);
  // Once the capture has ticked on for a while beside the writer, the queue holds what came since
  // the writer's last slot, not the twelve frames from before its start.
  ASSERT_TRUE(eventually([&] { return pushed_frames.load() >= 40; }, 20000));
  const auto queued = r.frames->size();
  pushing = false;
  capture.join();
  r.finish();
  EXPECT_LE(queued, 4u) << "frames queued behind the writer";
  EXPECT_FALSE(r.end.failure);
}

TEST(RawTimeline, NothingArrivesNothingIsWritten) {
  TimelineRun r;
  r.start(0);
  std::this_thread::sleep_for(300ms);
  r.finish();
  EXPECT_EQ(r.pushed.load(), 0u);
  EXPECT_EQ(r.end.repeated, 0u);
}

TEST(RawTimeline, AnEncoderThatEndedStopsTheWriterWithItsLastWords) {
  TimelineRun r;
  r.input.exit_after_writes = 2;
  r.input.exit_tail = "Conversion failed!";
  r.frames->push(TimelineRun::frame(1));
  r.start(50);
  // The writer ends by itself once the encoder is gone; if it does not, it is stopped.
  const bool ended = eventually([&] { return r.ended.load(); }, 3000);
  r.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(r.end.failure, "录制进程异常退出：Conversion failed!");
  EXPECT_EQ(r.pushed.load(), 2u);
}

// ---- capture thread over a scripted backend ----

struct Script {
  std::mutex mu;
  std::deque<Result<media::capture::Step>> steps;  // then NoNewFrame forever (or NewFrame when `steady`)
  bool steady = false;
  bool minimised = false;
  std::optional<std::string> rebuild_error;
  int rebuilds = 0;
  int polls = 0;
  int stall_at_poll = -1;  // that poll takes `stall`, as a busy machine would
  std::chrono::milliseconds stall{0};
  std::deque<std::uint8_t> pictures;  // what each grab that answers NewFrame shows, in turn
};

class ScriptedBackend final : public media::capture::Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<media::capture::Step> poll(bool) override {
    std::unique_lock lk(s_->mu);
    if (++s_->polls == s_->stall_at_poll) {
      lk.unlock();
      std::this_thread::sleep_for(s_->stall);
      lk.lock();
    }
    Result<media::capture::Step> r = s_->steady ? media::capture::Step::NewFrame : media::capture::Step::NoNewFrame;
    if (!s_->steps.empty()) {
      r = s_->steps.front();
      s_->steps.pop_front();
    }
    if (r && *r == media::capture::Step::NewFrame && !s_->pictures.empty()) {
      bytes_.assign(bytes_.size(), s_->pictures.front());
      s_->pictures.pop_front();
    }
    return r;
  }
  Status rebuild() override {
    std::lock_guard lk(s_->mu);
    ++s_->rebuilds;
    if (s_->rebuild_error) return fail(*s_->rebuild_error);
    return {};
  }
  std::span<const std::uint8_t> frame() const override { return bytes_; }
  std::uint32_t width() const override { return 4; }
  std::uint32_t height() const override { return 2; }
  bool source_minimised() override { return s_->minimised; }

 private:
  std::shared_ptr<Script> s_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(12, 7);
};

struct CaptureRun {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  CaptureThreadArgs args;
  async::Receiver<CaptureReady> ready;
  std::thread thread;
  CaptureRun() {
    auto [tx, rx] = async::make_channel<CaptureReady>();
    args.ready = tx;
    ready = std::move(rx);
    args.stop = std::make_shared<std::atomic<bool>>(false);
    args.paused = std::make_shared<std::atomic<bool>>(false);
    args.error = std::make_shared<ErrorSlot>();
    args.texture_queue = std::make_shared<TextureQueue>(3, 3);
    args.raw_queue = std::make_shared<RawFrameQueue>(3, 3);
    args.shared = session::new_shared();
    args.fps = 100;
    capture::testing::set_timings({1ms, 300ms, 60s});
  }
  ~CaptureRun() {
    args.stop->store(true);
    if (thread.joinable()) thread.join();
    capture::testing::set_opener(nullptr);
    capture::testing::set_timings({});
  }
  void start(std::optional<std::string> open_error = std::nullopt) {
    capture::testing::set_opener(
        [s = script, open_error](const CaptureTarget&, std::uint32_t, std::uint32_t,
                                 std::uint32_t) -> Result<std::unique_ptr<media::capture::Backend>> {
          if (open_error) return fail(*open_error);
          return std::unique_ptr<media::capture::Backend>(new ScriptedBackend(s));
        });
    thread = std::thread([a = args]() mutable { capture::run(std::move(a)); });
    args.ready.reset();
  }
  std::optional<std::string> wait_error() {
    thread.join();
    return args.error->get();
  }
};

TEST(CaptureThread, OpenFailureGoesToTheHandShake) {
  CaptureRun c;
  c.start("no such window");
  auto r = c.ready.wait_for(5s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<std::string>(*r));
  EXPECT_EQ(std::get<std::string>(*r), "打开采集失败：no such window");
}

TEST(CaptureThread, FailuresBeforeAndDuringTheRecording) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::string error;
  } cases[] = {
      {"minimised window", [](Script& s) { s.minimised = true; },
       "录制源窗口已最小化：窗口最小化时系统不再产生画面。请恢复该窗口后再开始录制，或改用「显示器」类整屏源"},
      {"no frame in time", [](Script&) {}, "录制已开始但 20 秒内没有收到任何画面：请确认录制源窗口可见且未最小化"},
      {"eleventh loss", [](Script& s) { s.steps.assign(11, media::capture::Step::AccessLost); },
       "采集会话反复失效（60 秒内超过 10 次），已停止录制"},
      {"rebuild fails",
       [](Script& s) {
         s.steps.assign(1, media::capture::Step::AccessLost);
         s.rebuild_error = "[capture-slots-exhausted]槽位已满";
       },
       "采集会话重建失败：槽位已满"},
      {"poll fails", [](Script& s) { s.steps.assign(1, Result<media::capture::Step>(fail("窗口已关闭"))); },
       "采集失败：窗口已关闭"},
  };
  for (auto& c : cases) {
    CaptureRun run;
    c.setup(*run.script);
    run.start();
    auto ready = run.ready.wait_for(5s);
    ASSERT_TRUE(ready && std::holds_alternative<CaptureOpened>(*ready)) << c.name;
    EXPECT_EQ(run.wait_error(), c.error) << c.name;
  }
}

TEST(CaptureThread, TenLossesAreSurvivedAndFramesRepeatWithoutCopies) {
  CaptureRun c;
  c.script->steps.assign(10, media::capture::Step::AccessLost);
  c.script->steps.push_back(media::capture::Step::NewFrame);
  c.start();
  ASSERT_TRUE(c.ready.wait_for(5s));
  ASSERT_TRUE(eventually([&] { return c.args.raw_queue->pushed() >= 10; }, 5000));
  c.args.stop->store(true);
  EXPECT_FALSE(c.wait_error());
  EXPECT_EQ(c.script->rebuilds, 10);
  auto a = c.args.raw_queue->take(), b = c.args.raw_queue->take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get()) << "a repeated frame must be the same buffer";
  EXPECT_EQ((*a)->size(), 12u);
  EXPECT_GT(c.args.shared->frames_dropped.load(), 0u) << "the queue of 3 was never emptied";
  EXPECT_GT(c.args.shared->elapsed_nanos.load(), 0u);
}

TEST(CaptureThread, PicturesForTheEncoderAreTimedOnTheFrameGridAlsoWhenTheTickerCatchesUp) {
  CaptureRun c;
  c.args.zero_copy = true;
  c.script->steady = true;
  c.script->stall_at_poll = 10;
  c.script->stall = 120ms;  // twelve ticks at 100 fps, then sent at once
  c.start();
  ASSERT_TRUE(c.ready.wait_for(5s));
  std::vector<std::int64_t> times;
  // Past the stall, however slowly a loaded machine lets the two threads run.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (times.size() < 30 && std::chrono::steady_clock::now() < until) {
    while (auto t = c.args.texture_queue->take()) times.push_back(t->timestamp);
    std::this_thread::sleep_for(100us);
  }
  c.args.stop->store(true);
  EXPECT_FALSE(c.wait_error());
  ASSERT_GE(times.size(), 30u);
  EXPECT_EQ(times.front(), 0);
  for (std::size_t i = 1; i < times.size(); ++i) {
    // 10 ms in 100-ns units; a picture the queue dropped leaves a gap of whole frames.
    EXPECT_GT(times[i], times[i - 1]) << i;
    EXPECT_EQ(times[i] % 100'000, 0) << i;
  }
}

// A game drawing at the recording's rate, just after each tick: every tick still finds a picture
// of its own (the same picture twice would be a repeat in the file and the next one lost). A still
// screen is grabbed once a tick, not more.
TEST(CaptureThread, ASourceDrawingJustAfterEachTickLosesNoPictureAndAStillOneIsGrabbedOnceATick) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pictures;  // per grab
  };
  std::vector<std::uint8_t> late_source;  // each picture's first grab still shows the one before
  for (std::uint8_t v = 1; v <= 20; ++v) late_source.insert(late_source.end(), {v, v});
  for (const Case& k : {Case{"drawn after each tick", late_source}, Case{"still", {}}}) {
    CaptureRun c;
    c.args.zero_copy = true;
    c.args.fps = 5;  // a look again comes 50 ms after the tick: in time however busy the machine is
    c.script->steady = true;
    c.script->pictures.assign(k.pictures.begin(), k.pictures.end());
    c.args.texture_queue = std::make_shared<TextureQueue>(64, 64);
    c.start();
    ASSERT_TRUE(c.ready.wait_for(5s)) << k.name;
    ASSERT_TRUE(eventually([&] { return c.args.texture_queue->pushed() >= 12; }, 20000)) << k.name;
    c.args.stop->store(true);
    EXPECT_FALSE(c.wait_error()) << k.name;
    std::vector<std::uint8_t> shown;
    while (auto t = c.args.texture_queue->take()) shown.push_back(t->texture->pixels->front());
    ASSERT_GE(shown.size(), 12u) << k.name;
    if (!k.pictures.empty()) {
      for (std::size_t i = 0; i < std::min<std::size_t>(shown.size(), 20); ++i)
        EXPECT_EQ(shown[i], i + 1) << k.name << " picture " << i;
    } else {
      // The first repeat is looked at again three times; after it, one grab a tick.
      EXPECT_LE(c.script->polls, static_cast<int>(shown.size()) + 4) << k.name;
    }
    // Ticks that came in time repeat nothing of the recording's, looked at again or not.
    EXPECT_EQ(c.args.shared->frames_repeated.load(), 0u) << k.name;
  }
}

// A ticker held up while the game draws catches up with grabs that find the screen unchanged: the
// file shows those pictures twice, and the recording counts them as its repeats (the pace watch
// and the status see them). A still screen held up the same way repeats nothing of the game's.
TEST(CaptureThread, TicksCaughtUpWithoutANewPictureAreCountedAsRepeats) {
  std::vector<std::uint8_t> drawn;
  for (std::uint8_t v = 1; v <= 10; ++v) drawn.push_back(v);
  drawn.insert(drawn.end(), 8, 10);  // the grabs right after the stall: nothing new drawn yet
  for (std::uint8_t v = 11; v <= 40; ++v) drawn.push_back(v);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pictures;
    bool repeats;
  };
  for (const Case& k : {Case{"drawing", drawn, true}, Case{"still", {}, false}}) {
    CaptureRun c;
    c.args.zero_copy = true;
    c.args.fps = 5;  // 200 ms a tick: only the scripted stall makes one late, however busy the machine
    c.script->steady = true;
    c.script->pictures.assign(k.pictures.begin(), k.pictures.end());
    c.script->stall_at_poll = 10;
    c.script->stall = 1000ms;
    c.args.texture_queue = std::make_shared<TextureQueue>(64, 64);
    c.start();
    ASSERT_TRUE(c.ready.wait_for(5s)) << k.name;
    ASSERT_TRUE(eventually([&] { return c.args.texture_queue->pushed() >= 18; }, 30000)) << k.name;
    c.args.stop->store(true);
    EXPECT_FALSE(c.wait_error()) << k.name;
    std::vector<std::uint8_t> shown;
    while (auto t = c.args.texture_queue->take()) shown.push_back(t->texture->pixels->front());
    std::uint64_t twice = 0;
    for (std::size_t i = 1; i < shown.size(); ++i) twice += shown[i] == shown[i - 1];
    const auto counted = c.args.shared->frames_repeated.load();
    if (k.repeats) {
      EXPECT_GE(counted, 3u) << k.name << ": five ticks were caught up";
      EXPECT_LE(counted, twice) << k.name;
    } else {
      EXPECT_EQ(counted, 0u) << k.name;
    }
  }
}

// The file carries these times: at the rate in use (also after a step down changed it) they read
// back at 90 kHz in even steps, not 2999 and 3000 in turn.
TEST(CaptureThread, PictureTimesReadBackAsEvenStepsAtTheRateInUse) {
  struct Case {
    std::uint32_t fps, later;  // later: the rate a step down sets after ten pictures (0: none)
  };
  for (const Case k : {Case{30, 0}, Case{60, 30}}) {
    CaptureRun c;
    c.args.zero_copy = true;
    c.args.fps = k.fps;
    c.script->steady = true;
    c.start();
    ASSERT_TRUE(c.ready.wait_for(5s));
    std::vector<std::uint64_t> times;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (times.size() < 40 && std::chrono::steady_clock::now() < until) {
      while (auto t = c.args.texture_queue->take()) times.push_back(ts_mux::to_90khz(t->timestamp));
      if (k.later && times.size() >= 10) c.args.shared->capture_fps.store(k.later);
      std::this_thread::sleep_for(100us);
    }
    c.args.stop->store(true);
    EXPECT_FALSE(c.wait_error());
    ASSERT_GE(times.size(), 40u) << k.fps;
    const std::uint64_t step = 90'000 / k.fps, last_step = 90'000 / (k.later ? k.later : k.fps);
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << k.fps << " " << i;
      EXPECT_EQ(times[i] % step, 0u) << k.fps << " " << i << ": " << times[i];
      // A picture the queue dropped leaves a gap of whole frames.
      if (i + 10 >= times.size()) {
        EXPECT_EQ((times[i] - times[i - 1]) % last_step, 0u) << k.fps << " " << i;
      }
    }
  }
}

// ---- wind-down joins ----

TEST(WorkerJoins, HungPanickedAndCleanThreads) {
  session::testing::set_stop_limits({3s, 2s, 400ms});
  std::atomic<bool> capture_stop{false}, audio_stop{false}, release{false};
  auto hung = session::spawn_worker("test-hung", [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto clean = session::spawn_worker("test-clean", [&] {
    while (!audio_stop) std::this_thread::sleep_for(1ms);
  });
  auto panicky = session::spawn_worker("test-panic", [&] {
    while (!audio_stop) std::this_thread::sleep_for(1ms);
    panic("feeder broke");
  });
  ASSERT_TRUE(hung && clean && panicky);
  std::vector<session::WorkerHandle> feeders;
  feeders.push_back(std::move(*clean));
  feeders.push_back(std::move(*panicky));
  auto texts = session::join_workers(capture_stop, std::move(hung), audio_stop, std::move(feeders));
  release = true;
  session::testing::set_stop_limits({});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "采集线程在收尾期限内未退出，已停止等待；残留资源可能需要重启应用才能释放");
  EXPECT_EQ(texts[1], "音频线程 2异常终止（线程 panic）");
}

TEST(WorkerJoins, AWriterThatHangsHasItsEncoderKilled) {
  session::testing::set_stop_limits({200ms, 2s, 5s});
  auto child = process::spawn(
      {.program = "sleep", .args = {"30"}, .pipe_stdin = false, .pipe_stdout = false, .pipe_stderr = false});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  auto [tx, rx] = async::make_channel<std::monostate>();
  std::atomic<bool> stop{false};
  // The "writer" ends once its encoder is gone, as a writer blocked on the encoder's input does.
  std::thread writer([&, tx = tx]() mutable {
    while (process_alive(static_cast<int>(pid)) && child->try_wait() == std::nullopt) std::this_thread::sleep_for(5ms);
    tx.send({});
  });
  tx.reset();
  EXPECT_TRUE(session::stop_writer(stop, rx, pid));
  writer.join();
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(log_count("写线程 3 秒未退出（编码器可能停止消费 stdin），强制结束编码进程"), 1);
  EXPECT_EQ(log_count("写线程在强制结束后仍未归还句柄"), 0);

  auto [tx2, rx2] = async::make_channel<std::monostate>();
  tx2.send({});
  EXPECT_FALSE(session::stop_writer(stop, rx2, 0));
  session::testing::set_stop_limits({});
}

// ---- finalize ----

TEST(Finalize, ASessionThatEndsWithoutAStatusIsAnnouncedWithTheTimeoutText) {
  auto sink = std::make_shared<events::RecordingSink>();
  events::set_sink(sink);
  auto [cmd_tx, cmd_rx] = async::make_channel<SessionCommand>();
  auto [st_tx, st_rx] = async::make_channel<RecorderStatus>();
  auto shared = session::new_shared();
  session::set_phase(*shared, RecorderPhase::finalizing);
  st_tx.reset();  // the session thread died without sending
  auto count = std::make_shared<std::atomic<std::uint64_t>>(1);
  session::finalize({SessionHandle(cmd_tx, std::move(st_rx), shared, 1), count});
  std::optional<SessionCommand> got;
  EXPECT_EQ(cmd_rx.try_recv(got), async::TryRecv::Value);
  EXPECT_EQ(got, SessionCommand::stop);
  EXPECT_EQ(count->load(), 0u);
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "recorder:finalized");
  EXPECT_EQ(events[0].payload["phase"], "finalizing");
  EXPECT_EQ(events[0].payload["error"], "录制收尾超时");
  events::set_sink(nullptr);
}

// ---- hotkey set-up ----

TEST(HotkeySetup, TextsThatDoNotParseBecomeTheWarning) {
  auto parse = [](const std::string& t) -> std::optional<platform::hotkey::Combo> {
    if (t == "S") return std::nullopt;
    return platform::hotkey::Combo{platform::hotkey::kModControl, 'S'};
  };
  struct Case {
    std::string stop, pause, warning;
  } cases[] = {
      {"S", "nonsense",
       "全局热键不可用（停止热键「S」无法解析（需修饰键+字母/数字/F1-F24））——录制期间请用界面上的停止按钮"},
      {"Ctrl+Alt+S", "S",
       "全局热键不可用（暂停热键「S」无法解析（需修饰键+字母/数字/F1-F24））——录制期间请用界面上的停止按钮"},
  };
  for (const auto& c : cases) {
    auto shared = session::new_shared();
    SessionSettings s;
    s.hotkey_stop = c.stop;
    s.hotkey_pause = c.pause;
    auto setup = setup_hotkeys(s, parse, *shared);
    EXPECT_FALSE(setup.handle);
    EXPECT_EQ(shared->hotkey_warning.get(), c.warning);
    EXPECT_FALSE(shared->hotkey_ready.load());
    std::optional<bool> press;
    EXPECT_NE(setup.presses.try_recv(press), async::TryRecv::Value);
  }
}

}  // namespace
}  // namespace varo::recorder
