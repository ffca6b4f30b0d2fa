#include "share/publishing/writers.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/threads.hpp"

namespace varo::share::publisher {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::publisher";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kVideoWriteLimit = 1000ms;
constexpr auto kSlowWrite = 50ms;
constexpr auto kSkipAfterFailure = 150ms;
constexpr std::size_t kBacklogHalving = 7;
constexpr auto kAudioWriteLimit = 40ms;
constexpr auto kAudioBlock = 20ms;
constexpr auto kLongAudioInterval = 30ms;

// A log line of one kind written at most once per second.
struct Throttle {
  std::optional<Clock::time_point> last;
  bool allow() {
    const auto now = Clock::now();
    if (last && now - *last < 1s) return false;
    last = now;
    return true;
  }
};

// Each writer keeps one timer for its life: it sleeps between most packets, and a timer made per
// sleep costs a service look-up under the runtime's shared lock every time.
runtime::Task<Status> sleep_until(boost::asio::steady_timer& timer, Clock::time_point at) {
  timer.expires_at(at);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(text::socket_error_text_with_detail(ec));
  co_return Status{};
}

std::uint64_t micros(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void raise_max(std::atomic<std::uint64_t>& m, std::uint64_t v) {
  auto cur = m.load();
  while (v > cur && !m.compare_exchange_weak(cur, v)) {
  }
}

#ifdef VARO_TEST_BUILD
// Test builds: VARO_SHARE_SEND_LOG names a file that gets one line per frame and viewer once its
// last packet is out: "<RTP timestamp> <wall-clock ms of the first packet> <viewer> <wall-clock ms
// of the last packet>", then the frame's stages in microseconds — captured → read off the helper's
// pipe → handed to the pacer → handed to the writer → first packet → last packet (-1 where a stage
// is unknown). A benchmark maps a browser's presented frame back to its send and takes its way apart.
void log_send(std::uint32_t rtp_timestamp, std::uint64_t viewer, const FrameTimes& t, Clock::time_point paced,
              Clock::time_point first, Clock::time_point last) {
  static std::FILE* out = [] {
    const char* path = std::getenv("VARO_SHARE_SEND_LOG");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  if (!out) return;
  // The wall clock of a steady instant, read off both clocks now.
  const auto steady_now = Clock::now();
  const auto wall_now = std::chrono::system_clock::now().time_since_epoch();
  const auto wall_ms = [&](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(wall_now - (steady_now - at)).count();
  };
  const auto us = [](std::optional<Clock::time_point> from, std::optional<Clock::time_point> to) -> long long {
    if (!from || !to || *to < *from) return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(*to - *from).count();
  };
  std::fprintf(out, "%u %.3f %llu %.3f %lld %lld %lld %lld %lld\n", rtp_timestamp, wall_ms(first),
               static_cast<unsigned long long>(viewer), wall_ms(last), us(t.captured, t.read), us(t.read, t.pushed),
               us(t.pushed, paced), us(paced, first), us(first, last));
  std::fflush(out);
}
#else
void log_send(std::uint32_t, std::uint64_t, const FrameTimes&, Clock::time_point, Clock::time_point,
              Clock::time_point) {}
#endif

}  // namespace

Burst plan_burst(std::span<const std::chrono::nanoseconds> schedule, std::size_t packets, std::size_t first,
                 std::optional<Clock::time_point> next_send_at, Clock::time_point now, bool halve_gaps) {
  Burst out{0, now};
  for (std::size_t k = first; k < packets; ++k) {
    const auto send_at = next_send_at ? std::max(*next_send_at, now - kCatchUpCredit) : now;
    if (out.packets > 0 && send_at > now + kBurstWindow) break;
    auto gap = k + 1 < schedule.size() ? schedule[k + 1] - schedule[k] : std::chrono::nanoseconds(0);
    if (halve_gaps) gap /= 2;
    next_send_at = send_at + gap;
    out.next_send_at = *next_send_at;
    ++out.packets;
  }
  return out;
}

std::uint16_t initial_video_seq(std::uint64_t subsecond_ns, std::uint32_t pid) {
  const auto mixed = static_cast<std::uint32_t>(subsecond_ns * 4085u) ^ pid;
  return static_cast<std::uint16_t>(mixed & 0xFFFF);
}

// One viewer's side of the video fan-out: its numbering, its rules for what it may send, and the
// frame under way.
struct VideoFanOut::Member {
  async::Receiver<PacedFrame> rx;
  std::shared_ptr<ShareViewer> viewer;
  std::uint16_t next_seq = 0;
  bool waiting_for_key_frame = true;
  std::optional<std::uint64_t> last_seq;
  std::optional<Clock::time_point> skip_until;
  std::optional<Clock::time_point> next_send_at;
  Throttle slow_line, failed_line, overflow_line;
  // This viewer's copies of a frame's packets, kept from frame to frame: once their sizes have
  // settled a frame costs a copy and no allocation per packet.
  std::vector<rtp::Packet> own;

  // The frame under way: how many of its packets there are and have gone.
  std::optional<PacedFrame> frame;
  std::size_t count = 0, next = 0;
  Clock::time_point started{};
  std::optional<Clock::time_point> first_out;
  std::uint64_t written = 0, bytes = 0;

  // Takes the next frame this viewer may send, when one waits; what it may not send is counted.
  // False when its channel has closed.
  bool take(SharePublisherState& st) {
    for (;;) {
      std::optional<PacedFrame> taken;
      const auto got = rx.try_recv(taken);
      if (got == async::TryRecv::Closed) return false;
      if (got == async::TryRecv::Empty) return true;
      if (rx.size() >= kVideoWriterCapacity - 1) {
        std::uint64_t n = 1;
        for (std::optional<PacedFrame> more; rx.try_recv(more) == async::TryRecv::Value; more.reset()) ++n;
        st.counters.videoFramesSkipped.fetch_add(n);
        waiting_for_key_frame = true;
        if (overflow_line.allow())
          VARO_LOG("info", kModule, "观众 #{} writer 积压已满，丢弃 {} 帧旧画面，等最新关键帧", viewer->id, n);
        continue;
      }
      if (skip_until) {
        if (Clock::now() < *skip_until) {
          waiting_for_key_frame = true;
          st.counters.videoFramesSkipped.fetch_add(1);
          continue;
        }
        skip_until.reset();
      }
      if (last_seq && taken->seq != *last_seq + 1) waiting_for_key_frame = true;
      last_seq = taken->seq;
      if (!taken->key_frame && waiting_for_key_frame) {
        st.counters.videoFramesSkipped.fetch_add(1);
        continue;
      }
      count = taken->packets ? taken->packets->size() : 0;
      if (own.size() < count) own.resize(count);
      for (std::size_t k = 0; k < count; ++k) own[k].assign((*taken->packets)[k].begin(), (*taken->packets)[k].end());
      frame = std::move(taken);
      next = 0;
      started = Clock::now();
      first_out.reset();
      written = bytes = 0;
      if (count == 0) finish(st, std::nullopt);
      else return true;
    }
  }

  Clock::time_point send_at(Clock::time_point now) const {
    return next_send_at ? std::max(*next_send_at, now - kCatchUpCredit) : now;
  }

  // Sends the burst due now.
  void send_burst(SharePublisherState& st) {
    static const std::vector<std::chrono::nanoseconds> no_schedule;
    const auto& schedule = frame->schedule ? *frame->schedule : no_schedule;
    const std::span<rtp::Packet> packets(own.data(), count);
    const auto burst = plan_burst(schedule, count, next, next_send_at, Clock::now(), rx.size() >= kBacklogHalving);
    next_send_at = burst.next_send_at;
    const auto these = packets.subspan(next, burst.packets);
    for (auto& packet : these) {
      rtp::set_header(packet, next_seq++, frame->rtp_timestamp, viewer->video_ssrc, viewer->video_payload_type);
      bytes += rtp::payload_size(packet);
    }
    next += burst.packets;
    const auto write_start = Clock::now();
    auto wrote =
        viewer->video_track ? viewer->video_track->write_burst(these) : RtpTrack::BurstWritten{0, fail("没有视频轨道")};
    const auto took = Clock::now() - write_start;
    written += wrote.packets;
    if (!wrote.status) return finish(st, "write_rtp 返回错误：" + wrote.status.error());
    if (took > kVideoWriteLimit) return finish(st, fmt::format("write_rtp 超时（>{} ms）", kVideoWriteLimit.count()));
    if (!first_out) first_out = Clock::now();
    if (took >= kSlowWrite && slow_line.allow())
      VARO_LOG("info", kModule, "观众 #{} 视频单包写耗时 {} ms（未丢帧，待发积压 {} 帧）", viewer->id,
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), rx.size());
    if (next >= count) finish(st, std::nullopt);
  }

  // The frame is out, or its send failed: counted, and after a failure this viewer waits for a key
  // frame past a short pause.
  void finish(SharePublisherState& st, std::optional<std::string> failure) {
    const PacedFrame f = std::move(*frame);
    frame.reset();
    st.counters.videoPacketsSent.fetch_add(written);
    if (!failure) {
      if (first_out) log_send(f.rtp_timestamp, viewer->id, f.times, f.paced, *first_out, Clock::now());
      if (f.key_frame) waiting_for_key_frame = false;
      st.counters.framesSent.fetch_add(1);
      st.counters.bytesSent.fetch_add(bytes);
      return;
    }
    if (failed_line.allow())
      VARO_LOG("info", kModule, "观众 #{} 视频写失败：{}；本帧{}第 {}/{} 包、已用 {} ms，等待下个关键帧", viewer->id,
               *failure, f.key_frame ? "（关键帧）" : "", written + 1, count,
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    waiting_for_key_frame = true;
    st.counters.sendFailures.fetch_add(1);
    st.counters.videoFramesSkipped.fetch_add(1);
    skip_until = Clock::now() + kSkipAfterFailure;
  }
};

boost::asio::any_io_executor video_send_executor() {
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  };
  // Never destroyed, as the runtime's own threads are not: the thread may still be inside it while
  // static destructors run at exit. Without a thread of its own the video goes on the runtime's.
  static const boost::asio::any_io_executor ex = []() -> boost::asio::any_io_executor {
    auto* l = new Loop();
    auto started = threads::spawn("varo-share-send", [io = &l->io] { io->run(); });
    if (!started) {
      VARO_LOG("warn", kModule, "视频发送线程无法启动，视频改在公共线程池发送");
      delete l;
      return runtime::executor();
    }
    started->detach();
    return l->io.get_executor();
  }();
  return ex;
}

VideoFanOut::VideoFanOut() : wake_(std::make_shared<async::Notify>()) {}
VideoFanOut::~VideoFanOut() = default;

void VideoFanOut::add(async::Receiver<PacedFrame> rx, std::shared_ptr<ShareViewer> viewer) {
  // Every frame handed to the viewer wakes the one sender, as does its channel's end.
  rx.watch(wake_);
  auto m = std::make_unique<Member>();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  m->next_seq = initial_video_seq(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall % 1s).count()),
      static_cast<std::uint32_t>(::getpid()));
  m->rx = std::move(rx);
  m->viewer = std::move(viewer);
  {
    std::lock_guard lk(mu_);
    joining_.push_back(std::move(m));
  }
  wake_->notify_one();
}

runtime::Task<void> run_video_fan_out(std::shared_ptr<VideoFanOut> fan, std::weak_ptr<SharePublisherState> weak,
                                      bool until_empty) {
  std::vector<std::unique_ptr<VideoFanOut::Member>> members;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lk(fan->mu_);
      for (auto& m : fan->joining_) members.push_back(std::move(m));
      fan->joining_.clear();
    }
    std::optional<Clock::time_point> earliest;
    {
      auto st = weak.lock();
      if (!st || st->stopping.load()) co_return;
      // Every viewer's due burst in one pass: the viewers of a frame share its schedule, so one
      // wake of this task serves them all.
      std::erase_if(members, [&](const std::unique_ptr<VideoFanOut::Member>& m) {
        for (;;) {
          if (m->viewer->closed->load()) return true;
          if (!m->frame && !m->take(*st)) return true;
          if (!m->frame) return false;
          const auto now = Clock::now();
          const auto at = m->send_at(now);
          if (at > now) {
            earliest = earliest ? std::min(*earliest, at) : at;
            return false;
          }
          m->send_burst(*st);
        }
      });
    }
    if (until_empty && members.empty()) {
      std::lock_guard lk(fan->mu_);
      if (fan->joining_.empty()) co_return;
    }
    if (earliest) {
      // Between a frame's bursts the sender sleeps on its own timer: a wait that a notification
      // could end early loses its other half at every wake, and an abandoned wait ends by an
      // exception. A frame for a viewer that is idle meanwhile waits at most until this wake.
      if (*earliest > Clock::now()) {
        auto slept = co_await sleep_until(timer, *earliest);
        if (!slept) co_return;
      }
      continue;
    }
    // Idle: the next frame handed out ends the wait; it is bounded so that a viewer that closed
    // and the session's end are noticed.
    const bool woken = co_await fan->wake_->wait_for(1s);
    (void)woken;
  }
}

runtime::Task<void> viewer_video_writer(async::Receiver<PacedFrame> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> weak) {
  auto fan = std::make_shared<VideoFanOut>();
  fan->add(std::move(rx), std::move(viewer));
  co_await run_video_fan_out(fan, std::move(weak), true);
}

runtime::Task<void> viewer_audio_writer(async::Receiver<rtp::Packet> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> weak) {
  auto next_send_at = Clock::now();
  std::optional<Clock::time_point> last_done;
  std::optional<Clock::time_point> skip_until;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (viewer->closed->load()) co_return;
    auto [got, taken] = co_await rx.recv_for(1s);
    if (got == async::TryRecv::Closed) co_return;
    if (got == async::TryRecv::Empty) continue;
    const auto now = Clock::now();
    if (skip_until) {
      if (now < *skip_until) {
        if (auto st = weak.lock()) st->counters.audioWriteSkipped.fetch_add(1);
        continue;
      }
      skip_until.reset();
    }
    if (now > next_send_at) next_send_at = now;
    const auto send_at = next_send_at;
    if (send_at > Clock::now()) {
      auto slept = co_await sleep_until(timer, send_at);
      (void)slept;
    }
    const auto write_start = Clock::now();
    auto wrote = viewer->audio_track ? viewer->audio_track->write(*taken) : Status(fail("没有音频轨道"));
    const auto done = Clock::now();
    const auto took = done - write_start;
    auto st = weak.lock();
    if (wrote && took <= kAudioWriteLimit) {
      if (st) {
        auto& c = st->counters;
        c.audioPacketsWritten.fetch_add(1);
        if (last_done && done - *last_done <= 1s) {
          const auto interval = done - *last_done;
          c.audioIntervalSumUs.fetch_add(micros(interval));
          c.audioIntervalCount.fetch_add(1);
          raise_max(c.audioIntervalMaxUs, micros(interval));
          if (interval > kLongAudioInterval) c.audioIntervalsOver30ms.fetch_add(1);
        }
        raise_max(c.audioWriteMaxUs, micros(took));
      }
      last_done = done;
      next_send_at = send_at + kAudioBlock;
      continue;
    }
    if (st) {
      st->counters.audioWriteFailures.fetch_add(1);
      st->counters.audioSendFailures.fetch_add(1);
    }
    skip_until = done + kSkipAfterFailure;
    next_send_at = done;
    last_done.reset();
  }
}

}  // namespace varo::share::publisher
