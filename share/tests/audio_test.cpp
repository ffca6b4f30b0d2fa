// The share's sound: Opus blocks, the mix and the play queues, the viewers' RTP headers, the
// hand-over to the viewers (each block once per viewer, no viewer waiting on another), and the
// audio pump over the stand-in helper (silence bridging, device recovery, the stream's end).
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <set>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/publishing/webrtc_peer.hpp"
#include "share/session/audio_codec.hpp"
#include "share/session/audio_mixer.hpp"
#include "share/session/audio_pump.hpp"

namespace varo::share {
namespace {

using namespace std::chrono_literals;
using namespace media::testsupport;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> pcm_of(std::int16_t left, std::int16_t right) {
  std::vector<std::uint8_t> b(3840);
  for (std::size_t i = 0; i < 3840; i += 4) {
    b[i] = static_cast<std::uint8_t>(left);
    b[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(left) >> 8);
    b[i + 2] = static_cast<std::uint8_t>(right);
    b[i + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(right) >> 8);
  }
  return b;
}

std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
}

std::vector<std::uint8_t> tone_block(double hz, std::size_t block_index) {
  std::vector<std::uint8_t> b(3840);
  for (std::size_t f = 0; f < 960; ++f) {
    const double t = static_cast<double>(block_index * 960 + f) / 48000.0;
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * t));
    for (int c = 0; c < 2; ++c) {
      b[4 * f + 2 * c] = static_cast<std::uint8_t>(v);
      b[4 * f + 2 * c + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
  }
  return b;
}

// ---- Opus ------------------------------------------------------------------------------------

TEST(OpusBlocks, SettingsFollowTheFecSwitchAtCreation) {
  struct Case {
    std::optional<std::string> fec;
    bool on;
  };
  for (const auto& c : {Case{std::nullopt, false}, Case{"1", true}, Case{"true", false}, Case{"0", false}}) {
    ScopedEnv env(audio_codec::kFecEnv, c.fec);
    auto e = audio_codec::create_opus_encoder();
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->bitrate(), 128000);
    EXPECT_EQ(e->fec(), c.on) << c.fec.value_or("(unset)");
    EXPECT_EQ(e->packet_loss_percent(), c.on ? 10 : 0);
  }
}

TEST(OpusBlocks, ATonePassesThroughEncoderAndDecoder) {
  auto e = audio_codec::create_opus_encoder();
  ASSERT_TRUE(e) << e.error();
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<std::int16_t> decoded;
  for (std::size_t i = 0; i < 50; ++i) {
    auto packet = audio_codec::encode_block(*e, tone_block(440, i));
    ASSERT_TRUE(packet) << packet.error();
    ASSERT_GT(packet->size(), 0u);
    ASSERT_LT(packet->size(), 1000u);
    std::int16_t out[960 * 2];
    ASSERT_EQ(opus_decode(d, packet->data(), static_cast<opus_int32>(packet->size()), out, 960, 0), 960);
    decoded.insert(decoded.end(), out, out + 1920);
  }
  opus_decoder_destroy(d);
  // Zero crossings of the left channel over the last 0.5 s.
  int crossings = 0;
  for (std::size_t i = 2 * 24000 + 2; i < decoded.size(); i += 2)
    if ((decoded[i - 2] < 0) != (decoded[i] < 0)) ++crossings;
  EXPECT_NEAR(crossings / 2.0 / 0.5, 440.0, 440.0 * 0.02);
}

TEST(OpusBlocks, RefusesABlockOfAnotherLength) {
  auto e = audio_codec::create_opus_encoder();
  ASSERT_TRUE(e) << e.error();
  std::vector<std::uint8_t> short_block(3838);
  auto r = audio_codec::encode_block(*e, short_block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PCM 块长度不对：期望 3840 字节，实际 3838");
}

// ---- Mixing and the play queues ----------------------------------------------------------------

TEST(AudioMix, SaturatesAndGivesWayToTheRightLength) {
  struct Case {
    std::vector<std::uint8_t> game, mic;
    std::int16_t left, right;
    std::size_t size;
  };
  const std::vector<Case> cases{
      {pcm_of(30000, -30000), pcm_of(10000, -10000), 32767, -32768, 3840},
      {pcm_of(100, -5), pcm_of(23, 5), 123, 0, 3840},
      {pcm_of(7, 7), std::vector<std::uint8_t>(100, 1), 7, 7, 3840},    // microphone of another length
      {std::vector<std::uint8_t>(100, 1), pcm_of(9, -9), 9, -9, 3840},  // game of another length
      {std::vector<std::uint8_t>(100, 1), std::vector<std::uint8_t>(10, 1), 0, 0, 3840},
  };
  for (const auto& c : cases) {
    auto g = c.game;
    audio_mixer::mix_into(g, c.mic);
    ASSERT_EQ(g.size(), c.size);
    EXPECT_EQ(sample_at(g, 0), c.left);
    EXPECT_EQ(sample_at(g, 1), c.right);
    EXPECT_EQ(sample_at(g, 1919), c.right);
  }
}

media::capture::CaptureRecord block_at(std::uint64_t ts, std::size_t bytes = 3840, std::uint8_t kind = 1) {
  media::capture::CaptureRecord r;
  r.payload.assign(bytes, 1);
  r.timestamp = ts;
  r.duration = 200'000;
  r.kind = kind;
  return r;
}

TEST(SourceQueue, RejectsBadBlocksAndAnchorsOnTheFirstAndEarlyOnes) {
  audio_mixer::SourceQueue q;
  const auto t0 = Clock::now();
  q.push(block_at(0), t0);                   // timestamp 0
  q.push(block_at(1'000'000, 0), t0);        // empty
  q.push(block_at(1'000'000, 3840, 2), t0);  // not sound: dropped without counting
  EXPECT_EQ(q.rejected, 2u);
  EXPECT_TRUE(q.empty());
  q.push(block_at(1'000'000), t0);
  ASSERT_TRUE(q.anchor());
  EXPECT_EQ(q.anchor()->at, t0);
  q.push(block_at(1'000'000), t0 + 5ms);  // not above the last one
  EXPECT_EQ(q.rejected, 3u);
  // On time: its target is the anchor plus its media distance.
  q.push(block_at(1'200'000), t0 + 30ms);
  EXPECT_EQ(q.anchor()->at, t0);
  EXPECT_EQ(q.max_lateness_us, 10'000u);
  // Early: it re-anchors the queue and its target is its arrival.
  q.push(block_at(2'000'000), t0 + 40ms);
  EXPECT_EQ(q.anchor()->timestamp, 2'000'000u);
  EXPECT_EQ(q.anchor()->at, t0 + 40ms);
  ASSERT_EQ(q.size(), 3u);
  // More than 200 ms past their targets: dropped as expired; the next one is handed out early.
  auto e = q.pop_due(t0 + 221ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->block.timestamp, 2'000'000u);
  EXPECT_EQ(q.expired, 2u);
  q.push(block_at(2'400'000), t0 + 300ms);  // 220 ms past its target already: expires at once
  EXPECT_EQ(q.expired, 3u);
  q.push(block_at(2'600'000), t0 + 230ms);
  q.clear();
  EXPECT_EQ(q.cleared, 1u);
  EXPECT_FALSE(q.anchor());
}

TEST(AudioRecovery, BudgetDetailAndAttempts) {
  struct Case {
    std::uint32_t budget;
    std::chrono::seconds since;
    std::uint32_t new_budget, limit;
  };
  for (const auto& c :
       {Case{2, 30s, 2, 2}, Case{2, 121s, 12, 6}, Case{0, 10s, 0, 0}, Case{12, 0s, 12, 6}, Case{5, 119s, 5, 5}}) {
    const auto p = plan_recovery(c.budget, c.since);
    EXPECT_EQ(p.budget, c.new_budget);
    EXPECT_EQ(p.limit, c.limit);
  }
  EXPECT_EQ(recovery_detail("声音采集失败（stage=x, hresult=0x88890004：设备）"), "hresult=0x88890004：设备）");
  const std::string long_text(100, 'a');
  EXPECT_EQ(recovery_detail(long_text), std::string(80, 'a'));
}

// ---- RTP headers ---------------------------------------------------------------------------------

TEST(ViewerRtp, TimestampsMarkersAndSequence) {
  AudioNumbering s;
  s.timestamp_start = 0xFFFFFF00u;
  s.next_seq = 65535;
  const std::vector<std::uint8_t> opus{9, 8, 7};
  auto ts_of = [](const std::vector<std::uint8_t>& p) {
    return (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  };
  struct Step {
    std::uint64_t t;
    bool sent, marker;
    std::uint32_t ts;
    std::uint16_t seq;
  };
  const std::vector<Step> steps{
      {10'000'000, true, true, 0xFFFFFF00u, 65535},      // first packet: marker, the offset
      {10'200'000, true, false, 0xFFFFFF00u + 960, 0},   // 20 ms: +960, sequence wraps
      {10'500'000, true, false, 0xFFFFFF00u + 2400, 1},  // 30 ms later: no marker
      {10'800'001, true, true, 0xFFFFFF00u + 3840, 2},   // 30.0001 ms: marker
      {10'800'001, false, false, 0, 0},                  // not after the last: nothing
      {10'800'105, true, false, 0xFFFFFF00u + 3841, 3},  // 104 units: +0, 105 units from the first: +1
  };
  for (const auto& st : steps) {
    auto p = next_rtp_audio_packet(s, 111, 0x01020304, st.t, opus);
    ASSERT_EQ(p.has_value(), st.sent) << st.t;
    if (!p) continue;
    ASSERT_EQ(p->size(), 15u);
    EXPECT_EQ((*p)[0], 0x80);
    EXPECT_EQ((*p)[1], (st.marker ? 0x80 : 0) | 111) << st.t;
    EXPECT_EQ(((*p)[2] << 8) | (*p)[3], st.seq) << st.t;
    EXPECT_EQ(ts_of(*p), st.ts) << st.t;
    EXPECT_EQ((*p)[8], 1);
    EXPECT_EQ((*p)[11], 4);
    EXPECT_EQ((*p)[14], 7);
  }
  EXPECT_EQ(rtp_audio_timestamp(0, 0, 104), 0u);
  EXPECT_EQ(rtp_audio_timestamp(0, 0, 105), 1u);
}

// ---- Hand-over to the viewers ----------------------------------------------------------------------

// A data channel that records what it was given; with `stall` its sends never complete.
class RecordingChannel final : public ViewerDataChannel {
 public:
  explicit RecordingChannel(bool stall = false) : stall_(stall) {}
  runtime::Task<Status> send(Bytes message) override {
    if (stall_) {
      co_await release_.wait();
      co_return fail("closed");
    }
    std::lock_guard lk(mu_);
    frames_.push_back(*message);
    co_return Status{};
  }
  void close() override {
    closed_ = true;
    release_.notify_all();
  }
  std::vector<std::vector<std::uint8_t>> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::atomic<bool> closed_{false};

 private:
  bool stall_;
  async::Notify release_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

struct Viewers {
  Viewers() {
    runtime::start(2, 2);
    SharePublisherState::Init init;
    st = std::make_shared<SharePublisherState>(std::move(init));
  }
  ~Viewers() { runtime::block_on(publisher::close_all_viewers(st)); }
  // A connected viewer with an audio writer channel (kept by the test) and, when asked, a channel.
  std::shared_ptr<ShareViewer> add(bool opus, std::shared_ptr<RecordingChannel> channel = nullptr) {
    auto v = std::make_shared<ShareViewer>();
    v->id = st->next_viewer_id.fetch_add(1);
    v->opus = opus;
    v->connected->store(true);
    auto [tx, rx] = async::make_channel<rtp::Packet>(kAudioWriterCapacity);
    st->audio_writers.with([&](auto& m) { m[v->id] = tx; });
    writers.push_back(std::move(rx));
    st->viewers.with([&](auto& m) { m[v->id] = v; });
    if (channel) publisher::on_viewer_data_channel(st, v->id, channel);
    return v;
  }
  std::shared_ptr<SharePublisherState> st;
  std::vector<async::Receiver<rtp::Packet>> writers;
};

std::uint16_t seq_of(const std::vector<std::uint8_t>& frame) {
  return static_cast<std::uint16_t>((frame[1] << 8) | frame[2]);
}

TEST(AudioDelivery, EachViewerGetsEachBlockOnceInItsForm) {
  Viewers v;
  auto opus_channel = std::make_shared<RecordingChannel>();
  auto pcm_channel = std::make_shared<RecordingChannel>();
  v.add(true, opus_channel);
  v.add(false, pcm_channel);
  const std::vector<std::uint8_t> packet{1, 2, 3, 4};
  const auto pcm = pcm_of(5, 6);
  std::size_t rtp_packets = 0;
  for (int i = 0; i < 20; ++i) {
    deliver_audio_block(*v.st, pcm, &packet, 1'000'000 + i * 200'000);
    for (auto& w : v.writers) {
      std::optional<rtp::Packet> b;
      while (w.try_recv(b) == async::TryRecv::Value) ++rtp_packets;
    }
  }
  EXPECT_EQ(rtp_packets, 40u);
  // Two blocks without Opus: PCM for everyone (they go onto the channels as a pair).
  deliver_audio_block(*v.st, pcm, nullptr, 5'000'000);
  deliver_audio_block(*v.st, pcm, nullptr, 5'200'000);
  ASSERT_TRUE(eventually([&] { return opus_channel->frames().size() == 22 && pcm_channel->frames().size() == 22; }));
  std::this_thread::sleep_for(50ms);
  const auto opus_frames = opus_channel->frames();
  ASSERT_EQ(opus_frames.size(), 22u);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(opus_frames[i].size(), 7u);
    EXPECT_EQ(opus_frames[i][0], 0x02);
    EXPECT_TRUE(seen.insert(seq_of(opus_frames[i])).second) << "sequence played twice";
    EXPECT_EQ(seq_of(opus_frames[i]), i);
  }
  EXPECT_EQ(opus_frames[20], pcm);
  EXPECT_EQ(opus_frames[21], pcm);
  for (const auto& f : pcm_channel->frames()) EXPECT_EQ(f, pcm);
  EXPECT_EQ(pcm_channel->frames().size(), 22u);
  EXPECT_EQ(v.st->counters.audioDcSent.load(), 44u);
  EXPECT_EQ(v.st->counters.audioChunksSent.load(), 22u);
  EXPECT_EQ(v.st->audio_sequence.load(), 22);
}

// The data channels get the blocks two at a time, each still one message and in order: the first
// of a pair waits for the second, and one held over a gap of the pump (here 100 ms) is dropped.
TEST(AudioDelivery, DataChannelBlocksGoInPairs) {
  Viewers v;
  auto ch = std::make_shared<RecordingChannel>();
  v.add(true, ch);
  const std::vector<std::uint8_t> packet{7};
  const auto pcm = pcm_of(2, 3);
  deliver_audio_block(*v.st, pcm, &packet, 1'000'000);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ch->frames().empty());
  deliver_audio_block(*v.st, pcm, &packet, 1'200'000);
  ASSERT_TRUE(eventually([&] { return ch->frames().size() == 2; }));
  deliver_audio_block(*v.st, pcm, &packet, 1'400'000);  // held
  deliver_audio_block(*v.st, pcm, &packet, 2'400'000);  // 100 ms later: the held one is dropped
  deliver_audio_block(*v.st, pcm, &packet, 2'600'000);
  ASSERT_TRUE(eventually([&] { return ch->frames().size() == 4; }));
  std::this_thread::sleep_for(50ms);
  const auto frames = ch->frames();
  ASSERT_EQ(frames.size(), 4u);
  std::vector<std::uint16_t> seqs;
  for (const auto& f : frames) seqs.push_back(seq_of(f));
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{0, 1, 3, 4}));
  EXPECT_EQ(v.st->counters.audioDcSent.load(), 4u);
}

TEST(AudioDelivery, AStalledChannelDelaysNobodyAndKeepsOnlyTheNewestBlocks) {
  Viewers v;
  auto stalled = std::make_shared<RecordingChannel>(true);
  auto healthy = std::make_shared<RecordingChannel>();
  v.add(true, stalled);
  v.add(true, healthy);
  const std::vector<std::uint8_t> packet{1, 2, 3};
  const auto pcm = pcm_of(0, 0);
  Clock::duration longest{};
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    deliver_audio_block(*v.st, pcm, &packet, 1'000'000 + i * 200'000);
    longest = std::max(longest, Clock::now() - t);
    for (auto& w : v.writers) {  // the RTP writers keep up
      std::optional<rtp::Packet> b;
      while (w.try_recv(b) == async::TryRecv::Value) b.reset();
    }
    std::this_thread::sleep_for(2ms);
  }
  // The hand-over never waits on a channel (a generous bound, not a timing check).
  EXPECT_LT(longest, 500ms);
  ASSERT_TRUE(eventually([&] {
    const auto f = healthy->frames();
    return !f.empty() && seq_of(f.back()) == 199;
  }));
  const auto got = healthy->frames().size();
  EXPECT_GE(got, 190u);
  // The stalled viewer's queue holds about a second of sound; older blocks made room and were
  // counted (with any the healthy one lost under load).
  EXPECT_EQ(v.st->counters.audioDcDropped.load(), (200u - kDataChannelAudioCapacity - 1) + (200u - got));
  EXPECT_EQ(v.st->counters.audioWriterFull.load(), 0u);
}

TEST(AudioDelivery, SwitchesClosedViewersAndWriterQueues) {
  Viewers v;
  auto ch = std::make_shared<RecordingChannel>();
  auto gone = std::make_shared<RecordingChannel>();
  auto viewer = v.add(true, ch);
  auto closed = v.add(true, gone);
  closed->closed->store(true);
  auto away = v.add(false);
  away->disconnected_since->set(Clock::now());
  const std::vector<std::uint8_t> packet{1};
  const auto pcm = pcm_of(1, 1);
  {
    ScopedEnv no_dc(kNoDcAudioEnv, "1");
    deliver_audio_block(*v.st, pcm, &packet, 1'000'000);  // Opus block: RTP only
    deliver_audio_block(*v.st, pcm, nullptr, 1'200'000);  // PCM block: still on the data channel
  }
  {
    ScopedEnv other(kNoDcAudioEnv, "true");
    deliver_audio_block(*v.st, pcm, &packet, 1'400'000);
  }
  ASSERT_TRUE(eventually([&] { return ch->frames().size() == 2; }));
  EXPECT_EQ(ch->frames()[0], pcm);
  EXPECT_EQ(ch->frames()[1][0], 0x02);
  EXPECT_EQ(seq_of(ch->frames()[1]), 2);
  EXPECT_TRUE(gone->frames().empty());
  // RTP: the open viewer got two packets (a third block after four fills its writer queue).
  std::optional<rtp::Packet> b;
  int packets = 0;
  while (v.writers[0].try_recv(b) == async::TryRecv::Value) ++packets;
  EXPECT_EQ(packets, 2);
  for (int i = 0; i < 5; ++i) deliver_audio_block(*v.st, pcm, &packet, 2'000'000 + i * 200'000);
  EXPECT_EQ(v.st->counters.audioWriterFull.load(), 1u);
  v.writers[0].reset();
  deliver_audio_block(*v.st, pcm, &packet, 4'000'000);
  EXPECT_EQ(v.st->counters.audioWriterClosed.load(), 1u);
  // A second channel of the same viewer replaces the first, which is closed.
  auto again = std::make_shared<RecordingChannel>();
  publisher::on_viewer_data_channel(v.st, viewer->id, again);
  EXPECT_TRUE(ch->closed_.load());
  deliver_audio_block(*v.st, pcm, &packet, 4'200'000);
  ASSERT_TRUE(eventually([&] { return again->frames().size() == 2; }));
}

TEST(AudioDelivery, FailedSendsAreCountedAndTheSequenceWraps) {
  Viewers v;
  auto stalled = std::make_shared<RecordingChannel>(true);
  v.add(false, stalled);
  v.st->audio_sequence.store(65535);
  const auto pcm = pcm_of(0, 0);
  deliver_audio_block(*v.st, pcm, nullptr, 1'000'000);
  EXPECT_EQ(v.st->audio_sequence.load(), 0);
  deliver_audio_block(*v.st, pcm, nullptr, 1'200'000);
  EXPECT_EQ(v.st->audio_sequence.load(), 1);
  std::this_thread::sleep_for(20ms);
  stalled->close();  // the pending send fails, and the one after it on the closed channel
  ASSERT_TRUE(eventually([&] { return v.st->counters.audioDcFailures.load() == 2; }));
  EXPECT_EQ(v.st->counters.audioSendFailures.load(), 2u);
}

}  // namespace
}  // namespace varo::share

namespace varo::share {
namespace {

TEST(AudioDelivery, AStalledSendDoesNotKeepTheSessionAlive) {
  runtime::start(2, 2);
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  auto stalled = std::make_shared<RecordingChannel>(true);
  auto v = std::make_shared<ShareViewer>();
  v->id = 1;
  st->viewers.with([&](auto& m) { m[1] = v; });
  publisher::on_viewer_data_channel(st, 1, stalled);
  deliver_audio_block(*st, pcm_of(1, 1), nullptr, 1'000'000);
  std::this_thread::sleep_for(50ms);  // the sender is inside its send now
  std::weak_ptr<SharePublisherState> weak = st;
  st.reset();
  EXPECT_TRUE(weak.expired());
  stalled->close();  // the send fails; the sender finds the session gone and ends
}

}  // namespace
}  // namespace varo::share

namespace varo::share {
namespace {

// The stack's data channel: takes a message at once, or refuses it while not open.
class StackChannel final : public platform::webrtc::DataChannel {
 public:
  std::string label() const override { return "media"; }
  bool send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lk(mu);
    if (!open) return false;
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  void close() override { closed = true; }
  std::mutex mu;
  bool open = true;
  std::atomic<bool> closed{false};
  std::vector<std::vector<std::uint8_t>> sent;
};

TEST(AudioDelivery, TheStacksDataChannelCarriesTheBlocksAndCountsRefusals) {
  runtime::start(2, 2);
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  auto v = std::make_shared<ShareViewer>();
  v->id = 3;
  v->opus = true;
  st->viewers.with([&](auto& m) { m[3] = v; });
  auto channel = std::make_shared<StackChannel>();
  publisher::on_webrtc_data_channel(st, 3, channel);
  const std::vector<std::uint8_t> packet{4, 5};
  deliver_audio_block(*st, pcm_of(0, 0), &packet, 1'000'000);
  deliver_audio_block(*st, pcm_of(0, 0), &packet, 1'200'000);
  ASSERT_TRUE(eventually([&] { return st->counters.audioDcSent.load() == 2; }));
  {
    std::lock_guard lk(channel->mu);
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[0], (std::vector<std::uint8_t>{0x02, 0, 0, 4, 5}));
    EXPECT_EQ(channel->sent[1], (std::vector<std::uint8_t>{0x02, 0, 1, 4, 5}));
    channel->open = false;
  }
  deliver_audio_block(*st, pcm_of(0, 0), &packet, 1'400'000);
  deliver_audio_block(*st, pcm_of(0, 0), &packet, 1'600'000);
  ASSERT_TRUE(eventually([&] { return st->counters.audioDcFailures.load() == 2; }));
  EXPECT_EQ(st->counters.audioSendFailures.load(), 2u);
  runtime::block_on(publisher::close_all_viewers(st));
  EXPECT_TRUE(channel->closed.load());
}

}  // namespace
}  // namespace varo::share
