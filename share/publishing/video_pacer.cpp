#include "share/publishing/video_pacer.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/applog.hpp"

namespace varo::share::video_pacer {

namespace {
constexpr const char* kModule = "varo_vodorez_lib::share::publisher";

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

struct Distributor {
  std::optional<std::chrono::steady_clock::time_point> last_full_line;

  void hand_out(SharePublisherState& st, const QueuedFrame& f) {
    auto writers = st.video_writers.get().value_or(std::map<std::uint64_t, async::Sender<PacedFrame>>{});
    std::set<std::uint64_t> skip;
    st.viewers.with([&](const auto& table) {
      for (const auto& [id, v] : table) {
        bool away = v->closed->load() || v->hidden->load();
        if (auto since = v->disconnected_since->get(); since && *since) away = true;
        if (away) skip.insert(id);
      }
    });
    std::uint64_t full = 0;
    for (auto& [id, tx] : writers) {
      if (skip.contains(id)) continue;
      switch (tx.try_send(PacedFrame{f.payload, f.seq, f.rtp_timestamp, f.key_frame})) {
        case async::Sender<PacedFrame>::TrySend::Sent: break;
        case async::Sender<PacedFrame>::TrySend::Closed: st.counters.pacerNoViewerDropped.fetch_add(1); break;
        case async::Sender<PacedFrame>::TrySend::Full: {
          ++full;
          const auto now = std::chrono::steady_clock::now();
          if (!last_full_line || now - *last_full_line >= std::chrono::seconds(1)) {
            last_full_line = now;
            VARO_LOG("info", kModule, "观众 #{} writer 通道满（容量 {} 帧）：本帧{}已丢", id, kVideoWriterCapacity,
                     f.key_frame ? "（关键帧）" : "");
          }
          break;
        }
      }
    }
    st.counters.pacerWriterDropped.fetch_add(full);
  }
};

}  // namespace

std::uint32_t rtp_ticks(std::chrono::nanoseconds duration) {
  const double d = static_cast<double>(duration.count()) / 1e9 * 90000.0;
  if (!(d > 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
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

void push_frame(SharePublisherState& st, std::vector<std::uint8_t> bytes, std::chrono::nanoseconds duration) {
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
    enqueue(q, QueuedFrame{std::move(payload), seq, ts, key});
  });
  if (filed) st.pacer_wake->notify_one();
}

runtime::Task<void> run(std::weak_ptr<SharePublisherState> weak) {
  Distributor out;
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
        out.hand_out(*st, *frame);
        continue;
      }
      wake = st->pacer_wake;
    }
    // Waits holding no strong reference: a stopped session is not kept alive by its pacer.
    co_await wake->wait();
  }
}

}  // namespace varo::share::video_pacer
