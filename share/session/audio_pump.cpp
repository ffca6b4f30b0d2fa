#include "share/session/audio_pump.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/applog.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/session/audio_codec.hpp"
#include "share/session/audio_mixer.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace mixer = audio_mixer;

constexpr auto kTick = 20ms;
constexpr auto kSilenceGap = 250ms;
constexpr auto kStatsPeriod = 5s;
constexpr std::uint32_t kBudget = 12;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Only the changes since the last look; a counter that went down adds nothing.
struct Delta {
  std::uint64_t last = 0;
  std::uint64_t take(std::uint64_t now) {
    const std::uint64_t d = now > last ? now - last : 0;
    last = now;
    return d;
  }
};

struct Stats {
  // Since the pump started.
  std::optional<std::uint64_t> first_ts, latest_ts, prev_ts;
  std::optional<Clock::time_point> first_output, last_tick;
  std::optional<Clock::time_point> due;
  double max_queue_late_ms = 0;
  double max_reader_late_ms = 0;
  std::uint64_t reader_late = 0;
  // Per period.
  std::uint64_t queued = 0, output = 0, expired = 0, rejected = 0, cleared = 0, silence = 0;
  std::uint64_t written = 0, write_failures = 0, skipped = 0, dc_not_ready = 0, full = 0, closed = 0;
  std::uint64_t jumps = 0;
  double max_jump_ms = 0;
  double max_tick_gap_ms = 0;
  std::uint64_t late_ticks = 0;
  double max_pass_ms = 0;
  std::uint64_t slow_passes = 0;
  std::uint64_t mic_received = 0, mic_mixed = 0, mic_misaligned = 0;
  Delta d_expired, d_rejected, d_cleared, d_written, d_failures, d_skipped, d_not_ready, d_full, d_closed;
};

class Pump {
 public:
  explicit Pump(AudioPumpStart s) : p_(std::move(s)) {}
  ~Pump() { finish(); }
  runtime::Task<void> run();

 private:
  enum class Next { Go, End };
  void finish();
  void arm();
  void on_game_record(media::capture::CaptureRecord&& r, Clock::time_point now);
  void on_mic_record(media::capture::CaptureRecord&& r, Clock::time_point now);
  void copy_reader_counters();
  void tick(Clock::time_point now);
  void statistics(Clock::time_point now);
  void note_pass(Clock::time_point started);
  runtime::Task<Next> on_game_end();
  void on_mic_end();
  runtime::Task<Next> recover(std::string failure);
  Next handle(AudioPumpCommand&& c);
  Result<media::capture::HelperStream> start_game();
  void bookkeeping(media::capture::HelperStream run);
  void stop_game();
  void stop_mic();
  void set_end_message(std::string text, bool only_when_empty);
  static std::optional<std::string> failure_of(media::capture::HelperStream& run);

  AudioPumpStart p_;
  std::shared_ptr<async::Notify> wake_ = std::make_shared<async::Notify>();
  mixer::SourceQueue game_q_, mic_q_;
  std::optional<Clock::time_point> last_game_arrival_;
  std::optional<audio_codec::OpusBlockEncoder> encoder_;
  std::uint32_t budget_ = kBudget;
  Clock::time_point last_recovery_ = Clock::now();
  struct Base {
    Clock::time_point at;
    std::uint64_t timestamp = 0;
  };
  std::optional<Base> output_base_;
  Clock::time_point next_tick_ = Clock::now();
  bool silence_on_ = true;
  Stats st_;
  bool finished_ = false;
};

std::optional<std::string> Pump::failure_of(media::capture::HelperStream& run) {
  media::capture::stop_helper(run);
  // The failure report arrives on standard error, which may still be being read.
  const auto tail = run.stderr_tail();
  for (int i = 0; i < 100 && !tail->ended.load(); ++i) std::this_thread::sleep_for(10ms);
  return media::capture::describe_helper_failure(*tail);
}

void Pump::finish() {
  if (finished_) return;
  finished_ = true;
  stop_game();
  stop_mic();
  game_q_.clear();
  mic_q_.clear();
  encoder_.reset();
  if (p_.device_slot) p_.device_slot->stop.store(true);
}

void Pump::stop_game() {
  if (!p_.game) return;
  media::capture::stop_helper(*p_.game);
  p_.game.reset();
}

void Pump::stop_mic() {
  if (!p_.microphone) return;
  media::capture::stop_helper(*p_.microphone);
  p_.microphone.reset();
}

void Pump::arm() {
  if (p_.game) media::capture::on_record_ready(p_.game->records(), [w = wake_] { w->notify_one(); });
  if (p_.microphone) media::capture::on_record_ready(p_.microphone->records(), [w = wake_] { w->notify_one(); });
}

void Pump::set_end_message(std::string text, bool only_when_empty) {
  p_.records->end_message.with([&](std::optional<std::string>& m) {
    if (only_when_empty && m && !m->empty()) return;
    m = std::move(text);
  });
}

void Pump::copy_reader_counters() {
  if (p_.game) p_.records->audio_reader_counters.set(reader_counters_of(*p_.game->stats()));
}

void Pump::on_game_record(media::capture::CaptureRecord&& r, Clock::time_point now) {
  if (r.kind == 1) {
    if (r.timestamp != 0) {
      if (!st_.first_ts) st_.first_ts = r.timestamp;
      st_.latest_ts = r.timestamp;
      if (st_.prev_ts) {
        const double gap =
            r.timestamp > *st_.prev_ts ? static_cast<double>(r.timestamp - *st_.prev_ts) / 10'000.0 : 0.0;
        if (*st_.prev_ts >= r.timestamp || gap < 18.0 || gap > 22.0) {
          ++st_.jumps;
          st_.max_jump_ms = std::max(st_.max_jump_ms, gap);
        }
      }
      st_.prev_ts = r.timestamp;
    }
    ++st_.queued;
    last_game_arrival_ = now;
  }
  game_q_.push(std::move(r), now);
}

void Pump::on_mic_record(media::capture::CaptureRecord&& r, Clock::time_point now) {
  if (r.kind == 1) ++st_.mic_received;
  mic_q_.push(std::move(r), now);
}

void Pump::tick(Clock::time_point now) {
  if (st_.last_tick) {
    const double gap = ms_of(now - *st_.last_tick);
    st_.max_tick_gap_ms = std::max(st_.max_tick_gap_ms, gap);
    if (gap > 50.0) ++st_.late_ticks;
  }
  st_.last_tick = now;

  if (p_.game) {
    for (;;) {
      auto r = media::capture::try_recv_record(p_.game->records());
      if (r.status != media::capture::RecvStatus::Record) break;
      on_game_record(std::move(r.record), now);
    }
    copy_reader_counters();
  }
  if (p_.microphone) {
    for (;;) {
      auto r = media::capture::try_recv_record(p_.microphone->records());
      if (r.status != media::capture::RecvStatus::Record) break;
      on_mic_record(std::move(r.record), now);
    }
  }

  // Silence while the game sound pauses, on the game's own clock, so the viewers' players keep
  // their timing instead of draining.
  if (silence_on_ && game_q_.empty() && last_game_arrival_ && now - *last_game_arrival_ >= kSilenceGap &&
      game_q_.anchor()) {
    const auto& a = *game_q_.anchor();
    const std::uint64_t ts = a.timestamp + mixer::units_between(now, a.at);
    if (ts != 0) {
      if (!st_.first_ts) st_.first_ts = ts;
      st_.latest_ts = ts;
      st_.prev_ts = ts;
    }
    ++st_.queued;
    ++st_.silence;
    game_q_.push(mixer::silent_block(ts), now);
  }

  auto game = game_q_.pop_due(now);
  auto mic = mic_q_.pop_due(now);
  auto age_ms = [&](const mixer::Entry& e) { return now > e.target ? ms_of(now - e.target) : 0.0; };
  std::optional<mixer::Entry> out;
  std::optional<mixer::Entry> mix_in;
  if (!game && mic) {
    out = std::move(mic);
    ++st_.mic_mixed;
  } else if (game && mic) {
    if (std::abs(age_ms(*game) - age_ms(*mic)) <= 40.0) {
      mix_in = std::move(mic);
      ++st_.mic_mixed;
    } else {
      ++st_.mic_misaligned;
    }
    out = std::move(game);
  } else if (game) {
    out = std::move(game);
  }

  if (out) {
    std::uint64_t ts = out->block.timestamp;
    if (p_.microphone_enabled) {
      if (!output_base_) output_base_ = Base{out->target, ts};
      else ts = output_base_->timestamp + mixer::units_between(out->target, output_base_->at);
    }
    if (!st_.first_output) st_.first_output = now;
    ++st_.output;
    auto& payload = out->block.payload;
    if (mix_in) mixer::mix_into(payload, mix_in->block.payload);

    std::optional<std::vector<std::uint8_t>> opus;
    if (payload.size() == audio_codec::kBlockBytes) {
      if (!encoder_) {
        auto created = audio_codec::create_opus_encoder();
        if (created) encoder_.emplace(std::move(*created));
        else VARO_LOG("error", kModule, "音频压缩不可用，将继续发送 PCM：{}", created.error());
      }
      if (encoder_) {
        auto packet = audio_codec::encode_block(*encoder_, payload);
        if (packet) opus = std::move(*packet);
        else VARO_LOG("error", kModule, "音频压缩失败，本块按 PCM 发送：{}", packet.error());
      }
    }
    deliver_audio_block(*p_.publisher, payload, opus ? &*opus : nullptr, ts);
    p_.records->audio_stats.with([&](AudioStats& a) {
      ++a.chunks;
      a.bytes += payload.size();
    });
  }
  statistics(now);
}

void Pump::statistics(Clock::time_point now) {
  auto& k = p_.publisher->counters;
  st_.expired += st_.d_expired.take(game_q_.expired);
  st_.rejected += st_.d_rejected.take(game_q_.rejected);
  st_.cleared += st_.d_cleared.take(game_q_.cleared);
  st_.written += st_.d_written.take(k.audioPacketsWritten.load());
  st_.write_failures += st_.d_failures.take(k.audioWriteFailures.load());
  st_.skipped += st_.d_skipped.take(k.audioWriteSkipped.load());
  st_.dc_not_ready += st_.d_not_ready.take(k.audioDcFailures.load());
  st_.full += st_.d_full.take(k.audioWriterFull.load());
  st_.closed += st_.d_closed.take(k.audioWriterClosed.load());
  st_.max_queue_late_ms = std::max(st_.max_queue_late_ms, static_cast<double>(game_q_.max_lateness_us) / 1000.0);
  if (p_.game) {
    const auto& rs = *p_.game->stats();
    st_.max_reader_late_ms =
        std::max(st_.max_reader_late_ms, static_cast<double>(rs.max_audio_late_us.load()) / 1000.0);
    st_.reader_late = rs.late_audio_records.load();
  }
  if (!st_.due) {
    st_.due = now + kStatsPeriod;
    return;
  }
  if (now < *st_.due) return;
  st_.due = now + kStatsPeriod;

  const auto intervals = k.audioIntervalCount.load();
  const double pace_avg =
      intervals == 0 ? 0.0 : static_cast<double>(k.audioIntervalSumUs.load()) / 1000.0 / static_cast<double>(intervals);
  const double clock_ms = st_.first_ts && st_.latest_ts && *st_.latest_ts > *st_.first_ts
                              ? static_cast<double>(*st_.latest_ts - *st_.first_ts) / 10'000.0
                              : 0.0;
  const double real_ms = st_.first_output ? ms_of(now - *st_.first_output) : 0.0;
  const double ratio = real_ms > 0 ? clock_ms / real_ms : 0.0;
  VARO_LOG(
      "info", kModule,
      "发送节奏[{}] 音频入队 {} 发出 {} 过期 {} 拒收 {} 清空 {} 在队 {} 填充 {} · 写出 {} 写失败 {} 冷却跳 {} "
      "数据通道未到 {} 通道满 {} 无写端 {} · 节拍均 {:.1f}ms 最大 {:.1f}ms 超 30ms {} 次 单次写最大 {:.1f}ms · "
      "音频时钟 {:.1f} ms / 真实 {:.1f} ms = {:.3f} · 位置跳 {} 最大 {:.1f}ms · 到达迟 最大 {:.1f}ms 超 30ms {} 次 · "
      "读迟 最大 {:.1f}ms 超 30ms {} 次 · tick 超摆 最大 {:.1f}ms 超 50ms {} · 体耗 最大 {:.1f}ms 超 50ms {} · "
      "麦克风 收到 {} 混入 {} 错位丢 {}",
      "音频", st_.queued, st_.output, st_.expired, st_.rejected, st_.cleared, game_q_.size(), st_.silence, st_.written,
      st_.write_failures, st_.skipped, st_.dc_not_ready, st_.full, st_.closed, pace_avg,
      static_cast<double>(k.audioIntervalMaxUs.load()) / 1000.0, k.audioIntervalsOver30ms.load(),
      static_cast<double>(k.audioWriteMaxUs.load()) / 1000.0, clock_ms, real_ms, ratio, st_.jumps, st_.max_jump_ms,
      st_.max_queue_late_ms, game_q_.late_arrivals, st_.max_reader_late_ms, st_.reader_late, st_.max_tick_gap_ms,
      st_.late_ticks, st_.max_pass_ms, st_.slow_passes, st_.mic_received, st_.mic_mixed, st_.mic_misaligned);
  st_.queued = st_.output = st_.expired = st_.rejected = st_.cleared = st_.silence = 0;
  st_.written = st_.write_failures = st_.skipped = st_.dc_not_ready = st_.full = st_.closed = 0;
  st_.jumps = 0;
  st_.max_jump_ms = 0;
  st_.max_tick_gap_ms = 0;
  st_.late_ticks = 0;
  st_.max_pass_ms = 0;
  st_.slow_passes = 0;
  st_.mic_received = st_.mic_mixed = st_.mic_misaligned = 0;
}

void Pump::note_pass(Clock::time_point started) {
  const double ms = ms_of(Clock::now() - started);
  st_.max_pass_ms = std::max(st_.max_pass_ms, ms);
  if (ms > 50.0) ++st_.slow_passes;
}

Result<media::capture::HelperStream> Pump::start_game() {
  return media::capture::start_process_audio(p_.helper, audio_target_of(p_.target));
}

void Pump::bookkeeping(media::capture::HelperStream run) {
  {
    std::lock_guard lk(p_.records->helper_pids.mutex);
    if (!p_.records->helper_pids.poisoned) p_.records->helper_pids.pids.push_back(run.pid());
  }
  if (p_.device_slot) {
    auto device = media::capture::query_default_render_device();
    media::capture::set_bound_device(
        *p_.device_slot, device ? std::optional<media::capture::RenderEndpoint>(std::move(*device)) : std::nullopt);
  }
  next_tick_ = Clock::now() + kTick;
  output_base_.reset();
  p_.game.emplace(std::move(run));
}

void Pump::on_mic_end() {
  auto text = failure_of(*p_.microphone);
  p_.microphone.reset();
  mic_q_.clear();
  if (text) {
    VARO_LOG("error", kModule, "麦克风采集结束（画面与系统声音继续）：{}", *text);
    p_.records->microphone_error.set(*text);
  } else {
    VARO_LOG("info", kModule, "麦克风采集已结束（画面与系统声音继续）");
  }
}

runtime::Task<Pump::Next> Pump::on_game_end() {
  auto text = failure_of(*p_.game);
  p_.game.reset();
  if (!text) co_return Next::End;
  if (text->find("DEVICE_INVALIDATED") != std::string::npos || text->find("0x88890004") != std::string::npos) {
    auto next = co_await recover(std::move(*text));
    co_return next;
  }
  set_end_message(fmt::format("声音采集已结束：{}", *text), true);
  co_return Next::End;
}

runtime::Task<Pump::Next> Pump::recover(std::string failure) {
  const auto plan = plan_recovery(budget_, Clock::now() - last_recovery_);
  budget_ = plan.budget;
  const auto wait = test_seams::seconds_or(kRecoveryWaitEnv, 5s);
  for (std::uint32_t n = 1; n <= plan.limit; ++n) {
    if (p_.commands.senders_gone()) break;
    set_end_message(fmt::format("音频设备失效（{}），正在自动重试（第 {}/{} 次，{} 秒间隔）…", recovery_detail(failure),
                                n, plan.limit, wait.count()),
                    false);
    VARO_LOG("error", kModule, "音频设备失效，自动重拉声音采集（第 {}/{} 次，预算剩 {}）：{}", n, plan.limit, budget_,
             failure);
    co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (p_.commands.senders_gone()) break;
    auto run = start_game();
    if (run) {
      bookkeeping(std::move(*run));
      budget_ = budget_ > 0 ? budget_ - 1 : 0;
      last_recovery_ = Clock::now();
      p_.records->end_message.set(std::nullopt);
      VARO_LOG("info", kModule, "音频设备恢复：声音采集已自动重启（第 {} 次尝试成功，预算剩 {}）", n, budget_);
      co_return Next::Go;
    }
    VARO_LOG("error", kModule, "声音采集自动重拉失败（第 {}/{} 次）：{}", n, plan.limit, run.error());
  }
  set_end_message(fmt::format("声音采集已结束：{}", failure), false);
  co_return Next::End;
}

Pump::Next Pump::handle(AudioPumpCommand&& command) {
  return std::visit(
      [&](auto&& c) -> Next {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PausePump>) {
          game_q_.clear();
          mic_q_.clear();
          last_game_arrival_.reset();
          encoder_.reset();
          stop_game();
          stop_mic();
        } else if constexpr (std::is_same_v<C, ResumePump>) {
          // Sound the session never asked for is not started on resume.
          if (!p_.game && p_.target.audio) {
            auto run = start_game();
            if (run) {
              game_q_.clear();
              last_game_arrival_.reset();
              bookkeeping(std::move(*run));
            } else {
              set_end_message(fmt::format("恢复声音采集失败：{}", run.error()), true);
            }
          }
          if (p_.microphone_enabled && !p_.microphone) {
            auto mic = media::capture::start_microphone(p_.helper, p_.microphone_device);
            if (mic) {
              {
                std::lock_guard lk(p_.records->helper_pids.mutex);
                if (!p_.records->helper_pids.poisoned) p_.records->helper_pids.pids.push_back(mic->pid());
              }
              mic_q_.clear();
              next_tick_ = Clock::now() + kTick;
              output_base_.reset();
              p_.microphone.emplace(std::move(*mic));
              p_.records->microphone_error.set(std::nullopt);
            } else {
              VARO_LOG("error", kModule, "恢复麦克风采集失败（系统声音不受影响）：{}", mic.error());
              p_.records->microphone_error.set(fmt::format("麦克风恢复失败：{}", mic.error()));
            }
          }
        } else if constexpr (std::is_same_v<C, Retarget>) {
          if (c.config) p_.target = *c.config;
          game_q_.clear();
          stop_game();
          if (p_.target.audio) {
            auto run = start_game();
            if (run) bookkeeping(std::move(*run));
            else set_end_message(fmt::format("切换声音采集失败（画面继续）：{}", run.error()), true);
          }
        } else if constexpr (std::is_same_v<C, FollowDefaultDevice>) {
          if (p_.game) {
            game_q_.clear();
            stop_game();
            auto run = start_game();
            if (run) bookkeeping(std::move(*run));
            else VARO_LOG("error", kModule, "跟随默认播放设备切换失败（稍后自动重试）：{}", run.error());
          }
        }
        return Next::Go;
      },
      std::move(command));
}

runtime::Task<void> Pump::run() {
  p_.commands.watch(wake_);
  const char* no_silence = std::getenv(kNoAudioSilenceEnv);
  silence_on_ = !(no_silence && std::string_view(no_silence) == "1");
  next_tick_ = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto started = Clock::now();
    const bool had_runs = p_.game || p_.microphone;
    bool handled = false;
    if (p_.game) {
      auto r = media::capture::try_recv_record(p_.game->records());
      if (r.status == media::capture::RecvStatus::Record) {
        on_game_record(std::move(r.record), Clock::now());
        copy_reader_counters();
        handled = true;
      } else if (r.status == media::capture::RecvStatus::Ended) {
        const Next next = co_await on_game_end();
        if (next == Next::End) co_return;
        handled = true;
      }
    }
    if (!handled && p_.microphone) {
      auto r = media::capture::try_recv_record(p_.microphone->records());
      if (r.status == media::capture::RecvStatus::Record) {
        on_mic_record(std::move(r.record), Clock::now());
        handled = true;
      } else if (r.status == media::capture::RecvStatus::Ended) {
        on_mic_end();
        handled = true;
      }
    }
    if (!handled && had_runs && Clock::now() >= next_tick_) {
      tick(Clock::now());
      // Ticks that fell behind fire back to back until the schedule has caught up.
      next_tick_ += kTick;
      handled = true;
    }
    if (!handled) {
      std::optional<AudioPumpCommand> c;
      const auto got = p_.commands.try_recv(c);
      if (got == async::TryRecv::Closed) co_return;
      if (got == async::TryRecv::Value) {
        if (handle(std::move(*c)) == Next::End) co_return;
        handled = true;
      }
    }
    if (handled) {
      note_pass(started);
      continue;
    }
    arm();
    if (p_.game || p_.microphone) {
      timer.expires_at(next_tick_);
      using namespace asio::experimental::awaitable_operators;
      auto woke = wake_->wait();
      co_await (std::move(woke) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await wake_->wait();
    }
  }
}

}  // namespace

media::capture::AudioTarget audio_target_of(const VideoCaptureConfig& c) {
  return media::capture::AudioTarget{c.window, c.pid, c.creationTime};
}

std::string recovery_detail(std::string_view failure) {
  if (auto at = failure.find("hresult="); at != std::string_view::npos) return std::string(failure.substr(at));
  return std::string(text::first_chars(failure, 80));
}

RecoveryPlan plan_recovery(std::uint32_t budget, std::chrono::steady_clock::duration since_last) {
  if (std::chrono::duration_cast<std::chrono::seconds>(since_last) < 120s)
    return RecoveryPlan{budget, std::min<std::uint32_t>(budget, 6)};
  return RecoveryPlan{kBudget, 6};
}

runtime::Task<void> audio_pump(AudioPumpStart start) {
  Pump pump(std::move(start));
  co_await pump.run();
}

}  // namespace varo::share
