#include "replay/frame_writer.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/io.hpp"
#include "media/encode/pipes.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;

namespace {

// A writer while it runs: the origin its slots count from and what it wrote on that time line.
struct Running {
  WriterArgs& args;
  std::uint64_t fps = std::max<std::uint32_t>(args.fps, 1);
  Clock::time_point origin = Clock::now();
  std::uint64_t written = 0, repeated = 0, given_up = 0;
  Frame current;
  std::optional<Shot> held;  // taken before its slot came
  bool origin_taken = false;
  WriterCounters& counters = *args.counters;

  // The slot of the origin's time line a picture handed on at `taken` belongs to; -1 before it.
  std::int64_t slot_of(Clock::time_point taken) const {
    if (taken < origin) return -1;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(taken - origin).count();
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(ns) * fps / 1'000'000'000);
  }
  void publish_origin() {
    counters.written.store(0);
    counters.repeated.store(0);
    counters.dropped_before.store(args.queue->dropped());
    counters.origin_ns.store(origin.time_since_epoch().count());
  }
  void look_for_origin() {
    std::optional<Origin> t;
    const auto got = args.origin.try_recv(t);
    if (got == async::TryRecv::Value) {
      origin = t->at;
      // The sound was padded to the pictures begun when the origin was sent: those begun since
      // already stand for the origin's first slots, and are not written again.
      const std::uint64_t begun = counters.begun.load();
      written = begun > t->begun ? begun - t->begun : 0;
      origin_taken = true;
      publish_origin();
      counters.written.store(written);
    } else if (got == async::TryRecv::Closed) {
      origin_taken = true;
    }
  }
  // The slots of the origin's time line up to now.
  std::uint64_t due_now() const {
    const auto now = Clock::now();
    const auto elapsed = now > origin ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count() : 0;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * fps / 1'000'000'000);
  }
  void give_up_backlog(std::uint64_t due) {
    const std::uint64_t floor = due > 30 * fps ? due - 30 * fps : 0;
    if (written >= floor) return;
    const std::uint64_t n = floor - written;
    given_up += n;
    log("warn", fmt::format("视频时间轴欠账超过 {} 秒，放弃补帧 {} 帧（累计 {} 帧）", 30, n, given_up));
    written = floor;
    counters.written.store(written);
  }
  // The picture for the next slot; none when the slot takes a copy of the last one.
  std::optional<Shot> next_shot(std::uint64_t due) {
    std::optional<Shot> next = held ? std::exchange(held, std::nullopt) : args.queue->take();
    // A picture a moment late is still this slot's picture: wait up to half a period for it
    // (while the writer is not behind) before writing a copy of the last one.
    if (!next && current && written + 1 >= due) {
      const auto limit = origin + std::chrono::nanoseconds((written * 1'000'000'000 + 500'000'000) / fps);
      while (!next && Clock::now() < limit && !args.stop->load()) {
        std::this_thread::sleep_for(1ms);
        next = args.queue->take();
      }
    }
    // A writer behind whose capture missed ticks too finds the newest picture where the missed
    // ones would be: written at once, it would fill the oldest slot owed and the copies come
    // after it, so the picture ran ahead of its sound by the writer's lag. It waits for its own
    // slot; the slots before it take copies of the picture before.
    if (next && current && slot_of(next->taken) > static_cast<std::int64_t>(written)) {
      held = std::move(next);
      next.reset();
    }
    return next;
  }
};

}  // namespace

void frame_writer(WriterArgs args) {
  io::UniqueFd input(args.stdin_fd);
  Running r{args};
  WriterCounters& counters = r.counters;
  while (!args.stop->load()) {
    if (!r.origin_taken) r.look_for_origin();
    const std::uint64_t due = r.due_now();
    r.give_up_backlog(due);
    counters.lag.store(due > r.written ? due - r.written : 0);
    if (r.written >= due) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (counters.begun.load() >= counters.stop_at.load()) break;
    if (const auto stall = counters.stall_ms.exchange(0); stall > 0) {
      log("info", fmt::format("测试：写帧线程停顿 {} 毫秒", stall));
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
      continue;
    }
    std::optional<Shot> next = r.next_shot(due);
    if (next) {
      r.current = std::move(next->picture);
    } else if (r.current) {
      ++r.repeated;
      counters.repeated.fetch_add(1);
    } else {
      r.origin = Clock::now();
      r.written = 0;
      r.publish_origin();
      std::this_thread::sleep_for(2ms);
      continue;
    }
    counters.begun.fetch_add(1);
    if (auto w = media::encode::write_all_to_pipe(input.get(), *r.current); !w) {
      store(*args.error, fmt::format("写入编码进程失败：{}", w.error()));
      break;
    }
    ++r.written;
    counters.written.store(r.written);
  }
  if (r.repeated != 0 || r.given_up != 0)
    log("info", fmt::format("视频时间轴补偿：补重复帧 {}、放弃 {}；实际写出 {} 帧", r.repeated, r.given_up, r.written));
  args.done.send(std::monostate{});
}

}  // namespace varo::replay::session
