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
#include "core/io.hpp"
#include "core/lifecycle.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/audio_tracks.hpp"
#include "media/capture/frame_source.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/pace.hpp"
#include "platform/hotkey_text.hpp"
#include "platform/process_control.hpp"
#include "replay/export.hpp"
#include "replay/segment_writer.hpp"
#include "replay/segments.hpp"
#include "media/capture/children.hpp"
#include "media/capture/pipes.hpp"

namespace varo::replay::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sc = share::self_capture;
namespace hk = platform::hotkey;
namespace pc = platform::process_control;

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "replay", text); }

std::atomic<std::uint64_t> g_seq{1};
std::mutex g_timings_mu;
#ifdef VARO_TEST_BUILD
testing::Timings g_timings;
#endif

std::chrono::nanoseconds ready_wait() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_timings_mu);
  return g_timings.ready_wait;
#else
  return 15s;
#endif
}
std::chrono::nanoseconds first_frame_limit() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_timings_mu);
  return g_timings.first_frame_limit;
#else
  return 20s;
#endif
}

constexpr int kHotkeyId = 11;
constexpr std::uint64_t kQueueBytes = 256ull << 20;

void store(TextSlot& slot, std::string text) {
  // A broken slot still takes the text: the session must learn why the thread ended.
  std::lock_guard lk(slot.mutex);
  slot.value = std::move(text);
}

std::string remove_marker(std::string text) {
  static constexpr std::string_view kMarker = "[capture-slots-exhausted]";
  for (auto p = text.find(kMarker); p != std::string::npos; p = text.find(kMarker)) text.erase(p, kMarker.size());
  return text;
}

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
  auto refuse = [&](const std::string& why) { return fail(fmt::format("创建回放缓冲目录失败：{}：{}", root.string(), why)); };
  std::error_code ec;
  fs::create_directories(*temp, ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return refuse(text::errno_text(errno));
  struct stat st{};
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
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_tree(it->path());
  }
}

// ---- Capture ------------------------------------------------------------------------------------

void capture_loop(CaptureArgs args) {
  auto opened = recorder::capture::open_backend(args.source, args.fps, args.width, args.height);
  if (!opened) {
    args.ready.send(CaptureReady(fmt::format("打开采集失败：{}", opened.error())));
    return;
  }
  std::unique_ptr<recorder::capture::Backend> backend = std::move(*opened);
  args.ready.send(CaptureReady(ReadyFrame{backend->width(), backend->height()}));
  args.ready.reset();

  auto period_now = [&] {
    const std::uint32_t fps = args.rate ? args.rate->load() : args.fps;
    return std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
  };
  const auto start = Clock::now();
  auto deadline = start;
  auto window_start = start;
  int failures = 0;
  Frame current = std::make_shared<const std::vector<std::uint8_t>>();
  bool have_picture = false, fresh = false, changing = true;
  std::int64_t aligned_to = -1;
  const auto no_picture_limit = first_frame_limit();
  while (!args.stop->load()) {
    const auto period = period_now();
    auto step = backend->poll(true);
    if (step && *step == recorder::capture::Step::AccessLost) {
      const auto now = Clock::now();
      if (now - window_start >= 60s) {
        window_start = now;
        failures = 1;
      } else if (++failures > 10) {
        store(*args.error, "采集会话反复失效（60 秒内超过 10 次），回放已停止");
        break;
      }
      std::this_thread::sleep_for(1s);
      if (auto r = backend->rebuild(); !r) {
        store(*args.error, fmt::format("采集会话重建失败：{}", remove_marker(r.error())));
        break;
      }
    } else if (!step) {
      store(*args.error, fmt::format("采集出错：{}", step.error()));
      break;
    } else if (*step == recorder::capture::Step::NewFrame) {
      auto bytes = backend->frame();
      // A grab of a display is new whether or not anything was drawn since the one before: the
      // same picture again is no new picture.
      if (!have_picture || !std::equal(bytes.begin(), bytes.end(), current->begin(), current->end())) {
        current = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        have_picture = true;
        fresh = true;
      }
    }
    // A source drawing at about the buffer's own rate lands on either side of a tick: looked at once
    // per tick, one period sees nothing new and the next two pictures, one of them lost and the
    // same picture written twice. Nothing new yet from a source that has been drawing: look again a
    // few times before the period ends (a still screen is not looked at more often than the rate).
    if (!fresh && have_picture && changing && Clock::now() + period / 4 < deadline + period) {
      std::this_thread::sleep_for(period / 4);
      continue;
    }
    deadline += period;
    if (const std::int64_t o = args.phase ? args.phase->load() : -1; o >= 0 && o != aligned_to) {
      // The writer takes each tick's picture at the ticks of its own origin, waiting a moment for
      // one that is late: pushed at those very instants, a picture a moment late is still in time.
      // On ticks of their own, the pushes could lie anywhere in the writer's period, and where they
      // lie at the end of its wait, the slightest delay cost a copy.
      aligned_to = o;
      const auto origin = Clock::time_point(Clock::duration(o));
      const auto now = Clock::now();
      deadline = now <= origin ? origin : origin + ((now - origin) / period + 1) * period;
    }
    const auto now = Clock::now();
    if (now < deadline) std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, period));
    else deadline = now;
    if (have_picture) {
      // Every tick the capture keeps up with gives the writer the screen's picture of that tick,
      // the same one again where nothing new was drawn; a tick it misses is one the writer fills
      // with a copy and counts.
      (void)args.queue->push(current);
      changing = fresh;
      fresh = false;
      continue;
    }
    if (backend->source_minimised()) {
      store(*args.error, "回放源窗口已最小化：窗口最小化时系统不再产生画面。请恢复该窗口，或改用「显示器」类整屏源");
      break;
    }
    if (Clock::now() - start >= no_picture_limit) {
      store(*args.error, "采集已打开但 20 秒内没有收到任何画面：请确认回放源窗口可见且未最小化");
      break;
    }
  }
}

// ---- Frame writer -------------------------------------------------------------------------------

void frame_writer(WriterArgs args) {
  io::UniqueFd input(args.stdin_fd);
  const std::uint64_t fps = std::max<std::uint32_t>(args.fps, 1);
  auto origin = Clock::now();
  std::uint64_t written = 0, repeated = 0, given_up = 0;
  Frame current;
  bool origin_taken = false;
  WriterCounters& counters = *args.counters;
  auto publish_origin = [&] {
    counters.written.store(0);
    counters.repeated.store(0);
    counters.dropped_before.store(args.queue->dropped());
    counters.origin_ns.store(origin.time_since_epoch().count());
  };
  while (!args.stop->load()) {
    if (!origin_taken) {
      std::optional<Clock::time_point> t;
      const auto got = args.origin.try_recv(t);
      if (got == async::TryRecv::Value) {
        origin = *t;
        written = 0;
        origin_taken = true;
        publish_origin();
      } else if (got == async::TryRecv::Closed) {
        origin_taken = true;
      }
    }
    const auto now = Clock::now();
    const auto elapsed = now > origin ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count() : 0;
    const std::uint64_t due = static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * fps / 1'000'000'000);
    const std::uint64_t floor = due > 30 * fps ? due - 30 * fps : 0;
    if (written < floor) {
      const std::uint64_t n = floor - written;
      given_up += n;
      log("warn", fmt::format("视频时间轴欠账超过 {} 秒，放弃补帧 {} 帧（累计 {} 帧）", 30, n, given_up));
      written = floor;
      counters.written.store(written);
    }
    if (written >= due) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (counters.begun.load() >= counters.stop_at.load()) break;
    if (const auto stall = counters.stall_ms.exchange(0); stall > 0) {
      log("info", fmt::format("测试：写帧线程停顿 {} 毫秒", stall));
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
      continue;
    }
    std::optional<Frame> next = args.queue->take();
    // A picture a moment late is still this slot's picture: wait up to half a period for it
    // (while the writer is not behind) before writing a copy of the last one.
    if (!next && current && written + 1 >= due) {
      const auto limit = origin + std::chrono::nanoseconds((written * 1'000'000'000 + 500'000'000) / fps);
      while (!next && Clock::now() < limit && !args.stop->load()) {
        std::this_thread::sleep_for(1ms);
        next = args.queue->take();
      }
    }
    if (next) {
      current = std::move(*next);
    } else if (current) {
      ++repeated;
      counters.repeated.fetch_add(1);
    } else {
      origin = Clock::now();
      written = 0;
      publish_origin();
      std::this_thread::sleep_for(2ms);
      continue;
    }
    counters.begun.fetch_add(1);
    if (auto r = share::write_all_to_pipe(input.get(), *current); !r) {
      store(*args.error, fmt::format("写入编码进程失败：{}", r.error()));
      break;
    }
    ++written;
    counters.written.store(written);
  }
  if (repeated != 0 || given_up != 0)
    log("info", fmt::format("视频时间轴补偿：补重复帧 {}、放弃 {}；实际写出 {} 帧", repeated, given_up, written));
  args.done.send(std::monostate{});
}

// ---- Audio tracks -------------------------------------------------------------------------------

void log_audio_stats(const AudioTrackStats& s, Clock::time_point& last, const char* label) {
  if (Clock::now() - last < 30s) return;
  last = Clock::now();
  const std::uint64_t total = std::max<std::uint64_t>(s.blocks_written.load(), 1);
  const double share = static_cast<double>(s.silent_blocks.load()) / static_cast<double>(total) * 100.0;
  std::string line = fmt::format("[{}] 积压峰值 {} 块（滞后 {:.0f}ms）· 追赶丢弃 {} 块 · 补静音 {}/{}（{:.1f}%）", label,
                                 s.peak_backlog.load(), static_cast<double>(s.peak_backlog.load()) * 20.0,
                                 s.catchup_dropped.load(), s.silent_blocks.load(), total, share);
  if (share >= 20) line = fmt::format("{}；未投递不等于断流；若应有声音，请结合侧车退出日志与播放设备排查", line);
  log("info", line);
}

void log_audio_summary(const AudioTrackStats& s, const char* label) {
  const std::uint64_t total = std::max<std::uint64_t>(s.blocks_written.load(), 1);
  const double share = static_cast<double>(s.silent_blocks.load()) / static_cast<double>(total) * 100.0;
  log("info", fmt::format("[{}] 会话音频汇总：积压峰值 {} 块（{:.0f}ms）· 追赶丢弃 {} 块 · 补静音 {}/{}（{:.1f}%）", label,
                          s.peak_backlog.load(), static_cast<double>(s.peak_backlog.load()) * 20.0,
                          s.catchup_dropped.load(), s.silent_blocks.load(), total, share));
}

void audio_track_loop(const char* label, TrackArgs args) {
  namespace at = recorder::audio_tracks;
  const bool game = std::string_view(label) == "游戏声音";
  AudioTrackStats& stats = *args.stats;
  at::PacedAudioQueue queue;
  std::uint64_t handed = 0, failures = 0, first_block = 0;
  std::string first_reason;
  auto last_log = Clock::now();
  while (!args.stop->load()) {
    if (args.run) {
      bool waiting = false;
      for (;;) {
        auto r = share::capture::try_recv_record(args.run->records());
        if (r.status != share::capture::RecvStatus::Record) break;
        waiting = true;
        if (r.record.kind == 1 && !r.record.payload.empty()) {
          stats.delivered_blocks.fetch_add(1);
          at::queue_block(queue, std::move(r.record.payload));
        }
      }
      if (!waiting && args.run->try_wait()) {
        auto why = args.run->stderr_tail() ? share::capture::describe_helper_failure(*args.run->stderr_tail())
                                           : std::nullopt;
        const std::string text = why.value_or("采集进程已退出，未提供详细原因");
        log("warn", game ? fmt::format("系统声音采集已停止，后续将补静音：{}", text)
                         : fmt::format("麦克风采集已停止，后续将补静音：{}", text));
        share::capture::stop_helper(*args.run);
        args.run.reset();
      }
    }
    while (auto block = at::next_block(queue)) {
      // The pipe is taken before the hold is looked at: the slot moves to the next writer's pipe
      // only while the tracks are held, so a block let through goes to the pipe of its own writer.
      const audio_pipe::AudioPipe pipe = args.pipe->get();
      if (args.hold && !args.hold->lets_through(*queue.next_due - at::kBlockPeriod)) continue;
      stats.peak_backlog.store(std::max<std::uint64_t>(stats.peak_backlog.load(), queue.blocks.size()));
      stats.catchup_dropped.store(queue.pace_dropped);
      stats.blocks_written.fetch_add(1);
      if (queue.starved) {
        stats.silent_blocks.fetch_add(1);
        if (stats.silent_run.fetch_add(1) + 1 == 250)
          log("info", fmt::format("{}音频轨连续 {:.0f} 秒没有收到投递（应用正在补静音）。安静时系统环回不投递是正常现象；麦克风请结合设备与采集进程状态排查。若此时实际有声音，再检查默认播放设备、独占占用及虚拟声卡（如 MIXLINE）",
                                  label, 5.0));
      } else {
        stats.silent_run.store(0);
      }
      if (handed != UINT64_MAX) ++handed;
      const auto status = audio_pipe::write(pipe, *block);
      if (status.ok()) continue;
      stats.write_failures.fetch_add(1);
      const std::string reason = audio_pipe::to_string(status);
      if (++failures == 1) {
        first_block = handed;
        first_reason = reason;
      }
      if (failures == 1 || failures % 500 == 0)
        log("warn", fmt::format("{}音频写入失败：累计 {} 块（{}），本块=#{} 原因={}", label, failures,
                                fmt::format("首块=#{} 原因={}", first_block, first_reason), handed, reason));
    }
    log_audio_stats(stats, last_log, label);
    const auto now = Clock::now();
    auto nap = queue.next_due && *queue.next_due > now ? *queue.next_due - now : Clock::duration(1ms);
    std::this_thread::sleep_for(std::clamp<Clock::duration>(nap, 1ms, 5ms));
  }
  log_audio_summary(stats, label);
  if (args.run) share::capture::stop_helper(*args.run);
}

// ---- Save hotkey --------------------------------------------------------------------------------

void hotkey_loop(HotkeyArgs args) {
  auto listener = hk::Listener::open(args.wake);
  std::uint32_t code = listener ? (*listener)->register_hotkey(kHotkeyId, args.combo) : hk::kErrorNoDisplay;
  if (code != 0) {
    args.result.send(code == hk::kErrorNoKey     ? std::string("热键注册失败（当前键盘布局没有这个键，请换一个组合键）")
                     : code == hk::kErrorNoDisplay ? std::string("热键注册失败（没有可用的图形桌面）")
                                                   : fmt::format("热键注册失败（可能被其他软件占用，错误码 {}）", code));
    return;
  }
  args.result.send(std::nullopt);
  args.result.reset();
  while (!args.stop->load()) {
    const auto m = (*listener)->next();
    if (m.kind == hk::Listener::Message::Kind::Closed) break;
    if (m.kind != hk::Listener::Message::Kind::Hotkey) continue;
    if (app_exiting()) break;
    args.presses.send(std::monostate{});
  }
  (*listener)->unregister(kHotkeyId);
}

void hotkey_pump(async::Receiver<std::monostate> presses, async::Sender<ReplayCommand> commands) {
  for (;;) {
    auto press = presses.wait_for(std::chrono::hours(24));
    if (!press) {
      if (presses.senders_gone()) return;
      continue;
    }
    if (app_exiting()) return;
    (void)commands.send(ReplayCommand::save());
  }
}

// ---- Session start ------------------------------------------------------------------------------

Result<ReplaySessionHandle> start(const ReplaySettings& raw, const fs::path& ffmpeg,
                                  const recorder::EncoderCandidate& encoder, std::shared_ptr<ReplayShared> shared,
                                  const std::string& file_template) {
  if (!raw.source) return fail("未选择回放源（窗口或显示器）");
  sc::OwnCaptureSource target;
  if (auto* p = std::get_if<recorder::ProcessSource>(&*raw.source))
    return fail(fmt::format("进程源「{}」未被解析为采集目标（内部错误）", p->executable));
  if (auto* w = std::get_if<recorder::WindowSource>(&*raw.source))
    target.value = sc::OwnWindowSource{w->title, static_cast<std::uint32_t>(w->hwnd)};
  else
    target.value = sc::OwnDisplaySource{std::get<recorder::DisplaySource>(*raw.source).index};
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
  (void)shared->output_dir.set(
      save_dir.empty() ? text::lossy_utf8(recorder::settings::default_save_dir().string()) : save_dir);
  shared->set_buffered_seconds(0);
  shared->buffer_bytes.store(0);

  auto in = std::make_shared<SessionInputs>(SessionInputs{std::move(rx), tx, settings, ffmpeg, dir, inputs,
                                                          file_template, target, encoder, *game, mic, mic_off, shared,
                                                          generation, n});
  auto t = threads::spawn("varo-replay-session", [in] { run(std::move(*in)); }, 2u << 20);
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

// A worker thread the session joins at its end.
struct Worker {
  std::optional<threads::Thread> thread;
  void join() {
    if (thread && thread->joinable()) thread->join();
    thread.reset();
  }
};

Worker spawn_worker(std::string name, std::function<void()> body) {
  Worker w;
  w.thread = threads::spawn(std::move(name), std::move(body));
  return w;
}

// What a segment writer runs with: the rate and preset (a step down changes them) and, for one
// that takes over from another, where it takes up the ring and its time line.
struct WriterSetup {
  media::pace::Settings pace;
  std::uint64_t start_number = 0;
  double ts_offset = 0;
  std::vector<std::string> audio_inputs;  // its own pipes: game, then microphone
  std::string list_name = "list.csv";
};

// The x264 preset among the candidate's own arguments; empty for an encoder without one.
std::string candidate_preset(const recorder::EncoderCandidate& encoder) {
  const auto& extra = encoder.extra_args();
  for (std::size_t i = 0; i + 1 < extra.size(); ++i)
    if (extra[i] == "-preset") return std::string(extra[i + 1]);
  return {};
}

// Steps 4-6 of a start: the ffmpeg process that cuts the pictures and sound into the ring's
// segments.
Result<recorder::ffmpeg_file::EncoderProcess> start_segment_writer(const SessionInputs& in, const ReadyFrame& size,
                                                                   std::uint32_t n, const WriterSetup& setup) {
  SegmentWriterInput swi{size.width, size.height, setup.pace.fps, in.settings.bitrateMbps,
                         in.settings.rateControl == recorder::RateControl::Cbr, in.encoder, setup.audio_inputs,
                         in.buffer_dir, n + 3ull, n + 3ull};
  if (setup.pace.preset != candidate_preset(in.encoder)) swi.preset = setup.pace.preset;
  swi.start_number = setup.start_number;
  swi.ts_offset = setup.ts_offset;
  swi.list_name = setup.list_name;
  auto spawned = recorder::ffmpeg_file::spawn_encoder(in.ffmpeg, segment_writer_args(swi), true, "varo-replay-ffmpeg-err");
  if (spawned) return std::move(*spawned);
  std::string why = spawned.error();
  if (auto c = why.find("："); c != std::string::npos && why.starts_with("启动")) why = why.substr(c + 3);
  return fail(fmt::format("启动编码进程失败：{}", why));
}

// What the ended segment writer last said, into the log.
void log_encoder_tail(recorder::ffmpeg_file::EncoderProcess& encoder) {
  encoder.settle_stderr(500ms);
  if (auto tail = encoder.stderr_tail()) {
    std::lock_guard lk(tail->mutex);
    if (!tail->poisoned)
      for (const auto& line : tail->lines) log("warn", fmt::format("[ffmpeg] {}", line));
  }
}

// Waits a moment for one command and carries it out: a save exports the ring; false for a stop, or
// when nobody can send one any more.
bool serve_command(SessionInputs& in, const exports::SnapshotContext& snap) {
  auto cmd = in.commands.wait_for(300ms);
  if (!cmd) return !in.commands.senders_gone();
  if (cmd->kind != ReplayCommand::Kind::save) {
    (void)cmd->ack.send(std::monostate{});  // a stopper that stopped waiting needs no answer
    return false;
  }
  auto result = exports::snapshot_export(snap);
  if (cmd->reply) (void)cmd->reply.send(std::move(result));  // likewise for a saver
  return true;
}

// Steps 8-10 of a start: the helper's game sound and microphone, their pipes to the encoder (game
// first: ffmpeg opens its inputs in order) and a track thread for each connected pipe. A source or
// pipe that fails leaves its track out with a warning.
// Step 9 for one pipe (also for a segment writer that takes over): connected within 10 s and
// primed with 60 ms of silence, or closed with a warning.
bool connect_pipe(const audio_pipe::AudioPipe& pipe, const char* label, const TextSlot& capture_error) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    if (audio_pipe::try_connect(pipe)) {
      const std::vector<std::uint8_t> silence(audio_pipe::kBlockBytes, 0);
      for (int i = 0; i < 3; ++i)
        if (!audio_pipe::write(pipe, silence).ok()) break;
      return true;
    }
    if (capture_error.get() || Clock::now() >= deadline) {
      log("warn", fmt::format("{}音频管道连接超时，该轨将缺失", label));
      audio_pipe::close(pipe);
      return false;
    }
  }
}

struct ConnectedPipe {
  audio_pipe::AudioPipe pipe;  // the current writer's
  const char* label;
  audio_pipe::Track track;
  std::shared_ptr<PipeSlot> slot;  // where its track writes
};

std::vector<Worker> start_sound(SessionInputs& in, const TextSlot& capture_error, const Flag& audio_stop,
                                const std::shared_ptr<SoundHold>& hold, std::shared_ptr<AudioTrackStats> game_stats,
                                std::shared_ptr<AudioTrackStats> mic_stats, std::vector<ConnectedPipe>& connected) {
  // 8: the sound sources.
  std::optional<share::capture::HelperStream> game_run, mic_run;
  if (auto helper = share::capture::helper_exe_path()) {
    if (auto r = share::capture::start_process_audio(*helper, {false, 0, 0})) game_run.emplace(std::move(*r));
    else log("warn", fmt::format("系统声音采集不可用（该轨缺失）：{}", r.error()));
    if (in.mic_pipe) {
      if (auto r = share::capture::start_microphone(*helper, in.settings.microphoneDevice)) mic_run.emplace(std::move(*r));
      else log("warn", fmt::format("麦克风采集不可用（该轨缺失）：{}", r.error()));
    }
  }

  // 9: the pipes, game first (ffmpeg opens its inputs in order).
  const bool game_connected = connect_pipe(in.game_pipe, "游戏声音", capture_error);
  const bool mic_connected = in.mic_pipe && connect_pipe(*in.mic_pipe, "麦克风", capture_error);
  if (game_connected)
    connected.push_back({in.game_pipe, "游戏声音", audio_pipe::Track::Game, std::make_shared<PipeSlot>(in.game_pipe)});
  if (mic_connected)
    connected.push_back({*in.mic_pipe, "麦克风", audio_pipe::Track::Mic, std::make_shared<PipeSlot>(*in.mic_pipe)});

  // 10: the tracks.
  std::vector<Worker> tracks;
  auto start_track = [&](const char* name, const char* label, std::optional<share::capture::HelperStream>& run,
                         std::shared_ptr<PipeSlot> pipe, std::shared_ptr<AudioTrackStats> stats) {
    auto args = std::make_shared<TrackArgs>();
    args->run = std::move(run);
    run.reset();
    args->stop = audio_stop;
    args->stats = std::move(stats);
    args->pipe = std::move(pipe);
    args->hold = hold;
    Worker w = spawn_worker(name, [label, args] { audio_track_loop(label, std::move(*args)); });
    if (w.thread) tracks.push_back(std::move(w));
  };
  for (const auto& c : connected)
    if (c.track == audio_pipe::Track::Game) start_track("varo-replay-audio-game", c.label, game_run, c.slot, game_stats);
    else start_track("varo-replay-audio-mic", c.label, mic_run, c.slot, mic_stats);

  return tracks;
}

// The save hotkey while the buffer runs: its stop flag and waker, none when it could not be
// registered (the failure is shown as the buffer's error, and saving by the view still works).
struct SaveHotkey {
  Flag stop;
  std::shared_ptr<hk::Waker> wake;
  void end() const {
    if (!stop) return;
    stop->store(true);
    wake->wake();
  }
};

SaveHotkey start_save_hotkey(SessionInputs& in) {
  std::optional<std::string> reason;
  SaveHotkey held;
  const auto combo = hotkey::parse(in.settings.hotkeySave);
  if (!combo) {
    reason = fmt::format("热键「{}」无法解析（需修饰键+字母/数字/F1-F24）", in.settings.hotkeySave);
  } else if (auto waker = hk::Waker::create(); !waker) {
    reason = fmt::format("启动热键线程失败：{}", waker.error());
  } else {
    auto [res_tx, res_rx] = async::make_channel<HotkeyResult>();
    auto [press_tx, press_rx] = async::make_channel<std::monostate>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto args = std::make_shared<HotkeyArgs>(HotkeyArgs{res_tx, press_tx, *waker, stop, {combo->modifiers, combo->virtual_key}});
    res_tx.reset();
    press_tx.reset();
    auto t = threads::spawn("varo-replay-hotkey", [args] { hotkey_loop(std::move(*args)); });
    args.reset();
    if (!t) {
      reason = "启动热键线程失败：系统拒绝创建线程";
    } else {
      t->detach();
      auto result = res_rx.wait_for(5s);
      if (!result) {
        reason = "热键注册超时";
      } else if (*result) {
        reason = **result;
      } else {
        in.shared->set_hotkey(in.settings.hotkeySave, true);
        held.stop = stop;
        held.wake = *waker;
        auto pump_rx = std::make_shared<async::Receiver<std::monostate>>(std::move(press_rx));
        if (auto p = threads::spawn("varo-replay-hotkey-pump",
                                    [pump_rx, tx = in.pump_sender] { hotkey_pump(std::move(*pump_rx), tx); }))
          p->detach();
      }
      if (reason) {
        // The thread ends by itself after a failed registration; a late success is stopped here.
        stop->store(true);
        (*waker)->wake();
      }
    }
  }
  in.pump_sender.reset();
  if (reason) {
    in.shared->set_hotkey(in.settings.hotkeySave, false);
    in.shared->set_error(fmt::format("{}（可在界面点「保存回放」代替）", *reason));
    log("warn", fmt::format("回放热键注册失败：{}", *reason));
  }
  return held;
}

// The writers' counts as one time line for the pace watch: a step down replaces the writer, and
// the ring then holds pictures of both.
struct PaceBook {
  std::int64_t origin = -1;  // the current writer's origin as it published it
  std::int64_t first = -1;   // the first writer's: the watch's seconds run from it
  std::uint32_t fps = 1;     // the current writer's rate
  double due = 0;            // pictures due under the writers before the current one
  std::uint64_t written = 0, repeated = 0, dropped_from = 0;
  bool handing_over = false;  // a new writer has not published its origin yet
};

// The running buffer's half-second look: segments on disk, buffered length and size, dropped
// pictures, and the warnings a stalled start or a slow encoder earn.
struct LoopTicks {
  Clock::time_point loop_start, last_tick, last_no_segment;
  bool first_seen = false;
  std::uint64_t last_logged_dropped = 0;
  ReplaySegmentList last_list;  // the longest list read lately, for a list a full disk emptied
  const CarriedSegments* carried = nullptr;  // the earlier writers' segments (the save's context holds them)
  std::shared_ptr<WriterCounters> writer;
  // What a save takes: the ring's seconds, judged beside the last ten.
  std::uint32_t ring_seconds = 15;
  std::optional<media::pace::Watch> pace;
  PaceBook book;
  media::pace::Settings settings;   // the current writer's preset and rate
  std::vector<std::string> steps;   // what the step downs did, for the status
  std::optional<media::pace::Next> wanted;  // the step down the last look asks for
  std::optional<std::string> behind_note;  // the status text this session put up, while it stands
};

// The loop's clocks from this moment on, watching the writer's counters against the frame rate.
LoopTicks loop_ticks(std::shared_ptr<WriterCounters> writer, std::uint32_t ring_seconds, media::pace::Settings settings,
                     const CarriedSegments& carried) {
  const auto now = Clock::now();
  LoopTicks ticks{now, now, now};
  ticks.writer = std::move(writer);
  ticks.ring_seconds = ring_seconds;
  ticks.settings = std::move(settings);
  ticks.carried = &carried;
  return ticks;
}

// The writer against its promise (real time, at most 1 % repeated or dropped pictures): a window
// that falls short puts the figures into the status, where the user sees them, not only the log,
// and so does a ring that still holds such a stretch (a save would); once neither does the note
// comes down again. A last window that falls short asks for the next step down, when one is left.
void look_at_pace(SessionInputs& in, const ReplayFrameQueue& queue, LoopTicks& t) {
  t.wanted.reset();
  if (!t.writer) return;
  const std::int64_t origin = t.writer->origin_ns.load();
  if (origin < 0) return;
  PaceBook& b = t.book;
  if (origin != b.origin) {
    if (!b.handing_over) {
      // The counters start at the first writer's origin: the watch does too, so the start-up's
      // pictures are judged.
      b = PaceBook{origin, origin, t.settings.fps, 0, 0, 0, t.writer->dropped_before.load()};
      t.pace.emplace(t.settings.fps, 10.0, static_cast<double>(t.ring_seconds));
      (void)t.pace->look({0, 0, 0, 0, 0});
    }
    b.origin = origin;
    b.handing_over = false;
  }
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const auto secs = [](std::int64_t ns) { return std::chrono::duration<double>(Clock::duration(ns)).count(); };
  const std::uint64_t dropped = queue.dropped();
  media::pace::Counters c{secs(now - b.first), b.written + t.writer->written.load(), b.repeated + t.writer->repeated.load(),
                          dropped > b.dropped_from ? dropped - b.dropped_from : 0,
                          b.due + std::max(0.0, secs(now - origin)) * b.fps};
  const auto behind = t.pace->look(c);
  ReplayShared& sh = *in.shared;
  const auto current = sh.error.get();
  if (behind) {
    auto [wanted, text] = media::pace::decide(*behind, t.settings, t.steps, true);
    t.wanted = std::move(wanted);
    // Another session note (a hotkey that could not be registered, a full disk) stays in front.
    if (current && current != t.behind_note) return;
    if (!t.behind_note) log("warn", text);
    sh.set_error(text);
    t.behind_note = text;
  } else if (t.behind_note) {
    // A save that succeeded cleared it already, or another note took its place.
    if (current == t.behind_note) sh.clear_error();
    t.behind_note.reset();
    log("info", "编码已跟上实时，状态提示已撤下");
  }
}

// The segments still on disk of the better of the list now and the one read last.
ReplaySegmentList held_segments(const fs::path& dir, const CarriedSegments& carried, const ReplaySegmentList& last) {
  ReplaySegmentList now = read_segment_list(dir, carried);
  if (now.segments.size() >= last.segments.size()) return now;
  ReplaySegmentList kept;
  for (const auto& seg : last.segments) {
    std::error_code ec;
    const auto bytes = fs::file_size(dir / seg.name, ec);
    if (ec || bytes == 0 || fs::is_symlink(dir / seg.name, ec)) continue;
    kept.total_bytes += bytes;
    kept.segments.push_back(seg);
  }
  if (!kept.segments.empty())
    kept.span_seconds = static_cast<float>(std::max(0.0, kept.segments.back().end - kept.segments.front().start));
  return kept;
}

// The frame writer ends by its stop flag; the session waits for its done message, bounded.
bool start_frame_writer(WriterArgs args) {
  auto held = std::make_shared<WriterArgs>(std::move(args));
  auto t = threads::spawn("varo-replay-writer", [held] { frame_writer(std::move(*held)); });
  if (!t) return false;
  t->detach();
  return true;
}

// The writing has ended on a full disk: saves from now on take the segments still there.
void hold_full_disk_buffer(const SessionInputs& in, exports::SnapshotContext& snap, const LoopTicks& ticks) {
  ReplayShared& sh = *in.shared;
  auto held = std::make_shared<const ReplaySegmentList>(held_segments(in.buffer_dir, snap.carried, ticks.last_list));
  sh.set_buffered_seconds(std::max(held->span_seconds, 0.0f));
  sh.buffer_bytes.store(held->total_bytes);
  snap.held = std::move(held);
  const std::string text = fmt::format("{}：回放缓冲已停止录入，已缓冲的 {:.0f} 秒仍可保存；清理磁盘后请重新开启回放",
                                       text::errno_text(ENOSPC), sh.buffered_seconds());
  log("warn", text);
  sh.set_error(text);
}

void tick_status(SessionInputs& in, const ReplayFrameQueue& queue, LoopTicks& t) {
  const std::uint32_t fps = in.settings.fps;
  auto secs_since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    t.last_tick = Clock::now();
    const auto list = read_segment_list(in.buffer_dir, *t.carried);
    if (!t.first_seen) {
      if (list.segments.empty() && Clock::now() - t.last_no_segment >= 10s) {
        log("warn", fmt::format("已启动 {} 秒但尚无任何分片（采集未出帧或 ffmpeg 卡在首帧）",
                                static_cast<std::uint64_t>(secs_since(t.loop_start))));
        t.last_no_segment = Clock::now();
      } else if (!list.segments.empty()) {
        log("info", fmt::format("首片已落盘（耗时 {:.1f} 秒）：{} 片 / {:.1f} 秒 / {} 字节", secs_since(t.loop_start),
                                list.segments.size(), list.span_seconds, list.total_bytes));
        t.first_seen = true;
      }
    }
    look_at_pace(in, queue, t);
    in.shared->set_buffered_seconds(std::max(list.span_seconds, 0.0f));
    in.shared->buffer_bytes.store(list.total_bytes);
    if (list.segments.size() >= t.last_list.segments.size()) t.last_list = list;
    const std::uint64_t dropped = queue.dropped(), captured = queue.pushed();
    if (dropped != 0 && captured != 0) {
      const double ratio = std::min(static_cast<double>(dropped) / static_cast<double>(captured) * 100.0, 100.0);
      in.shared->dropped_frames.store(dropped);
      in.shared->set_dropped_ratio(static_cast<float>(std::max(ratio, 0.0)));
      if (dropped > t.last_logged_dropped && secs_since(t.loop_start) >= 5) {
        if (ratio >= 5)
          log("warn", fmt::format("编码跟不上：采集到 {} 帧、其中 {} 帧被丢弃（{:.1f}%）；按 {}fps 本应 {:.0f} 帧。导出会音画不同步、画面变快，请降低分辨率或帧率，或改用固定码率",
                                  captured, dropped, ratio, fps, secs_since(t.loop_start) * fps));
        else
          log("info", fmt::format("[cap] ticks={} dropped={} 预计丢帧 {:.1f}%", captured, dropped, ratio));
        t.last_logged_dropped = dropped;
      }
    }
}

// One segment writer and the frame writer that feeds it; a step down replaces both.
struct Writing {
  recorder::ffmpeg_file::EncoderProcess encoder;
  std::uint32_t pid = 0;
  WriterSetup setup;
  io::UniqueFd input;  // ffmpeg's picture input, until the frame writer takes it
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TextSlot> error = std::make_shared<TextSlot>();
  async::Receiver<std::monostate> done;
  async::Sender<Clock::time_point> origin;
  std::shared_ptr<WriterCounters> counters = std::make_shared<WriterCounters>();
};

// Steps 4-6 of a start, and a step down's next writer: the ffmpeg process, which waits for its
// first picture before it opens the sound pipes.
Result<Writing> spawn_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup) {
  Writing w;
  auto spawned = start_segment_writer(in, size, n, setup);
  if (!spawned) return fail(spawned.error());
  w.encoder = std::move(*spawned);
  w.pid = w.encoder.pid();
  w.setup = std::move(setup);
  w.input = io::UniqueFd(w.encoder.process().release_stdin());
  if (w.input.get() < 0) {
    share::children::kill_process_tree(w.pid);
    return fail("无法获取编码进程输入流");
  }
  return w;
}

// Step 7: the frame writer that feeds it from the queue.
Status feed(Writing& w, const std::shared_ptr<ReplayFrameQueue>& queue) {
  auto [origin_tx, origin_rx] = async::make_channel<Clock::time_point>();
  auto [done_tx, done_rx] = async::make_channel<std::monostate>();
  const int fd = w.input.release();
  if (!start_frame_writer(WriterArgs{std::move(origin_rx), std::move(done_tx), w.stop, queue, w.error, fd,
                                     w.setup.pace.fps, w.counters})) {
    ::close(fd);
    share::children::kill_process_tree(w.pid);
    return fail("启动写线程失败：系统拒绝创建线程");
  }
  w.origin = std::move(origin_tx);
  w.done = std::move(done_rx);
  return {};
}

Result<Writing> start_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup,
                              const std::shared_ptr<ReplayFrameQueue>& queue) {
  Writing w = VARO_TRY(spawn_writing(in, size, n, std::move(setup)));
  VARO_TRY(feed(w, queue));
  return w;
}

// Step 12: sound and pictures from one instant. Pictures queued while ffmpeg was still opening its
// sound inputs predate the sound's time line: written from the origin on, they would put the
// picture behind the sound for good. They go now, not when the writer next looks: it may be held
// in a write until ffmpeg has started its encoder, and by then the queue holds the pictures of that
// wait, which are the origin's own (without them the wait was padded with copies).
//
// The pictures written before it, while ffmpeg still looked at its picture input and opened the
// sound pipes, open the picture's time line: the sound's opens with as much silence (beside the
// 60 ms primed at the connection), or the picture would run that far behind the sound for good.
// The tracks are held until then: what they took before the origin predates it.
void send_origin(Writing& w, ReplayFrameQueue& queue, std::atomic<std::int64_t>& capture_phase,
                 const std::vector<ConnectedPipe>& pipes, SoundHold& hold, std::uint32_t fps) {
  const std::uint64_t before = w.counters->begun.load();
  // The sound's time line opens with the 60 ms of silence each pipe was primed with. Where fewer
  // pictures came before (a step down's writer, whose ffmpeg was ready at once, has written one),
  // the origin lies that much earlier, so that the writer owes the pictures of the difference at
  // once: the sound would otherwise run behind its pictures by it for good.
  const double opened = static_cast<double>(before) / std::max<std::uint32_t>(fps, 1);
  const auto short_by = pipes.empty() ? Clock::duration(0)
                                      : std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::max(0.0, 0.06 - opened)));
  const auto origin = Clock::now() - short_by;
  capture_phase.store(origin.time_since_epoch().count());
  std::uint64_t predating = 0;
  while (queue.size() > 1 && queue.take()) ++predating;
  (void)w.origin.send(origin);
  w.origin.reset();
  const auto blocks = static_cast<int>(std::lround(std::max(0.0, opened - 0.06) / 0.02));
  const std::vector<std::uint8_t> silence(audio_pipe::kBlockBytes, 0);
  for (const auto& p : pipes)
    for (int i = 0; i < blocks; ++i)
      if (!audio_pipe::write(p.pipe, silence).ok()) break;
  hold.release_at(Clock::now());
  log("info", fmt::format("起点：此前已写出 {} 帧（声音补 {} 块静音对齐），起点前采集的 {} 帧已丢弃", before, blocks, predating));
}

// What a step down works with besides the writer it replaces.
struct Handover {
  const SessionInputs& in;
  const ReadyFrame& size;
  std::uint32_t n;
  const std::shared_ptr<ReplayFrameQueue>& queue;
  std::atomic<std::uint32_t>& capture_rate;
  std::atomic<std::int64_t>& capture_phase;
  const std::shared_ptr<SoundHold>& hold;
  std::vector<ConnectedPipe>& pipes;
  const TextSlot& capture_error;
  CarriedSegments& carried;
  LoopTicks& ticks;
};

// The longest a replaced encoder that keeps working is waited for. The session serves no command
// meanwhile: with its kill and last wait it stays within the 15 s a stop waits for its answer.
constexpr auto kOldEncoderBound = std::chrono::seconds(10);

// How long before its end the replaced writer is told where it ends: the next writer's ffmpeg
// starts up meanwhile, so that its start-up is no gap in the buffer.
constexpr double kHandoverLeadSeconds = 0.5;

// The next writer's own sound pipes, one for each track the current writer has: the current one's
// ffmpeg reads its own to their end while the next one's opens them.
Result<std::vector<audio_pipe::AudioPipe>> next_pipes(const Handover& h, std::size_t generation) {
  std::vector<audio_pipe::AudioPipe> made;
  for (const auto& p : h.pipes) {
    auto pipe = audio_pipe::create(fmt::format("{}-{}", audio_pipe::pipe_name(h.in.pipe_number, p.track), generation));
    if (!pipe) {
      for (const auto& m : made) audio_pipe::close(m);
      return fail(pipe.error());
    }
    made.push_back(*pipe);
  }
  return made;
}

// The writer cannot keep up: it makes way for one with the next setting down (a faster preset,
// then a lower rate). The next one's ffmpeg starts first, told where it takes up the ring and the
// time line: where the current writer ends once it has begun half a second more of pictures. The
// current one then ends there by itself; its ffmpeg reads its picture input and its own sound pipes
// to their end and closes its last segment, whole and listed, while the next one is already fed.
// The next one's pipes are connected and its origin set as at the start. Each writer lists its own
// segments; a save joins them. Before the current writer has listed a segment its time line's start
// is not known yet: then the next one starts where the current one's last listed segment ends, once
// it has closed.
Result<Writing> step_down(Handover& h, Writing& old, const media::pace::Next& next) {
  PaceBook& b = h.ticks.book;
  const std::size_t generation = h.ticks.steps.size() + 1;
  const std::uint64_t wrap = h.n + 3ull;
  const std::uint32_t old_fps = std::max<std::uint32_t>(old.setup.pace.fps, 1);
  const auto failed = [](const std::string& why) { return fail(fmt::format("编码跟不上，换用更快的设置时失败：{}", why)); };

  auto pipes = next_pipes(h, generation);
  if (!pipes) return failed(pipes.error());
  const auto close_next_pipes = [&] {
    for (const auto& p : *pipes) audio_pipe::close(p);
  };
  auto spawn_at = [&](RingPosition at) -> Result<Writing> {
    WriterSetup setup{next.settings, at.number, at.seconds, {}, fmt::format("list-{}.csv", generation)};
    for (const auto& p : *pipes) setup.audio_inputs.push_back(p.path().string());
    return spawn_writing(h.in, h.size, h.n, std::move(setup));
  };
  // The current writer's sound pipes close once its ffmpeg is to read no more: their end is its end.
  std::vector<audio_pipe::AudioPipe> old_pipes;
  for (const auto& p : h.pipes) old_pipes.push_back(p.pipe);
  bool old_closed = false;
  // Patient once the next writer is fed: until then the buffer itself waits on the old one.
  auto close_old = [&](bool patient) {
    for (const auto& p : old_pipes) audio_pipe::close(p);
    // An encoder far behind takes a while to work off what it holds (a stall's pictures and their
    // sound), longer on a busy machine: ended early, its last segments go unlisted and a save loses
    // them, the join's sound with them. It is waited for as long as it keeps working (its CPU time
    // grows from one look to the next), up to a bound; one that does nothing for 2 s is ended.
    const auto worked = [&] { return pc::process_cpu_time(old.pid).value_or(0); };
    const auto waited_from = Clock::now();
    bool exited = false;
    for (std::uint64_t before = worked();;) {
      if ((exited = old.encoder.process().wait_for(2s).has_value())) break;
      const std::uint64_t now = worked();
      if (!patient || now <= before || Clock::now() - waited_from >= kOldEncoderBound) break;
      before = now;
    }
    if (!exited) {
      log("warn", "分段编码收尾停滞或超时，已强制结束（最后一片可能不完整）");
      share::children::kill_process_tree(old.pid);
      (void)old.encoder.process().wait_for(2s);
    }
    log_encoder_tail(old.encoder);
    old_closed = true;
  };

  // While it writes, the newest segment it listed is a whole one.
  const std::optional<double> start =
      time_line_start(read_segment_list(h.in.buffer_dir, old.setup.list_name), old.setup.ts_offset);
  const std::uint64_t stop_at =
      old.counters->begun.load() + static_cast<std::uint64_t>(std::max(1.0, std::round(old_fps * kHandoverLeadSeconds)));
  const auto spawned_at = Clock::now();
  std::optional<Writing> fresh;
  if (start) {
    auto spawned = spawn_at(position_after({old.setup.start_number, *start}, old_fps, stop_at, wrap));
    if (!spawned) {
      close_next_pipes();
      return failed(spawned.error());
    }
    fresh = std::move(*spawned);
    // The current writer ends where the next one's time line starts, or where it got to when it
    // could not get there in time (an encoder that takes no more pictures).
    old.counters->stop_at.store(stop_at);
  }
  const auto in_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kHandoverLeadSeconds)) + 2s;
  if (!fresh || !old.done.wait_for(in_time)) {
    old.stop->store(true);
    if (!old.done.wait_for(5s)) log("warn", "回放写线程退出超时（换用新的分段编码，不再等待）");
  }
  const auto ended = Clock::now();
  h.hold->hold();
  const std::uint64_t given = old.counters->begun.load();
  const auto give_up = [&](const std::string& why) {
    h.hold->release_at(Clock::now());
    close_next_pipes();
    return failed(why);
  };
  b.due += std::max(0.0, std::chrono::duration<double>(ended.time_since_epoch() - Clock::duration(b.origin)).count()) * b.fps;
  b.written += old.counters->written.load();
  b.repeated += old.counters->repeated.load();

  if (fresh && given != stop_at) {
    // The next writer was told another end: it starts again where this one really ended.
    log("warn", fmt::format("回放写线程在第 {} 帧结束（预定第 {} 帧），新的分段编码按实际位置重新启动", given, stop_at));
    share::children::kill_process_tree(fresh->pid);
    (void)fresh->encoder.process().wait_for(2s);
    fresh.reset();
    auto spawned = spawn_at(position_after({old.setup.start_number, *start}, old_fps, given, wrap));
    if (!spawned) return give_up(spawned.error());
    fresh = std::move(*spawned);
  } else if (!fresh) {
    close_old(false);
    const ReplaySegmentList listed = read_segment_list(h.in.buffer_dir, h.carried);
    RingPosition at{old.setup.start_number, old.setup.ts_offset};
    if (!listed.segments.empty()) {
      if (auto number = segment_number(listed.segments.back().name)) at.number = (*number + 1) % wrap;
      at.seconds = listed.segments.back().end;
    }
    auto spawned = spawn_at(at);
    if (!spawned) return give_up(spawned.error());
    fresh = std::move(*spawned);
  }
  if (next.settings.fps != h.ticks.settings.fps) h.capture_rate.store(next.settings.fps);
  const std::string early =
      start ? fmt::format("；新编码进程提前 {:.2f} 秒启动", std::chrono::duration<double>(ended - spawned_at).count())
                  : std::string();
  log("warn", fmt::format("编码跟不上，换用更快的设置重新开始分段编码：预设 {}、{}fps（从第 {} 片接续，时间轴 {:.3f} 秒{}）",
                          next.settings.preset.empty() ? "（编码器自带）" : next.settings.preset, next.settings.fps,
                          fresh->setup.start_number, fresh->setup.ts_offset, early));
  if (auto fed = feed(*fresh, h.queue); !fed) return give_up(fed.error());
  for (std::size_t i = 0; i < h.pipes.size();) {
    if (connect_pipe((*pipes)[i], h.pipes[i].label, h.capture_error)) {
      h.pipes[i].pipe = (*pipes)[i];
      h.pipes[i].slot->set((*pipes)[i]);
      ++i;
    } else {
      // Its track goes on writing into the pipe of the writer before, which is closed below and
      // then answers at once.
      pipes->erase(pipes->begin() + static_cast<std::ptrdiff_t>(i));
      h.pipes.erase(h.pipes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  b.fps = next.settings.fps;
  b.handing_over = true;
  // The new settings are judged by windows of their own.
  if (h.ticks.pace)
    h.ticks.pace->stepped(std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(b.first)).count());
  h.ticks.writer = fresh->counters;
  h.ticks.settings = next.settings;
  h.ticks.steps.push_back(media::pace::step_text(next));
  send_origin(*fresh, *h.queue, h.capture_phase, h.pipes, *h.hold, next.settings.fps);
  log("info", fmt::format("分段编码已接续：中断 {:.2f} 秒", std::chrono::duration<double>(Clock::now() - ended).count()));

  // A track that looked at the hold just before it was set wrote that one block into the pipe of
  // the writer before, still open until now.
  if (!old_closed) close_old(true);
  const ReplaySegmentList listed = read_segment_list(h.in.buffer_dir, h.carried);
  if (!listed.segments.empty()) {
    const ReplaySegment& last = listed.segments.back();
    const auto number = segment_number(last.name);
    if (!number || (*number + 1) % wrap != fresh->setup.start_number ||
        std::abs(last.end - fresh->setup.ts_offset) > 0.5 / old_fps)
      log("warn", fmt::format("上一段编码的最后一片（{}，止于 {:.3f} 秒）与接续位置（第 {} 片，{:.3f} 秒）不符",
                              last.name, last.end, fresh->setup.start_number, fresh->setup.ts_offset));
  }
  h.carried.entries = listed.segments;
  h.carried.first_number = fresh->setup.start_number;
  h.carried.first_start = fresh->setup.ts_offset;
  h.carried.list_name = fresh->setup.list_name;
  return std::move(*fresh);
}

}  // namespace

void run(SessionInputs in) {
  // Before any worker starts: the capture, writer and sound threads and the segment writer inherit it.
  media::pace::raise_encoding_priority("replay");
  ReplayShared& sh = *in.shared;
  const std::uint32_t n = ring_seconds(in.settings.seconds);
  const std::uint32_t fps = in.settings.fps;
  auto close_pipes = [&] {
    audio_pipe::close(in.game_pipe);
    if (in.mic_pipe) audio_pipe::close(*in.mic_pipe);
  };
  auto fail_start = [&](const std::string& text) {
    close_pipes();
    sh.set_error(text);
    if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::error);
    remove_tree(in.buffer_dir);
  };

  // 1-3: the capture and its size.
  auto capture_stop = std::make_shared<std::atomic<bool>>(false);
  auto capture_error = std::make_shared<TextSlot>();
  const std::uint32_t tw = std::max<std::uint32_t>(in.settings.width, 2), th = std::max<std::uint32_t>(in.settings.height, 2);
  auto queue = std::make_shared<ReplayFrameQueue>(frame_queue_limit(fps, tw, th), 0);
  auto [ready_tx, ready_rx] = async::make_channel<CaptureReady>();
  // The rate the capture ticks at: a step down may lower it.
  auto capture_rate = std::make_shared<std::atomic<std::uint32_t>>(fps);
  auto capture_phase = std::make_shared<std::atomic<std::int64_t>>(-1);
  Worker capture = spawn_worker("varo-replay-capture", [args = CaptureArgs{ready_tx, in.target, capture_stop,
                                                                          capture_error, queue, tw, th, fps,
                                                                          capture_rate, capture_phase}]() mutable {
    capture_loop(std::move(args));
  });
  ready_tx.reset();
  if (!capture.thread) return fail_start("启动采集线程失败：系统拒绝创建线程");
  auto end_capture = [&] {
    capture_stop->store(true);
    capture.join();
  };
  const auto ready = ready_rx.wait_for(ready_wait());
  if (!ready || std::holds_alternative<std::string>(*ready)) {
    end_capture();
    return fail_start(ready ? std::get<std::string>(*ready) : "打开采集超时");
  }
  const auto size = std::get<ReadyFrame>(*ready);
  log("info", fmt::format("采集就绪：{}×{}@{}，缓冲目录 {}", size.width, size.height, fps, in.buffer_dir.string()));

  // 4-7: the segment writer and the frame writer.
  std::atomic<std::uint32_t>& rate = *capture_rate;
  const media::pace::Settings first_settings{candidate_preset(in.encoder), fps};
  auto started = start_writing(in, size, n, WriterSetup{first_settings, 0, 0, in.audio_inputs}, queue);
  if (!started) {
    end_capture();
    return fail_start(started.error());
  }
  Writing w = std::move(*started);

  // 8-10: the sound sources, their pipes and tracks.
  auto audio_stop = std::make_shared<std::atomic<bool>>(false);
  auto hold = std::make_shared<SoundHold>();  // until the origin
  auto game_stats = std::make_shared<AudioTrackStats>();
  auto mic_stats = std::make_shared<AudioTrackStats>();
  std::vector<ConnectedPipe> connected;
  std::vector<Worker> tracks = start_sound(in, *capture_error, audio_stop, hold, game_stats, mic_stats, connected);

  auto stop_workers = [&] {
    capture_stop->store(true);
    audio_stop->store(true);
    w.stop->store(true);
  };
  auto join_tracks_and_capture = [&] {
    for (auto& t : tracks) t.join();
    capture.join();
  };

  // 11: a capture that failed meanwhile ends the start.
  if (auto e = capture_error->get()) {
    stop_workers();
    share::children::kill_process_tree(w.pid);
    join_tracks_and_capture();
    return fail_start(*e);
  }

  // 12: sound and pictures from one instant.
  send_origin(w, *queue, *capture_phase, connected, *hold, fps);
  if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::ready);

  // 13: the save hotkey.
  const SaveHotkey hotkey = start_save_hotkey(in);

  // 14: the command loop.
  exports::SnapshotContext snap{in.buffer_dir, n, Clock::now(), in.settings.saveDir, in.settings.codec, fps,
                                in.settings.width, in.settings.height, in.mic_off, in.file_template, in.ffmpeg,
                                in.shared, in.generation};
  snap.carried.wrap = n + 3ull;
  snap.first_fps = fps;
  LoopTicks ticks = loop_ticks(w.counters, n, first_settings, snap.carried);
  snap.loop_start = ticks.loop_start;
  // Capture, encoder, writer and sound end once: at the stop, or earlier when the disk is full.
  bool writing = true;
  auto end_writing = [&] {
    if (!writing) return;
    writing = false;
    stop_workers();
    share::children::kill_process_tree(w.pid);
    (void)w.encoder.process().wait_for(5s);
    if (!w.done.wait_for(5s)) log("warn", "回放写线程退出超时（收尾继续，不再等待）");
    close_pipes();
    for (const auto& c : connected) audio_pipe::close(c.pipe);
    join_tracks_and_capture();
    log_encoder_tail(w.encoder);
  };
  // A test's step down, once, when the buffer holds so many seconds on disk: its join is then
  // checked in every run, not only where a loaded machine tipped the pace window. Counted on disk,
  // not on the clock: a writer slow to start on a loaded machine has as much before the join.
  const auto step_down_after = test_seams::seconds_or("VARO_TEST_REPLAY_STEP_DOWN_AFTER", std::chrono::seconds(0));
  bool stepped_for_test = step_down_after.count() == 0;
  // And a writer that stalls just before that step, so that it is behind when it is replaced: the
  // pictures it owes wait in the queue while their sound is written.
  const auto stall_before_step = test_seams::seconds_or("VARO_TEST_REPLAY_STALL_BEFORE_STEP", std::chrono::seconds(0));
  bool stalled_for_test = stall_before_step.count() == 0 || stepped_for_test;
  Clock::time_point due_for_test{};
  const auto on_disk_for_test = [&] {
    if (due_for_test == Clock::time_point{} && ticks.last_list.span_seconds >= static_cast<float>(step_down_after.count()))
      due_for_test = Clock::now();
    return due_for_test != Clock::time_point{};
  };
  // The sound's notes stop with the writing: blocks its ending turned away are no gaps in the sound.
  media::pace::GameFollow follow;
  for (;;) {
    if (writing) update_audio_warnings(sh.audio_notes, *game_stats, *mic_stats);
    if (!serve_command(in, snap)) break;
    follow.look("replay");
    if (!writing) continue;
    // A full disk: ffmpeg would go on, each new segment truncating one of the ring's oldest. The
    // writing ends now and the seconds on disk stay savable until the buffer is stopped.
    if (recorder::mf_encoder::reports_disk_full(w.encoder.stderr_tail())) {
      end_writing();
      hold_full_disk_buffer(in, snap, ticks);
      continue;
    }
    if (auto e = capture_error->get(); e || (e = w.error->get())) {
      sh.set_error(*e);
      break;
    }
    if (Clock::now() - ticks.last_tick >= 500ms) tick_status(in, *queue, ticks);
    // Until a test's own step down has come the pace's steps wait: the join the test checks is that
    // one, where it asked for it (a start-up a loaded machine held up would step first, early, to
    // the last preset, and leave the test's step nothing to step to).
    if (!stepped_for_test) ticks.wanted.reset();
    if (!stalled_for_test && on_disk_for_test()) {
      stalled_for_test = true;
      w.counters->stall_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(stall_before_step).count());
    }
    if (!stepped_for_test && on_disk_for_test() &&
        Clock::now() - due_for_test >= std::chrono::milliseconds(stall_before_step) * 4 / 5) {
      stepped_for_test = true;
      if (const auto next = media::pace::next_step(ticks.settings); next.step != media::pace::Step::none && !ticks.wanted)
        ticks.wanted = next;
    }
    if (!ticks.wanted) continue;
    const media::pace::Next next = *ticks.wanted;
    ticks.wanted.reset();
    Handover h{in, size, n, queue, rate, *capture_phase, hold, connected, *capture_error, snap.carried, ticks};
    auto fresh = step_down(h, w, next);
    if (!fresh) {
      // The old writer has ended: without a new one the buffer records nothing more.
      end_writing();
      sh.set_error(fresh.error());
      log("warn", fresh.error());
      break;
    }
    w = std::move(*fresh);
    snap.fps = next.settings.fps;
  }

  // The stop sequence.
  if (writing) update_audio_warnings(sh.audio_notes, *game_stats, *mic_stats);
  if (sh.start_generation.load() == in.generation) sh.set_phase(ReplayPhase::off);
  hotkey.end();
  end_writing();
  remove_tree(in.buffer_dir);
  log("info", "回放会话已停止");
}

#ifdef VARO_TEST_BUILD
void testing::set_timings(Timings t) {
  std::lock_guard lk(g_timings_mu);
  g_timings = t;
}
#endif

}  // namespace varo::replay::session
