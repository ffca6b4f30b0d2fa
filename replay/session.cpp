#include "replay/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/paths.hpp"
#include "core/shutdown.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/children.hpp"
#include "media/encode/pace.hpp"
#include "replay/capture_loop.hpp"
#include "replay/export.hpp"
#include "replay/loop_ticks.hpp"
#include "replay/save_hotkey.hpp"
#include "replay/session_common.hpp"
#include "replay/sound_tracks.hpp"
#include "replay/step_down.hpp"
#include "replay/writing.hpp"

namespace varo::replay::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sc = media::capture::self_capture;

namespace {

std::atomic<std::uint64_t> g_seq{1};
constexpr std::uint64_t kQueueBytes = 256ull << 20;

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Folders and limits -------------------------------------------------------------------------

std::optional<fs::path> temp_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return fs::path(cache) / paths::kIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".cache" / paths::kIdentifier;
  return std::nullopt;
}

Result<fs::path> buffer_root() {
  auto temp = temp_folder();
  if (!temp) return fail("创建回放缓冲目录失败：varo-replay：找不到用户缓存目录");
  const fs::path root = *temp / "varo-replay";
  auto refuse = [&](const std::string& why) {
    return fail(fmt::format("创建回放缓冲目录失败：{}：{}", root.string(), why));
  };
  std::error_code ec;
  fs::create_directories(*temp, ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return refuse(text::errno_text(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return refuse(text::errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return refuse("不是当前用户自己的目录（可能是链接）");
  if ((st.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0) return refuse(text::errno_text(errno));
  return root;
}

std::size_t frame_queue_limit(std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  const std::size_t by_rate = std::min<std::size_t>(2 * static_cast<std::size_t>(std::max<std::uint32_t>(fps, 1)), 86);
  const std::uint64_t frame = std::max<std::uint64_t>(1, std::uint64_t(width) * height * 3 / 2);
  const std::size_t by_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(2, kQueueBytes / frame));
  return std::min(by_rate, by_bytes);
}

std::uint32_t ring_seconds(std::uint32_t seconds) { return std::clamp(seconds, 15u, 1800u); }

void clean_stale_buffer_dirs() {
  auto temp = temp_folder();
  if (!temp) return;
  const fs::path root = *temp / "varo-replay";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const std::string own = fmt::format("{}-", ::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::lossy_utf8(it->path().filename().string());
    if (name.starts_with(own)) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    if (!all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_tree(it->path());
  }
}

// ---- Session start ------------------------------------------------------------------------------

Result<ReplaySessionHandle> start(const ReplaySettings& raw, const fs::path& ffmpeg,
                                  const media::encode::EncoderCandidate& encoder, std::shared_ptr<ReplayShared> shared,
                                  const std::string& file_template) {
  if (!raw.source) return fail("未选择回放源（窗口或显示器）");
  sc::OwnCaptureSource target;
  if (auto* p = std::get_if<media::ProcessSource>(&*raw.source))
    return fail(fmt::format("进程源「{}」未被解析为采集目标（内部错误）", p->executable));
  if (auto* w = std::get_if<media::WindowSource>(&*raw.source))
    target.value = sc::OwnWindowSource{w->title, static_cast<std::uint32_t>(w->hwnd)};
  else target.value = sc::OwnDisplaySource{std::get<media::DisplaySource>(*raw.source).index};
  const ReplaySettings settings = raw.normalize();
  const std::uint64_t seq = g_seq.fetch_add(1);

  const fs::path root = VARO_TRY(buffer_root());
  const fs::path dir = root / fmt::format("{}-{}", ::getpid(), seq);
  remove_tree(dir);
  if (::mkdir(dir.c_str(), 0700) != 0)
    return fail(fmt::format("创建回放缓冲目录失败：{}：{}", dir.string(), text::errno_text(errno)));

  const std::uint64_t n = 100'000 + seq;
  auto game = audio_pipe::create(audio_pipe::pipe_name(n, audio_pipe::Track::Game));
  if (!game) return fail(game.error());
  const bool mic_off = settings.microphoneDevice && text::trim_unicode(*settings.microphoneDevice).empty();
  std::optional<audio_pipe::AudioPipe> mic;
  if (!mic_off) {
    auto m = audio_pipe::create(audio_pipe::pipe_name(n, audio_pipe::Track::Mic));
    if (!m) {
      audio_pipe::close(*game);
      remove_tree(dir);
      return fail(m.error());
    }
    mic = *m;
  }
  std::vector<std::string> inputs{game->path().string()};
  if (mic) inputs.push_back(mic->path().string());
  auto [tx, rx] = async::make_channel<ReplayCommand>();

  const std::uint64_t generation = shared->start_generation.fetch_add(1) + 1;
  shared->set_phase(ReplayPhase::starting);
  shared->clear_error();
  shared->set_hotkey(settings.hotkeySave, false);
  const std::string save_dir = settings.saveDir ? std::string(text::trim_unicode(*settings.saveDir)) : std::string();
  ignore_failure(shared->output_dir.set(
                     save_dir.empty() ? text::lossy_utf8(media::settings::default_save_dir().string()) : save_dir),
                 "replay", "a broken lock only leaves the status without its folder; saving uses the settings");
  shared->set_buffered_seconds(0);
  shared->buffer_bytes.store(0);

  auto in =
      std::make_shared<SessionInputs>(SessionInputs{std::move(rx), tx, settings, ffmpeg, dir, inputs, file_template,
                                                    target, encoder, *game, mic, mic_off, shared, generation, n});
  auto t = threads::spawn(
      "varo-replay-session", [in] { run(std::move(*in)); }, 2u << 20);
  if (!t) {
    // Nothing will ever run this session: it must not stay "starting" with its pipes and folder.
    audio_pipe::close(*game);
    if (mic) audio_pipe::close(*mic);
    remove_tree(dir);
    const std::string text = "启动回放线程失败：系统拒绝创建线程";
    shared->set_error(text);
    if (shared->start_generation.load() == generation) shared->set_phase(ReplayPhase::error);
    return fail(text);
  }
  t->detach();
  return ReplaySessionHandle{std::move(tx), seq};
}

// ---- Session run --------------------------------------------------------------------------------

namespace {

// Waits a moment for one command and carries it out: a save exports the ring; false for a stop, or
// when nobody can send one any more.
bool serve_command(SessionInputs& in, const exports::SnapshotContext& snap) {
  auto cmd = in.commands.wait_for(300ms);
  if (!cmd) return !in.commands.senders_gone();
  if (cmd->kind != ReplayCommand::Kind::save) {
    ignore_failure(cmd->ack.send(std::monostate{}), "replay", "a stopper that stopped waiting needs no answer");
    return false;
  }
  auto result = exports::snapshot_export(snap);
  if (cmd->reply)
    ignore_failure(cmd->reply.send(std::move(result)), "replay", "a saver that stopped waiting needs no answer");
  return true;
}

}  // namespace

namespace {

// A test's step down, once, when the buffer holds so many seconds on disk: its join is then
// checked in every run, not only where a loaded machine tipped the pace window. Counted on disk,
// not on the clock: a writer slow to start on a loaded machine has as much before the join.
// And a writer that stalls just before that step, so that it is behind when it is replaced: the
// pictures it owes wait in the queue while their sound is written.
struct TestStep {
  std::chrono::seconds after = test_seams::seconds_or("VARO_TEST_REPLAY_STEP_DOWN_AFTER", std::chrono::seconds(0));
  std::chrono::seconds stall = test_seams::seconds_or("VARO_TEST_REPLAY_STALL_BEFORE_STEP", std::chrono::seconds(0));
  bool stepped = after.count() == 0;
  bool stalled = stall.count() == 0 || stepped;
  Clock::time_point due{};

  bool on_disk(const LoopTicks& ticks) {
    if (due == Clock::time_point{} && ticks.last_list.span_seconds >= static_cast<float>(after.count()))
      due = Clock::now();
    return due != Clock::time_point{};
  }

  // Until the test's own step down has come the pace's steps wait: the join the test checks is
  // that one, where it asked for it (a start-up a loaded machine held up would step first, early,
  // to the last preset, and leave the test's step nothing to step to).
  void look(LoopTicks& ticks, WriterCounters& writer) {
    if (!stepped) ticks.wanted.reset();
    if (!stalled && on_disk(ticks)) {
      stalled = true;
      writer.stall_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
    }
    if (!stepped && on_disk(ticks) && Clock::now() - due >= std::chrono::milliseconds(stall) * 4 / 5) {
      stepped = true;
      if (const auto next = media::encode::pace::next_step(ticks.settings);
          next.step != media::encode::pace::Step::none && !ticks.wanted)
        ticks.wanted = next;
    }
  }
};

// What a session started, from its capture to its sound tracks; each is ended once.
struct Running {
  SessionInputs& in;
  std::uint32_t n = ring_seconds(in.settings.seconds);
  std::uint32_t fps = in.settings.fps;
  Flag capture_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TextSlot> capture_error = std::make_shared<TextSlot>();
  std::shared_ptr<ReplayFrameQueue> queue;
  // The rate the capture ticks at: a step down may lower it.
  std::shared_ptr<std::atomic<std::uint32_t>> capture_rate = std::make_shared<std::atomic<std::uint32_t>>(fps);
  std::shared_ptr<std::atomic<std::int64_t>> capture_phase = std::make_shared<std::atomic<std::int64_t>>(-1);
  Worker capture;
  ReadyFrame size;
  Writing w;
  Flag audio_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SoundHold> hold = std::make_shared<SoundHold>();  // until the origin
  std::shared_ptr<AudioTrackStats> game_stats = std::make_shared<AudioTrackStats>();
  std::shared_ptr<AudioTrackStats> mic_stats = std::make_shared<AudioTrackStats>();
  std::vector<ConnectedPipe> connected;
  std::vector<Worker> tracks;
  // Capture, encoder, writer and sound end once: at the stop, or earlier when the disk is full.
  bool writing = false;

  void close_pipes() {
    audio_pipe::close(in.game_pipe);
    if (in.mic_pipe) audio_pipe::close(*in.mic_pipe);
  }
  void fail_start(const std::string& text) {
    close_pipes();
    ReplayShared& sh = *in.shared;
    sh.set_error(text);
    if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::error);
    remove_tree(in.buffer_dir);
  }
  void stop_workers() {
    capture_stop->store(true);
    audio_stop->store(true);
    w.stop->store(true);
  }
  void join_tracks_and_capture() {
    for (auto& t : tracks) t.join();
    capture.join();
  }
  void end_writing() {
    if (!writing) return;
    writing = false;
    stop_workers();
    media::encode::children::kill_process_tree(w.pid);
    ignore_failure(
        w.encoder.process().wait_for(5s), "replay",
        "its tree was just killed; the encoder's tail is logged next and a leftover is reaped with the process");
    if (!w.done.wait_for(5s)) log("warn", "回放写线程退出超时（收尾继续，不再等待）");
    close_pipes();
    for (const auto& c : connected) audio_pipe::close(c.pipe);
    join_tracks_and_capture();
    log_encoder_tail(w.encoder);
  }
};

// The capture and its size; false (the start failed and said why) when it did not open.
bool open_capture(Running& r) {
  const SessionInputs& in = r.in;
  const std::uint32_t tw = std::max<std::uint32_t>(in.settings.width, 2),
                      th = std::max<std::uint32_t>(in.settings.height, 2);
  r.queue = std::make_shared<ReplayFrameQueue>(frame_queue_limit(r.fps, tw, th), 0);
  auto [ready_tx, ready_rx] = async::make_channel<CaptureReady>();
  r.capture =
      spawn_worker("varo-replay-capture",
                   [args = CaptureArgs{ready_tx, in.target, r.capture_stop, r.capture_error, r.queue, tw, th, r.fps,
                                       r.capture_rate, r.capture_phase}]() mutable { capture_loop(std::move(args)); });
  ready_tx.reset();
  if (!r.capture.thread) {
    r.fail_start("启动采集线程失败：系统拒绝创建线程");
    return false;
  }
  const auto ready = ready_rx.wait_for(ready_wait());
  if (!ready || std::holds_alternative<std::string>(*ready)) {
    r.capture_stop->store(true);
    r.capture.join();
    r.fail_start(ready ? std::get<std::string>(*ready) : "打开采集超时");
    return false;
  }
  r.size = std::get<ReadyFrame>(*ready);
  log("info",
      fmt::format("采集就绪：{}×{}@{}，缓冲目录 {}", r.size.width, r.size.height, r.fps, in.buffer_dir.string()));
  return true;
}

// The segment writer and the frame writer, then the sound, then sound and pictures from one
// instant; false (the start failed and said why) when one of them did not start.
bool start_buffer(Running& r, const media::encode::pace::Settings& first_settings) {
  SessionInputs& in = r.in;
  auto started = start_writing(in, r.size, r.n, WriterSetup{first_settings, 0, 0, in.audio_inputs}, r.queue);
  if (!started) {
    r.capture_stop->store(true);
    r.capture.join();
    r.fail_start(started.error());
    return false;
  }
  r.w = std::move(*started);
  r.tracks = start_sound(in, *r.capture_error, r.audio_stop, r.hold, r.game_stats, r.mic_stats, r.connected);
  // A capture that failed meanwhile ends the start.
  if (auto e = r.capture_error->get()) {
    r.stop_workers();
    media::encode::children::kill_process_tree(r.w.pid);
    r.join_tracks_and_capture();
    r.fail_start(*e);
    return false;
  }
  r.writing = true;
  send_origin(r.w, *r.queue, *r.capture_phase, r.connected, *r.hold, r.fps);
  return true;
}

// The running buffer's loop: commands, the half-second look, a full disk and the step downs,
// until a stop, a failure or nobody left to send a command.
void serve(Running& r, exports::SnapshotContext& snap, LoopTicks& ticks) {
  SessionInputs& in = r.in;
  ReplayShared& sh = *in.shared;
  TestStep test_step;
  // The sound's notes stop with the writing: blocks its ending turned away are no gaps in the sound.
  media::encode::pace::GameFollow follow;
  for (;;) {
    if (r.writing) update_audio_warnings(sh.audio_notes, *r.game_stats, *r.mic_stats);
    if (!serve_command(in, snap)) return;
    follow.look("replay");
    if (!r.writing) continue;
    // A full disk: ffmpeg would go on, each new segment truncating one of the ring's oldest. The
    // writing ends now and the seconds on disk stay savable until the buffer is stopped.
    if (media::encode::mf_encoder::reports_disk_full(r.w.encoder.stderr_tail())) {
      r.end_writing();
      hold_full_disk_buffer(in, snap, ticks);
      continue;
    }
    if (auto e = r.capture_error->get(); e || (e = r.w.error->get())) {
      sh.set_error(*e);
      return;
    }
    if (Clock::now() - ticks.last_tick >= 500ms) tick_status(in, *r.queue, ticks);
    test_step.look(ticks, *r.w.counters);
    if (!ticks.wanted) continue;
    const media::encode::pace::Next next = *ticks.wanted;
    ticks.wanted.reset();
    Handover h{in,          r.size,           r.n,          r.queue, *r.capture_rate, *r.capture_phase, r.hold,
               r.connected, *r.capture_error, snap.carried, ticks};
    auto fresh = step_down(h, r.w, next);
    if (!fresh) {
      // The old writer has ended: without a new one the buffer records nothing more.
      r.end_writing();
      sh.set_error(fresh.error());
      log("warn", fresh.error());
      return;
    }
    r.w = std::move(*fresh);
    snap.fps = next.settings.fps;
  }
}

}  // namespace

void run(SessionInputs in) {
  // Before any worker starts: the capture, writer and sound threads and the segment writer inherit it.
  media::encode::pace::raise_encoding_priority("replay");
  ReplayShared& sh = *in.shared;
  Running r{in};
  if (!open_capture(r)) return;
  const media::encode::pace::Settings first_settings{candidate_preset(in.encoder), r.fps};
  if (!start_buffer(r, first_settings)) return;
  if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::ready);
  const SaveHotkey hotkey = start_save_hotkey(in);

  exports::SnapshotContext snap{in.buffer_dir,     r.n,
                                Clock::now(),      in.settings.saveDir,
                                in.settings.codec, r.fps,
                                in.settings.width, in.settings.height,
                                in.mic_off,        in.file_template,
                                in.ffmpeg,         in.shared,
                                in.generation};
  snap.carried.wrap = r.n + 3ull;
  snap.first_fps = r.fps;
  LoopTicks ticks = loop_ticks(r.w.counters, r.n, first_settings, snap.carried);
  snap.loop_start = ticks.loop_start;
  serve(r, snap, ticks);

  // The stop sequence.
  if (r.writing) update_audio_warnings(sh.audio_notes, *r.game_stats, *r.mic_stats);
  if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::off);
  hotkey.end();
  r.end_writing();
  remove_tree(in.buffer_dir);
  log("info", "回放会话已停止");
}

}  // namespace varo::replay::session
