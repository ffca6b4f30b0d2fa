#include "share/publishing/viewer_audio.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/applog.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::publisher";
using Clock = std::chrono::steady_clock;

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

bool reachable(const ShareViewer& v) {
  if (v.closed->load()) return false;
  auto since = v.disconnected_since->get();
  return since && !*since;
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A held sound block older than this when the next comes is dropped (100 ns units: 60 ms).
constexpr std::uint64_t kHeldAudioAge = 600'000;

// At most one line a second for the whole session; the counters carry the rest.
std::atomic<std::int64_t> g_last_drop_line_ms{0};

void note_dc_drop(SharePublisherState& st, std::uint64_t viewer_id) {
  const auto total = st.counters.audioDcDropped.fetch_add(1) + 1;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  auto last = g_last_drop_line_ms.load();
  if (now_ms - last < 1000 || !g_last_drop_line_ms.compare_exchange_strong(last, now_ms)) return;
  VARO_LOG("info", kModule, "观众 #{} 音频数据通道积压，丢弃最旧的块（累计 {} 块）", viewer_id, total);
}

}  // namespace

std::vector<std::uint8_t> opus_frame(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> f(3 + packet.size());
  f[0] = kOpusFrameMarker;
  put_u16(f, 1, sequence);
  std::copy(packet.begin(), packet.end(), f.begin() + 3);
  return f;
}

std::uint32_t rtp_audio_timestamp(std::uint32_t offset, std::uint64_t first, std::uint64_t t) {
  const unsigned __int128 distance = t > first ? t - first : 0;
  const auto samples = static_cast<std::uint32_t>((distance * 48'000 + 5'000'000) / 10'000'000);
  return offset + samples;
}

std::optional<std::vector<std::uint8_t>> next_rtp_audio_packet(AudioNumbering& s, std::uint8_t payload_type,
                                                               std::uint32_t ssrc, std::uint64_t t,
                                                               std::span<const std::uint8_t> opus) {
  if (s.last_at_100ns && t <= *s.last_at_100ns) return std::nullopt;
  const bool marker = !s.last_at_100ns || t - *s.last_at_100ns >= 300'001;
  if (!s.first_at_100ns) s.first_at_100ns = t;
  std::vector<std::uint8_t> p(12 + opus.size());
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f));
  put_u16(p, 2, s.next_seq);
  put_u32(p, 4, rtp_audio_timestamp(s.timestamp_start, *s.first_at_100ns, t));
  put_u32(p, 8, ssrc);
  std::copy(opus.begin(), opus.end(), p.begin() + 12);
  s.next_seq = static_cast<std::uint16_t>(s.next_seq + 1);
  s.last_at_100ns = t;
  return p;
}

void deliver_audio_block(SharePublisherState& st, std::span<const std::uint8_t> pcm,
                         const std::vector<std::uint8_t>* opus, std::uint64_t timestamp) {
  auto& k = st.counters;
  const std::uint16_t sequence = st.audio_sequence.fetch_add(1);
  std::vector<std::shared_ptr<ShareViewer>> viewers;
  st.viewers.with([&](const auto& table) {
    viewers.reserve(table.size());
    for (const auto& [id, v] : table) viewers.push_back(v);
  });

  bool reached = false;
  if (opus) {
    for (const auto& v : viewers) {
      if (!reachable(*v)) continue;
      std::optional<std::vector<std::uint8_t>> packet;
      v->audio_numbering->with([&](AudioNumbering& s) {
        packet = next_rtp_audio_packet(s, v->audio_payload_type, v->audio_ssrc, timestamp, *opus);
      });
      if (!packet) continue;
      const auto put = st.audio_writers.with([&](auto& m) {
        auto it = m.find(v->id);
        if (it == m.end()) return async::Sender<rtp::Packet>::TrySend::Closed;
        return it->second.try_send(std::move(*packet));
      });
      using Put = async::Sender<rtp::Packet>::TrySend;
      switch (put.value_or(Put::Closed)) {
        case Put::Sent: reached = true; break;
        case Put::Closed: k.audioWriterClosed.fetch_add(1); break;
        case Put::Full: {
          const auto full = k.audioWriterFull.fetch_add(1) + 1;
          if (full % 256 == 0)
            VARO_LOG("error", kModule,
                     "[share] 音频写通道持续积压（已丢 {} 块）：观众路径中断或带宽不足，需结合连接状态日志判别", full);
          break;
        }
      }
    }
  }

  // Data channels: the block once per viewer, through its queue. Blocks without Opus go out as
  // PCM whatever the switch says, so a viewer never loses sound the track cannot carry.
  //
  // Two blocks go into each queue together, every other block: each frame is still one message,
  // but the stack's data-channel road (its source thread, the SCTP encoder's, the DTLS encoder's,
  // each a thread per viewer) is woken once for the pair instead of once a frame, which is most of
  // what a viewer's sound costs. The page's jitter queue takes the 20 ms this holds the first back.
  if (!opus || !env_is_one(kNoDcAudioEnv)) {
    SharePublisherState::HeldAudioBlock block{
        timestamp, sequence, std::make_shared<const std::vector<std::uint8_t>>(pcm.begin(), pcm.end()),
        opus ? std::make_shared<const std::vector<std::uint8_t>>(opus_frame(sequence, *opus)) : Bytes{}};
    std::optional<SharePublisherState::HeldAudioBlock> held;
    bool hold = false;
    st.dc_held.with([&](std::optional<SharePublisherState::HeldAudioBlock>& slot) {
      // A block held over a gap (a paused or stalled pump) has had its moment: it is dropped.
      if (slot && timestamp > slot->timestamp && timestamp - slot->timestamp <= kHeldAudioAge) held = std::move(slot);
      slot.reset();
      if (!held) {
        slot = std::move(block);
        hold = true;
      }
    });
    if (hold) {
      if (reached) k.audioChunksSent.fetch_add(1);
      return;
    }
    std::size_t queued = 0;
    st.dc_audio.with([&](auto& queues) {
      if (queues.empty()) return;
      for (const auto& v : viewers) {
        if (!reachable(*v)) continue;
        auto it = queues.find(v->id);
        if (it == queues.end()) continue;
        std::size_t put = 0;
        for (const auto* b : {&*held, &block}) {
          switch (it->second.send_evicting(v->opus && b->opus ? b->opus : b->pcm)) {
            case async::Sender<Bytes>::Evict::Sent: ++put; break;
            case async::Sender<Bytes>::Evict::SentDroppedOldest:
              ++put;
              note_dc_drop(st, v->id);
              break;
            case async::Sender<Bytes>::Evict::Closed: break;
          }
        }
        queued = std::max(queued, put);
      }
    });
    // Blocks without Opus reach a viewer only here: each queued one counts.
    if (!opus && !reached && queued > 0) k.audioChunksSent.fetch_add(queued);
    else if (reached) k.audioChunksSent.fetch_add(1);
    return;
  }
  if (reached) k.audioChunksSent.fetch_add(1);
}

}  // namespace varo::share

namespace varo::share::publisher {

void on_viewer_data_channel(const std::shared_ptr<SharePublisherState>& st, std::uint64_t viewer_id,
                            std::shared_ptr<ViewerDataChannel> channel) {
  std::shared_ptr<ViewerDataChannel> replaced;
  st->data_channels.with([&](auto& m) {
    auto& slot = m[viewer_id];
    replaced = std::exchange(slot, channel);
  });
  if (replaced && replaced != channel) replaced->close();
  auto [tx, rx] = async::make_channel<Bytes>(kDataChannelAudioCapacity);
  // Replacing the older sending end closes that queue; its sender ends once it has drained it.
  st->dc_audio.with([&](auto& m) { m[viewer_id] = tx; });
  tx.reset();
  runtime::spawn(viewer_audio_sender(std::move(channel), viewer_id, std::move(rx), st));
}

runtime::Task<void> viewer_audio_sender(std::shared_ptr<ViewerDataChannel> channel, std::uint64_t viewer_id,
                                        async::Receiver<Bytes> frames, std::weak_ptr<SharePublisherState> weak) {
  std::optional<Clock::time_point> last_line;
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    if (weak.expired()) co_return;
    // No hold on the session while a send is pending: a stalled channel cannot keep it alive.
    const Status sent = co_await channel->send(*frame);
    auto st = weak.lock();
    if (!st) co_return;
    if (sent) {
      st->counters.audioDcSent.fetch_add(1);
      continue;
    }
    const auto failures = st->counters.audioDcFailures.fetch_add(1) + 1;
    st->counters.audioSendFailures.fetch_add(1);
    const auto now = Clock::now();
    if (!last_line || now - *last_line >= std::chrono::seconds(1)) {
      last_line = now;
      VARO_LOG("info", kModule, "观众 #{} 音频数据通道发送失败（累计 {} 次，块 20ms/{}B）", viewer_id, failures,
               (*frame)->size());
    }
  }
}

}  // namespace varo::share::publisher
