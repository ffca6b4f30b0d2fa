#include "share/publishing/video_pacer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>

#include "core/applog.hpp"

namespace varo::share::video_pacer {

namespace {
constexpr const char* kModule = "varo_vodorez_lib::share::publisher";
constexpr std::uint64_t kAdaptiveSkipTrigger = 20;
constexpr std::uint32_t kAdaptivePercent = 70;
constexpr std::chrono::seconds kAdaptiveHold{90};

// Files a frame by the queue rules: overflow drops up to the next key frame, and a queue that had
// to drop everything takes nothing until a key frame comes.
void enqueue(PacerQueue& q, QueuedFrame frame) {
  if (q.awaiting_key_frame) {
    if (!frame.key_frame) {
      ++q.dropped;
      return;
    }
    q.awaiting_key_frame = false;
  }
  if (q.frames.size() < q.max_frames) {
    q.frames.push_back(std::move(frame));
    return;
  }
  if (frame.key_frame) {
    q.dropped += q.frames.size();
    q.frames.clear();
    q.frames.push_back(std::move(frame));
    return;
  }
  q.frames.pop_front();
  ++q.dropped;
  while (!q.frames.empty() && !q.frames.front().key_frame) {
    q.frames.pop_front();
    ++q.dropped;
  }
  if (q.frames.empty()) {
    q.awaiting_key_frame = true;
    ++q.dropped;
    return;
  }
  q.frames.push_back(std::move(frame));
}

using Clock = std::chrono::steady_clock;

bool adaptive_from_env() {
  const char* v = std::getenv("VARO_SHARE_ADAPTIVE_PACING");
  return v && std::string_view(v) == "1";
}

// The pacer task's own state across frames: when it last wrote a full-channel line, the windowed
// counters of its statistics line.
struct Pacer {
  std::optional<Clock::time_point> last_full_line;
  std::optional<Clock::time_point> next_report;
  bool have_baseline = false;
  std::array<std::uint64_t, 8> baseline{};
  std::array<std::uint64_t, 8> window{};

  // Packet lists of frames before, used again once no writer holds them any more: a frame then
  // costs the pacer no allocation per packet. Frames a stalled viewer keeps waiting get lists of
  // their own beyond these.
  static constexpr std::size_t kSpareLists = 16;
  std::vector<std::shared_ptr<std::vector<rtp::Packet>>> spare;

  std::shared_ptr<std::vector<rtp::Packet>> free_list() {
    for (auto& l : spare)
      if (l.use_count() == 1) {
        // The last writer let go of it on its own thread; what it read is done before this write.
        std::atomic_thread_fence(std::memory_order_acquire);
        return l;
      }
    auto l = std::make_shared<std::vector<rtp::Packet>>();
    if (spare.size() < kSpareLists) spare.push_back(l);
    return l;
  }

  void hand_out(SharePublisherState& st, const QueuedFrame& f,
                const std::shared_ptr<const std::vector<rtp::Packet>>& shared_packets,
                const std::vector<std::chrono::nanoseconds>& schedule, double rate) {
    const auto& packets = *shared_packets;
    auto writers = st.video_writers.get().value_or(std::map<std::uint64_t, async::Sender<PacedFrame>>{});
    std::set<std::uint64_t> skip;
    st.viewers.with([&](const auto& table) {
      for (const auto& [id, v] : table) {
        bool away = v->closed->load() || v->hidden->load();
        if (auto since = v->disconnected_since->get(); since && *since) away = true;
        if (away) skip.insert(id);
      }
    });
    std::size_t payload_bytes = 0;
    for (const auto& p : packets) payload_bytes += rtp::payload_size(p);
    std::uint64_t full = 0;
    const auto paced = Clock::now();
    const auto shared_schedule = std::make_shared<const std::vector<std::chrono::nanoseconds>>(schedule);
    for (auto& [id, tx] : writers) {
      if (skip.contains(id)) continue;
      switch (tx.try_send(
          PacedFrame{shared_packets, shared_schedule, f.seq, f.rtp_timestamp, f.key_frame, f.times, paced})) {
        case async::Sender<PacedFrame>::TrySend::Sent: break;
        case async::Sender<PacedFrame>::TrySend::Closed: st.counters.pacerNoViewerDropped.fetch_add(1); break;
        case async::Sender<PacedFrame>::TrySend::Full: {
          ++full;
          const auto now = Clock::now();
          if (!last_full_line || now - *last_full_line >= std::chrono::seconds(1)) {
            last_full_line = now;
            VARO_LOG("info", kModule,
                     "观众 #{} writer 通道满（容量 {} 帧）：本帧 {}{} 包 {} KB，按 {:.1} Mbps 排空需 {:.0} ms", id,
                     kVideoWriterCapacity, f.key_frame ? "关键帧 " : "", packets.size(), payload_bytes / 1024,
                     rate / 1e6, static_cast<double>(payload_bytes) * 8000.0 / rate);
          }
          break;
        }
      }
    }
    st.counters.pacerWriterDropped.fetch_add(full);
  }

  // The statistics line every 5 s; returns the window's skipped frames when a line was written.
  std::optional<std::uint64_t> report(SharePublisherState& st, double rate) {
    auto& c = st.counters;
    const std::array<std::uint64_t, 8> now_values{
        c.pacerEnqueued.load(),        c.framesSent.load(),
        c.videoPacketsSent.load(),     st.pacer_queue.with([](const PacerQueue& q) { return q.dropped; }).value_or(0),
        c.pacerNoViewerDropped.load(), c.pacerWriterDropped.load(),
        c.videoFramesSkipped.load(),   c.packetizeDropped.load()};
    if (have_baseline) {
      for (std::size_t i = 0; i < now_values.size(); ++i)
        window[i] += now_values[i] > baseline[i] ? now_values[i] - baseline[i] : 0;
    }
    have_baseline = true;
    baseline = now_values;
    const auto now = Clock::now();
    if (next_report && *next_report > now) return std::nullopt;
    next_report = now + std::chrono::seconds(5);
    const auto queued = st.pacer_queue.with([](const PacerQueue& q) { return q.frames.size(); }).value_or(0);
    const auto writers = st.video_writers.with([](const auto& m) { return m.size(); }).value_or(0);
    const auto viewers = st.viewers.with([](const auto& m) { return m.size(); }).value_or(0);
    VARO_LOG(
        "info", kModule,
        "发送节奏[视频] 入队 {} 发出 {}帧/{}包 队列丢 {} 无观众丢 {} 通道满丢 {} 跳帧 {} 空包丢 {} 在队 {} · 节奏 {:.1} Mbps · writer {} 观众 {}",
        window[0], window[1], window[2], window[3], window[4], window[5], window[6], window[7], queued, rate / 1e6,
        writers, viewers);
    const auto skipped = window[6];
    window.fill(0);
    return skipped;
  }

  void adapt(SharePublisherState& st, std::uint64_t skipped, double rate) {
    const auto writers = st.video_writers.with([](const auto& m) { return m.size(); }).value_or(0);
    st.adaptive_pacing_until.with([&](std::optional<Clock::time_point>& until) {
      const auto now = Clock::now();
      if (skipped >= kAdaptiveSkipTrigger && writers > 0) {
        const bool active = until && *until > now;
        until = now + kAdaptiveHold;
        if (!active)
          VARO_LOG(
              "info", kModule,
              "自适应降速 触发：单窗跳帧 {} ≥ {} 且 writer {} 在场，节奏上限降至 {}%（上限 {:.1} → {:.1} Mbps），维持 {}s（无触发自动回满）",
              skipped, kAdaptiveSkipTrigger, writers, kAdaptivePercent, rate / 1e6,
              rate * kAdaptivePercent / 100.0 / 1e6, kAdaptiveHold.count());
      } else if (until && now >= *until) {
        until.reset();
        VARO_LOG("info", kModule, "自适应降速 恢复：维持期内无新触发，节奏上限回 {:.1} Mbps", rate / 1e6);
      }
    });
  }
};

}  // namespace

std::uint32_t rtp_ticks(std::chrono::nanoseconds duration) {
  const double d = static_cast<double>(duration.count()) / 1e9 * 90000.0;
  if (!(d > 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(d);
}

bool is_key_frame(bool h264, std::span<const std::uint8_t> b) {
  if (!h264) return b.size() >= 10 && (b[0] & 1) == 0 && b[3] == 0x9D && b[4] == 0x01 && b[5] == 0x2A;
  std::size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (i + 3 < b.size() && (b[i + 3] & 0x1F) == 5) return true;
      i += 3;
    } else if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      if (i + 4 < b.size() && (b[i + 4] & 0x1F) == 5) return true;
      i += 4;
    } else {
      ++i;
    }
  }
  return false;
}

void push_frame(SharePublisherState& st, std::vector<std::uint8_t> bytes, std::chrono::nanoseconds duration,
                FrameTimes times) {
  auto writers = st.video_writers.with([](const auto& m) { return m.size(); });
  if (!writers || *writers == 0) {
    st.counters.pacerNoViewerDropped.fetch_add(1);
    return;
  }
  const std::uint32_t ts = st.rtp_clock.fetch_add(rtp_ticks(duration));
  const bool key = is_key_frame(st.h264.load(), bytes);
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const bool filed = st.pacer_queue.with([&](PacerQueue& q) {
    const std::uint64_t seq = st.counters.pacerEnqueued.fetch_add(1);
    enqueue(q, QueuedFrame{std::move(payload), seq, ts, key, times});
  });
  if (filed) st.pacer_wake->notify_one();
}

bool adaptive_pacing_enabled() {
  static const bool on = adaptive_from_env();
  return on;
}

std::uint64_t pacing_rate(std::optional<std::uint32_t> bitrate, bool adaptive_active) {
  std::uint64_t r = 6'000'000;
  if (bitrate) {
    const double want = static_cast<double>(*bitrate) * 1.5;
    r = want <= 0 ? 0 : want >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(want);
    r = std::clamp<std::uint64_t>(r, 2'000'000, 16'000'000);
  }
  if (adaptive_active) r = static_cast<std::uint32_t>(r) * std::uint64_t{kAdaptivePercent} / 100 & 0xFFFFFFFFu;
  return r;
}

std::vector<std::chrono::nanoseconds> send_schedule(const std::vector<rtp::Packet>& packets, double rate) {
  std::vector<std::chrono::nanoseconds> out;
  out.reserve(packets.size() + 1);
  std::uint64_t bytes = 0;
  out.emplace_back(0);
  for (const auto& p : packets) {
    bytes += rtp::payload_size(p);
    out.emplace_back(static_cast<std::int64_t>(std::llround(8.0 * static_cast<double>(bytes) / rate * 1e9)));
  }
  return out;
}

namespace {

// Packetizes one frame with the session's packetizer, remade when the codec changed, into `out`;
// a frame it cannot cut leaves `out` empty.
void packetize(SharePublisherState& st, const QueuedFrame& f, std::vector<rtp::Packet>& out) {
  const bool h264 = st.h264.load();
  const auto cut = st.packetizer.with([&](std::unique_ptr<rtp::Packetizer>& p) {
    if (!p || p->h264() != h264) {
      std::random_device rd;
      p = std::make_unique<rtp::Packetizer>(h264, rd(), static_cast<std::uint16_t>(rd()));
    }
    return p->packetize_into(*f.payload, out).has_value();
  });
  if (!cut || !*cut) out.clear();
}

}  // namespace

runtime::Task<void> run(std::weak_ptr<SharePublisherState> weak) {
  Pacer out;
  for (;;) {
    std::shared_ptr<async::Notify> wake;
    {
      auto st = weak.lock();
      if (!st || st->stopping.load()) co_return;
      std::optional<QueuedFrame> frame;
      st->pacer_queue.with([&](PacerQueue& q) {
        if (q.frames.empty()) return;
        frame = std::move(q.frames.front());
        q.frames.pop_front();
      });
      if (frame) {
        auto packets = out.free_list();
        packetize(*st, *frame, *packets);
        if (packets->empty()) {
          st->counters.packetizeDropped.fetch_add(1);
          continue;
        }
        const auto bitrate = st->video_profile.with([](const publishing::VideoLayerProfile& v) { return v.bitrate; });
        bool reduced = false;
        if (adaptive_pacing_enabled())
          reduced = st->adaptive_pacing_until
                        .with([](const auto& until) { return until && *until > std::chrono::steady_clock::now(); })
                        .value_or(false);
        const double rate = static_cast<double>(pacing_rate(bitrate, reduced));
        const auto schedule = send_schedule(*packets, rate);
        out.hand_out(*st, *frame, packets, schedule, rate);
        if (auto skipped = out.report(*st, rate); skipped && adaptive_pacing_enabled()) out.adapt(*st, *skipped, rate);
        continue;
      }
      wake = st->pacer_wake;
    }
    // Waits holding no strong reference: a stopped session is not kept alive by its pacer.
    co_await wake->wait();
  }
}

}  // namespace varo::share::video_pacer
