#include "media/audio_tracks.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <utility>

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
// Thirty seconds of sound held for a reader that stalls; at the end it gets a second without
// taking anything, four in all, within the five the recording's stop gives its threads.
constexpr std::size_t kBacklogLimit = 1500;
constexpr auto kMakeUpLimit = std::chrono::seconds(30);
constexpr auto kDrainStall = std::chrono::seconds(1);
constexpr auto kDrainLimit = std::chrono::seconds(4);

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
  Backlog backlog(kTarget, t.label, {f.audio_dropped.get(), f.written.get()});
  for (auto& block : f.owed) backlog.add(std::move(block));
  f.owed.clear();
  queue.next_due = f.paced_from;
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
      // silence the picture does not have. What was paced before the pause is still the track's.
      queue.blocks.clear();
      queue.next_due.reset();
    } else {
      while (auto block = next_block(queue)) {
        if (has_sound(*block)) f.non_silent->fetch_add(1);
        if (f.paced) f.paced->fetch_add(1);
        backlog.add(std::move(*block));
      }
    }
    const bool all_written = backlog.write_some(f.pipe);
    const auto now = Clock::now();
    auto nap = queue.next_due && *queue.next_due > now ? *queue.next_due - now : Clock::duration::zero();
    nap = std::clamp<Clock::duration>(nap, std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    // A pipe that did not take its blocks has already waited for room.
    if (all_written) std::this_thread::sleep_for(nap);
  }
  backlog.drain(f.pipe);
}

}  // namespace

void Backlog::add(Block block) {
  blocks_.emplace_back(++numbered_, std::move(block));
  if (blocks_.size() <= kBacklogLimit) return;
  lost(blocks_.front().first, "Overflow");
  blocks_.pop_front();
}

bool Backlog::write_some(const audio_pipe::AudioPipe& pipe) {
  while (!blocks_.empty()) {
    const auto status = audio_pipe::write(pipe, blocks_.front().second);
    if (status.ok()) {
      blocks_.pop_front();
      if (counts_.written) counts_.written->fetch_add(1);
      continue;
    }
    if (status.kind == audio_pipe::PipeWriteStatus::Kind::Timeout) {
      if (!delayed_) {
        delayed_ = true;
        applog::log("warn", target_, fmt::format("{}音频管道暂时写不进（读取端跟不上），声音先积压、随后补写", label_));
      }
      return false;
    }
    // A refused write is final for this block; the next may still go (a reader that connects late).
    lost(blocks_.front().first, audio_pipe::to_string(status));
    blocks_.pop_front();
  }
  return true;
}

void Backlog::drain(const audio_pipe::AudioPipe& pipe) {
  const auto limit = Clock::now() + kDrainLimit;
  auto moved = Clock::now();
  while (!blocks_.empty()) {
    const std::size_t before = blocks_.size();
    if (write_some(pipe)) break;
    const auto now = Clock::now();
    if (blocks_.size() < before) moved = now;
    if (now - moved >= kDrainStall || now >= limit) break;
  }
  if (blocks_.empty()) return;
  const std::size_t left = blocks_.size();
  for (const auto& [number, block] : blocks_) lost(number, "Timeout");
  blocks_.clear();
  applog::log("warn", target_,
              fmt::format("{}收尾时 {} 块声音（{:.1f} 秒）未能写出：音频进程停止读取", label_, left,
                          static_cast<double>(left) * std::chrono::duration<double>(kBlockPeriod).count()));
}

void Backlog::lost(std::uint64_t number, const std::string& reason) {
  if (counts_.lost) counts_.lost->fetch_add(1);
  if (++failures_ == 1) {
    first_failed_ = number;
    first_reason_ = reason;
  }
  if (failures_ == 1 || failures_ % 500 == 0)
    applog::log("warn", target_,
                fmt::format("{}音频写入失败：累计 {} 块（{}），本块=#{} 原因={}", label_, failures_,
                            fmt::format("首块=#{} 原因={}", first_failed_, first_reason_), number, reason));
}

void queue_block(PacedAudioQueue& q, Block block) {
  while (q.blocks.size() >= kQueueLimit) q.blocks.pop_front();
  q.blocks.push_back(std::move(block));
}

std::optional<Block> next_block(PacedAudioQueue& q, Clock::time_point now) {
  if (!q.next_due) q.next_due = now;
  if (now < *q.next_due) return std::nullopt;
  // A feeder starved for seconds (a loaded machine) makes the time up: the picture's timeline keeps
  // its slots for as long, and a track that restarted from now would end that much short of it.
  // Only a lag beyond both, a process held still, starts the pacing again.
  if (now - *q.next_due <= kMakeUpLimit) *q.next_due += kBlockPeriod;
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
