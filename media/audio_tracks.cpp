#include "media/audio_tracks.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"

namespace varo::media::audio_tracks {

namespace {

constexpr const char* kTarget = "recorder";
constexpr std::size_t kQueueLimit = 200;
constexpr std::size_t kTrimAt = 6;
constexpr std::size_t kTrimTo = 2;
// A helper that has exited gets this long for its last records to be read before it counts as gone.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

struct TrackTexts {
  const char* exited;
  const char* label;
};

TrackTexts texts(TrackKind kind) {
  if (kind == TrackKind::Game) return {"系统声音采集进程已退出（该轨后续为静音）", "游戏声音"};
  return {"麦克风采集进程已退出（该轨后续为静音）", "麦克风"};
}

bool has_sound(const Block& b) {
  return std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; });
}

void feed(AudioFeeder f) {
  const TrackTexts t = texts(f.kind);
  PacedAudioQueue queue;
  std::uint64_t block_no = 0, failures = 0, first_failed = 0;
  std::string first_reason;
  std::optional<Clock::time_point> exited_at;
  while (!f.stop->load()) {
    if (f.run) {
      bool gone = false;
      while (true) {
        auto r = media::capture::try_recv_record(f.run->records());
        if (r.status == media::capture::RecvStatus::Record) {
          if (r.record.kind == 1 && !r.record.payload.empty()) queue_block(queue, std::move(r.record.payload));
          continue;
        }
        if (r.status == media::capture::RecvStatus::Ended) {
          gone = true;
        } else if (f.run->try_wait()) {
          if (!exited_at) exited_at = Clock::now();
          gone = Clock::now() - *exited_at >= kExitGrace;
        }
        break;
      }
      if (gone) {
        applog::log("warn", kTarget, t.exited);
        f.run.reset();  // stops (if need be) and closes the run
      }
    }
    if (f.pause->load()) {
      // Pacing restarts at the resume: catching up on the paused time would pad the track with
      // silence the picture does not have.
      queue.blocks.clear();
      queue.next_due.reset();
    } else {
      while (auto block = next_block(queue)) {
        if (has_sound(*block)) f.non_silent->fetch_add(1);
        ++block_no;
        const auto status = audio_pipe::write(f.pipe, *block);
        if (status.ok()) continue;
        f.audio_dropped->fetch_add(1);
        const std::string reason = audio_pipe::to_string(status);
        if (++failures == 1) {
          first_failed = block_no;
          first_reason = reason;
        }
        if (failures == 1 || failures % 500 == 0)
          applog::log("warn", kTarget,
                      fmt::format("{}音频写入失败：累计 {} 块（{}），本块=#{} 原因={}", t.label, failures,
                                  fmt::format("首块=#{} 原因={}", first_failed, first_reason), block_no, reason));
      }
    }
    const auto now = Clock::now();
    auto nap = queue.next_due && *queue.next_due > now ? *queue.next_due - now : Clock::duration::zero();
    nap = std::clamp<Clock::duration>(nap, std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    std::this_thread::sleep_for(nap);
  }
}

}  // namespace

void queue_block(PacedAudioQueue& q, Block block) {
  while (q.blocks.size() >= kQueueLimit) q.blocks.pop_front();
  q.blocks.push_back(std::move(block));
}

std::optional<Block> next_block(PacedAudioQueue& q, Clock::time_point now) {
  if (!q.next_due) q.next_due = now;
  if (now < *q.next_due) return std::nullopt;
  if (now - *q.next_due <= std::chrono::seconds(1)) *q.next_due += kBlockPeriod;
  else q.next_due = now + kBlockPeriod;
  if (q.blocks.size() >= kTrimAt) {
    const std::size_t drop = q.blocks.size() - kTrimTo;
    q.blocks.erase(q.blocks.begin(), q.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    q.pace_dropped += drop;
  }
  if (q.blocks.empty()) {
    q.starved = true;
    return Block(kBlockBytes, 0);
  }
  q.starved = false;
  Block b = std::move(q.blocks.front());
  q.blocks.pop_front();
  return b;
}

std::optional<Block> next_block(PacedAudioQueue& q) { return next_block(q, Clock::now()); }

void game_audio_loop(AudioFeeder feeder) {
  feeder.kind = TrackKind::Game;
  feed(std::move(feeder));
}

void mic_audio_loop(AudioFeeder feeder) {
  feeder.kind = TrackKind::Mic;
  feed(std::move(feeder));
}

}  // namespace varo::media::audio_tracks
