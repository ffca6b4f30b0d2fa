// The viewers' side of the publisher without a browser: SDP text operations, the RTP packetizers,
// pacing figures, the viewers' writers against a recording track, connection events and the
// session codec.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "share/publishing/publisher.hpp"
#include "share/publishing/rtp.hpp"
#include "share/publishing/sdp_text.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/publishing/video_pacer.hpp"
#include "share/publishing/webrtc_peer.hpp"
#include "share/publishing/writers.hpp"
#include "share/server/serve.hpp"
#include "share/tests/ws_client.hpp"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;
namespace pub = varo::share::publisher;

namespace {

struct Runtime : ::testing::Environment {
  void SetUp() override { runtime::start(2, 2); }
};
[[maybe_unused]] auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new Runtime);

// ---- SDP text -------------------------------------------------------------------------------------

TEST(SdpText, H264LevelFollowsSizeAndRate) {
  struct Case {
    std::uint16_t w, h, fps;
    const char* tail;
  };
  for (const auto& c : std::vector<Case>{{1280, 720, 30, "64001f"},
                                         {1280, 720, 60, "640028"},
                                         {1920, 1080, 30, "640028"},
                                         {1920, 1080, 60, "64002a"},
                                         {2560, 1440, 30, "640032"},
                                         {2560, 1440, 60, "640033"},
                                         {3840, 2160, 60, "640034"},
                                         {854, 480, 30, "64001f"},
                                         {1920, 1080, 0, "640028"},
                                         {1920, 1088, 60, "64002a"},
                                         {7680, 4320, 60, "640034"}}) {
    const auto line = pub::h264_fmtp_line(c.w, c.h, c.fps);
    EXPECT_TRUE(line.starts_with("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=")) << line;
    EXPECT_TRUE(line.ends_with(c.tail)) << c.w << "x" << c.h << "@" << c.fps << " gave " << line;
  }
}

TEST(SdpText, ProfileLevelParameter) {
  EXPECT_EQ(pub::profile_level_id_param("packetization-mode=1"), "profile-level-id=640033");
  EXPECT_EQ(pub::profile_level_id_param("  profile-level-id=64001f  ;packetization-mode=1"), "profile-level-id=64001f");
  EXPECT_EQ(pub::profile_level_id_param(pub::h264_fmtp_line(1920, 1080, 60)), "profile-level-id=64002a");
}

TEST(SdpText, OfferCorrectionTouchesOnlyProfileParameters) {
  struct Case {
    std::string in, out;
  };
  const std::string p = "profile-level-id=64002a";
  for (const auto& c : std::vector<Case>{
           {"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64002a\r\n"},
           {"a=fmtp:102 packetization-mode=1; profile-level-id=42e01f \n",
            "a=fmtp:102 packetization-mode=1; profile-level-id=64002a\n"},
           {"a=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:97 apt=96\r\n",
            "a=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:97 apt=96\r\n"},
           {"a=fmtp:102\r\n", "a=fmtp:102\r\n"},
           {"a=fmtp:102 profile-level-id=42001f", "a=fmtp:102 profile-level-id=64002a"},
           {"m=video 9 UDP\r\na=rtpmap:102 H264/90000\r\n", "m=video 9 UDP\r\na=rtpmap:102 H264/90000\r\n"},
           {"a=fmtp:102 profile-level-id=", "a=fmtp:102 profile-level-id=64002a"},
           {"a=fmtp:102 profile-level-i", "a=fmtp:102 profile-level-i"},
       })
    EXPECT_EQ(pub::rewrite_offer_fmtp(c.in, p), c.out) << c.in;
}

TEST(SdpText, ServerReflexiveAddresses) {
  const std::string srflx = "a=candidate:1 1 udp 1686052607 203.0.113.7 54400 typ srflx raddr 10.0.0.2 rport 54400";
  EXPECT_EQ(pub::srflx_addresses(srflx + "\n"), std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(pub::srflx_addresses(srflx + "\r\n" + srflx + "\r\n"),
            (std::vector<std::string>{"203.0.113.7", "203.0.113.7"}));
  EXPECT_TRUE(pub::srflx_addresses("a=candidate:1 1 udp 2113937151 10.0.0.2 5000 typ host\n").empty());
  EXPECT_TRUE(pub::srflx_addresses("a=candidate:1 1 udp 1 203.0.113.7 typ srflx\n").empty());
  EXPECT_TRUE(pub::srflx_addresses(" " + srflx).empty());
  EXPECT_TRUE(pub::srflx_addresses("A=CANDIDATE:" + srflx.substr(12)).empty());
  EXPECT_EQ(pub::network_position({}, {"1.1.1.1"}),
            "观众 offer 无 srflx 候选（观众侧 STUN 被拦或纯局域网页面）：跨网必连不上");
  EXPECT_EQ(pub::network_position({"1.1.1.1"}, {"1.1.1.1"}),
            "观众公网出口 1.1.1.1 与主播相同：同局域网/同出口，媒体可直连");
  EXPECT_EQ(pub::network_position({"1.1.1.1"}, {"2.2.2.2"}),
            "观众公网出口 1.1.1.1 ≠ 主播出口 2.2.2.2：跨网，媒体走打洞路径");
}

TEST(MediaConfig, OneVideoRowForTheSessionCodec) {
  const auto h264 = pub::viewer_media_config(true, {1920, 1080, 60, 0});
  EXPECT_EQ(h264.video.mime, "video/H264");
  EXPECT_EQ(h264.video.payload_type, 102);
  EXPECT_TRUE(h264.video.fmtp.ends_with("profile-level-id=64002a"));
  const auto vp8 = pub::viewer_media_config(false, {1280, 720, 30, 0});
  EXPECT_EQ(vp8.video.mime, "video/VP8");
  EXPECT_EQ(vp8.video.payload_type, 96);
  EXPECT_TRUE(vp8.video.fmtp.empty());
  EXPECT_EQ(vp8.audio.fmtp, "minptime=10;useinbandfec=1;stereo=1;usedtx=0");
  for (const auto& [value, full] :
       std::vector<std::pair<const char*, bool>>{{"0", true}, {"00", false}, {" 0", false}, {"1", false}}) {
    ::setenv("VARO_SHARE_NO_RTCP_REPORTS", value, 1);
    EXPECT_EQ(pub::full_rtcp_reports_from_env(), full) << value;
  }
  ::unsetenv("VARO_SHARE_NO_RTCP_REPORTS");
  EXPECT_FALSE(pub::full_rtcp_reports_from_env());
}

// ---- RTP packetizers ------------------------------------------------------------------------------

std::vector<std::uint8_t> nal(std::uint8_t header, std::size_t size) {
  std::vector<std::uint8_t> n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return n;
}

TEST(Rtp, H264SingleUnitsAndFragmentsRebuildTheAccessUnit) {
  const auto sps = nal(0x67, 20), pps = nal(0x68, 6), idr = nal(0x65, 5000), aud = nal(0x09, 2);
  std::vector<std::uint8_t> au;
  for (const auto* n : {&aud, &sps, &pps, &idr}) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), n->begin(), n->end());
  }
  rtp::Packetizer p(true, 0x1234, 65534);
  auto packets = p.packetize(au);
  ASSERT_TRUE(packets);
  ASSERT_GE(packets->size(), 7u);
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const auto& pk = (*packets)[i];
    EXPECT_LE(pk.size(), rtp::kMtu);
    EXPECT_EQ(rtp::marker(pk), i + 1 == packets->size());
    EXPECT_EQ(rtp::sequence(pk), static_cast<std::uint16_t>(65534 + i));  // wraps
    const std::uint8_t* body = pk.data() + rtp::kHeaderSize;
    const std::size_t len = pk.size() - rtp::kHeaderSize;
    if ((body[0] & 0x1F) == 28) {
      if (body[1] & 0x80) units.push_back({static_cast<std::uint8_t>((body[0] & 0xE0) | (body[1] & 0x1F))});
      units.back().insert(units.back().end(), body + 2, body + len);
    } else {
      units.emplace_back(body, body + len);
    }
  }
  ASSERT_EQ(units.size(), 3u);  // the access unit delimiter is not sent
  EXPECT_EQ(units[0], sps);
  EXPECT_EQ(units[1], pps);
  EXPECT_EQ(units[2], idr);
}

TEST(Rtp, Vp8DescriptorsAndPictureIds) {
  std::vector<std::uint8_t> frame(3000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  rtp::Packetizer p(false, 1, 0);
  for (std::uint16_t picture = 0; picture < 2; ++picture) {
    auto packets = p.packetize(frame);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    std::vector<std::uint8_t> rebuilt;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const auto& pk = (*packets)[i];
      EXPECT_LE(pk.size(), rtp::kMtu);
      const std::uint8_t* d = pk.data() + rtp::kHeaderSize;
      EXPECT_EQ(d[0], i == 0 ? 0x90 : 0x80);
      EXPECT_EQ(d[1], 0x80);
      EXPECT_EQ(((d[2] & 0x7F) << 8) | d[3], picture);
      EXPECT_EQ(d[2] & 0x80, 0x80);
      rebuilt.insert(rebuilt.end(), d + 4, pk.data() + pk.size());
    }
    EXPECT_EQ(rebuilt, frame);
  }
  EXPECT_TRUE(p.packetize({})->empty());
}

// A list used again for a frame cuts it as a fresh one would: no packet, byte or marker left over
// from the longer frame it held before.
TEST(Rtp, AListUsedAgainCutsAsAFreshOne) {
  std::vector<std::uint8_t> long_au{0, 0, 0, 1};
  const auto idr = nal(0x65, 5000);
  long_au.insert(long_au.end(), idr.begin(), idr.end());
  std::vector<std::uint8_t> short_au{0, 0, 1};
  const auto slice = nal(0x41, 700);
  short_au.insert(short_au.end(), slice.begin(), slice.end());
  std::vector<std::uint8_t> long_vp8(4000, 0x5A), short_vp8(300, 0xA5);
  struct Case {
    const char* name;
    bool h264;
    std::vector<const std::vector<std::uint8_t>*> frames;
  };
  for (const auto& c : std::vector<Case>{
           {"h264 long, short, long", true, {&long_au, &short_au, &long_au}},
           {"h264 short, long", true, {&short_au, &long_au}},
           {"vp8 long, short, nothing, long", false, {&long_vp8, &short_vp8, nullptr, &long_vp8}},
       }) {
    SCOPED_TRACE(c.name);
    rtp::Packetizer fresh(c.h264, 0xABCD, 100), reused(c.h264, 0xABCD, 100);
    std::vector<rtp::Packet> list;
    for (const auto* f : c.frames) {
      const std::span<const std::uint8_t> frame =
          f ? std::span<const std::uint8_t>(*f) : std::span<const std::uint8_t>();
      auto want = fresh.packetize(frame);
      ASSERT_TRUE(want);
      ASSERT_TRUE(reused.packetize_into(frame, list));
      EXPECT_EQ(list, *want);
    }
  }
}

// ---- Pacing figures -------------------------------------------------------------------------------

TEST(Pacing, RateAndSchedule) {
  EXPECT_EQ(video_pacer::pacing_rate(0u, false), 2'000'000u);
  EXPECT_EQ(video_pacer::pacing_rate(1'000'000u, false), 2'000'000u);
  EXPECT_EQ(video_pacer::pacing_rate(4'000'000u, false), 6'000'000u);
  EXPECT_EQ(video_pacer::pacing_rate(12'000'000u, false), 16'000'000u);
  EXPECT_EQ(video_pacer::pacing_rate(std::nullopt, false), 6'000'000u);
  EXPECT_EQ(video_pacer::pacing_rate(8'000'000u, true), 8'400'000u);
  std::vector<rtp::Packet> packets;
  for (std::size_t payload : {1188u, 1188u, 500u}) packets.emplace_back(rtp::kHeaderSize + payload);
  const auto s = video_pacer::send_schedule(packets, 8'000'000.0);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], 0ns);
  EXPECT_EQ(s[1], 1'188'000ns);
  EXPECT_EQ(s[2], 2'376'000ns);
  EXPECT_EQ(s[3], 2'876'000ns);
}

// ---- Bursts --------------------------------------------------------------------------------------

// A writer on an exact clock: each wake comes at the send time of its next packet. What it sends
// per wake, how often it wakes, and that a frame still takes its time at the pacing rate.
TEST(Bursts, FewerWakesAtThePacingRate) {
  using Clock = std::chrono::steady_clock;
  const auto payloads = [](std::size_t n, std::size_t bytes) {
    std::vector<rtp::Packet> p;
    for (std::size_t i = 0; i < n; ++i) p.emplace_back(rtp::kHeaderSize + bytes);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<rtp::Packet> packets;
    double rate;
    std::optional<std::chrono::nanoseconds> behind;  // the writer's next send time that far in the past
    bool halve;
    std::size_t wakes, first_burst;
    std::chrono::nanoseconds takes;  // from the first wake to the next send time after the frame
  };
  const Case cases[] = {
      // 1,188-byte packets at 6 Mbps are 1.584 ms apart: four to a 5 ms burst, 8 wakes for 30.
      {"720p30 rate", payloads(30, 1188), 6e6, std::nullopt, false, 8, 4, 47'520'000ns},
      // Seven frames waiting halve the gaps: seven to a burst, and the frame takes half as long.
      {"backlog", payloads(30, 1188), 6e6, std::nullopt, true, 5, 7, 23'760'000ns},
      // Behind by 50 ms: 2 ms of credit on top of the burst, then the rate again.
      {"behind", payloads(30, 1188), 6e6, 50ms, false, 8, 5, 45'520'000ns},
      // Gaps longer than the window: one packet a wake, as before.
      {"slow rate", payloads(5, 1188), 1e6, std::nullopt, false, 5, 1, 47'520'000ns},
      {"one packet", payloads(1, 300), 6e6, std::nullopt, false, 1, 1, 400'000ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto schedule = video_pacer::send_schedule(c.packets, c.rate);
    const Clock::time_point start{};
    auto now = start;
    std::optional<Clock::time_point> next;
    if (c.behind) next = start - *c.behind;
    std::size_t sent = 0, wakes = 0, first_burst = 0;
    while (sent < c.packets.size()) {
      const auto send_at = next ? std::max(*next, now - pub::kCatchUpCredit) : now;
      now = std::max(now, send_at);
      const auto burst = pub::plan_burst(schedule, c.packets.size(), sent, next, now, c.halve);
      ASSERT_GE(burst.packets, 1u);
      if (wakes++ == 0) first_burst = burst.packets;
      // The burst's last packet was due at most the window ahead of the wake.
      auto last_gap = schedule[sent + burst.packets] - schedule[sent + burst.packets - 1];
      if (c.halve) last_gap /= 2;
      EXPECT_LE(burst.next_send_at - last_gap, now + pub::kBurstWindow);
      next = burst.next_send_at;
      sent += burst.packets;
    }
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(first_burst, c.first_burst);
    EXPECT_EQ(*next - start, c.takes);
    EXPECT_EQ(pub::plan_burst(schedule, c.packets.size(), c.packets.size(), next, now, false).packets, 0u);
  }
}

// ---- Writers --------------------------------------------------------------------------------------

// A track that records what was written and when, and fails the writes it is told to.
class RecordingTrack final : public RtpTrack {
 public:
  Status write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lk(mu);
    const std::size_t n = written.size() + failed;
    if (fail_at.contains(n)) {
      ++failed;
      return fail("连接已关闭");
    }
    written.emplace_back(packet.begin(), packet.end());
    at.push_back(std::chrono::steady_clock::now());
    return {};
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return written.size();
  }
  std::mutex mu;
  std::vector<rtp::Packet> written;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::set<std::size_t> fail_at;
  std::size_t failed = 0;
};

PacedFrame frame(std::uint64_t seq, bool key, std::size_t packets = 2) {
  PacedFrame f;
  f.seq = seq;
  f.key_frame = key;
  f.rtp_timestamp = static_cast<std::uint32_t>(seq * 3000);
  std::vector<rtp::Packet> all;
  std::vector<std::chrono::nanoseconds> schedule;
  for (std::size_t i = 0; i < packets; ++i) all.emplace_back(rtp::kHeaderSize + 100);
  for (std::size_t i = 0; i <= packets; ++i) schedule.emplace_back(static_cast<std::int64_t>(i) * 100'000);
  f.packets = std::make_shared<const std::vector<rtp::Packet>>(std::move(all));
  f.schedule = std::make_shared<const std::vector<std::chrono::nanoseconds>>(std::move(schedule));
  return f;
}

struct WriterFixture {
  std::shared_ptr<SharePublisherState> st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  std::shared_ptr<ShareViewer> viewer = std::make_shared<ShareViewer>();
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  WriterFixture() {
    viewer->id = 7;
    viewer->video_ssrc = 0xABCDEF01;
    viewer->video_payload_type = 125;
    viewer->video_track = track;
    viewer->audio_track = track;
  }
  bool wait_for(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST(VideoWriter, WaitsForKeyFramesAfterEveryGapAndNumbersItsOwnPackets) {
  WriterFixture fx;
  auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  auto task = async::TaskHandle::spawn(pub::viewer_video_writer(std::move(rx), fx.viewer, fx.st));
  // Delta first (skipped), key, delta, a gap (13 skipped), then a key frame again.
  for (auto [seq, key] :
       std::vector<std::pair<std::uint64_t, bool>>{{9, false}, {10, true}, {11, false}, {13, false}, {14, true}})
    ASSERT_EQ(tx.try_send(frame(seq, key)), async::Sender<PacedFrame>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.framesSent.load() == 3; }));
  EXPECT_EQ(fx.st->counters.videoFramesSkipped.load(), 2u);
  EXPECT_EQ(fx.st->counters.videoPacketsSent.load(), 6u);
  EXPECT_EQ(fx.st->counters.bytesSent.load(), 600u);
  ASSERT_EQ(fx.track->count(), 6u);
  for (std::size_t i = 0; i < fx.track->written.size(); ++i) {
    const auto& p = fx.track->written[i];
    EXPECT_EQ(rtp::sequence(p), static_cast<std::uint16_t>(rtp::sequence(fx.track->written[0]) + i));
    EXPECT_EQ(p[1] & 0x7F, 125);
    EXPECT_EQ(p[8], 0xAB);
    EXPECT_EQ(p[11], 0x01);
  }
  fx.viewer->closed->store(true);
  EXPECT_TRUE(runtime::block_on(task.join_for(5s)));  // a closed viewer's writer ends by itself
}

TEST(VideoWriter, AFailedWriteCostsTheFrameAndWaitsForTheNextKeyFrame) {
  WriterFixture fx;
  fx.track->fail_at = {1};  // the second packet of the first frame
  auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  auto task = async::TaskHandle::spawn(pub::viewer_video_writer(std::move(rx), fx.viewer, fx.st));
  ASSERT_EQ(tx.try_send(frame(1, true, 3)), async::Sender<PacedFrame>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.sendFailures.load() == 1; }));
  EXPECT_EQ(fx.st->counters.videoPacketsSent.load(), 1u);
  EXPECT_EQ(fx.st->counters.framesSent.load(), 0u);
  EXPECT_EQ(fx.st->counters.videoFramesSkipped.load(), 1u);
  std::this_thread::sleep_for(200ms);  // past the back-off
  ASSERT_EQ(tx.try_send(frame(2, false)), async::Sender<PacedFrame>::TrySend::Sent);
  ASSERT_EQ(tx.try_send(frame(3, true)), async::Sender<PacedFrame>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.framesSent.load() == 1; }));
  EXPECT_EQ(fx.st->counters.videoFramesSkipped.load(), 2u);
  tx.reset();
  EXPECT_TRUE(runtime::block_on(task.join_for(5s)));  // a closed channel ends the writer
}

// The one video sender of a session serves several viewers from one task, each by its own rules:
// a viewer whose write fails waits for a key frame while the others go on, one that joins late
// starts at a key frame, one that closes gets nothing more, and each numbers its own packets.
TEST(VideoFanOut, ServesEveryViewerByItsOwnRules) {
  struct Case {
    std::uint64_t id;
    std::uint32_t ssrc;
    std::set<std::size_t> fail_at;
    bool late;             // joins after the first frame
    bool closes;           // closes before the last frame
    std::size_t packets;   // written in the end
    std::uint64_t frames;  // frames this viewer sent whole
  };
  const std::vector<Case> cases = {
      {1, 0x11111111, {}, false, true, 7, 3},    // frames 1, 2, 3
      {2, 0x22222222, {1}, false, false, 5, 2},  // frame 1 fails, frame 2 skipped, frames 3 and 4
      {3, 0x33333333, {}, true, false, 4, 2},    // frame 2 skipped, frames 3 and 4
  };
  WriterFixture fx;
  auto fan = std::make_shared<pub::VideoFanOut>();
  struct Viewer {
    std::shared_ptr<ShareViewer> viewer = std::make_shared<ShareViewer>();
    std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
    std::optional<async::Sender<PacedFrame>> tx;
  };
  std::vector<Viewer> viewers(cases.size());
  auto join = [&](std::size_t i) {
    auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
    viewers[i].tx = std::move(tx);
    fan->add(std::move(rx), viewers[i].viewer);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    viewers[i].viewer->id = cases[i].id;
    viewers[i].viewer->video_ssrc = cases[i].ssrc;
    viewers[i].viewer->video_payload_type = 102;
    viewers[i].viewer->video_track = viewers[i].track;
    viewers[i].track->fail_at = cases[i].fail_at;
    if (!cases[i].late) join(i);
  }
  auto task = async::TaskHandle::spawn(pub::run_video_fan_out(fan, fx.st, true));
  auto hand_out = [&](const PacedFrame& f) {
    for (auto& v : viewers)
      if (v.tx && !v.viewer->closed->load()) {
        ASSERT_EQ(v.tx->try_send(f), async::Sender<PacedFrame>::TrySend::Sent);
      }
  };
  hand_out(frame(1, true, 3));
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.sendFailures.load() == 1 && viewers[0].track->count() == 3; }));
  std::this_thread::sleep_for(200ms);  // past the failed viewer's back-off
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].late) join(i);
  hand_out(frame(2, false));
  hand_out(frame(3, true));
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.framesSent.load() == 5; }));
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].closes) viewers[i].viewer->closed->store(true);
  hand_out(frame(4, false));
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.framesSent.load() == 7; }));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    auto& w = viewers[i].track->written;
    ASSERT_EQ(viewers[i].track->count(), cases[i].packets);
    // Numbers run on from one packet to the next; a failed burst's unsent numbers stay used.
    const std::size_t from = cases[i].fail_at.empty() ? 0 : 1;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (k >= from) {
        EXPECT_EQ(rtp::sequence(w[k]), static_cast<std::uint16_t>(rtp::sequence(w[from]) + (k - from)));
      }
      const std::uint32_t ssrc = static_cast<std::uint32_t>(w[k][8]) << 24 | w[k][9] << 16 | w[k][10] << 8 | w[k][11];
      EXPECT_EQ(ssrc, cases[i].ssrc);
    }
  }
  EXPECT_EQ(fx.st->counters.videoFramesSkipped.load(), 3u);
  std::uint64_t whole = 0;
  for (const auto& c : cases) whole += c.frames;
  EXPECT_EQ(fx.st->counters.framesSent.load(), whole);
  for (auto& v : viewers) v.tx.reset();
  EXPECT_TRUE(runtime::block_on(task.join_for(5s)));  // the last channel's end ends the sender
}

TEST(AudioWriter, SpacesPacketsAndBacksOffAfterAFailure) {
  WriterFixture fx;
  auto [tx, rx] = async::make_channel<rtp::Packet>(kAudioWriterCapacity);
  auto task = async::TaskHandle::spawn(pub::viewer_audio_writer(std::move(rx), fx.viewer, fx.st));
  // Four packets at once leave on a 20 ms cadence: the last not before 60 ms after the first arrived.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(tx.try_send(rtp::Packet(40, static_cast<std::uint8_t>(i))), async::Sender<rtp::Packet>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.audioPacketsWritten.load() == 4; }));
  EXPECT_GE(fx.track->at[3] - t0, 60ms);
  EXPECT_EQ(fx.st->counters.audioIntervalCount.load(), 3u);
  // A failed write drops what arrives in the next 150 ms.
  fx.track->fail_at = {4};
  ASSERT_EQ(tx.try_send(rtp::Packet(40, 9)), async::Sender<rtp::Packet>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.audioWriteFailures.load() == 1; }));
  EXPECT_EQ(fx.st->counters.audioSendFailures.load(), 1u);
  ASSERT_EQ(tx.try_send(rtp::Packet(40, 10)), async::Sender<rtp::Packet>::TrySend::Sent);
  ASSERT_TRUE(fx.wait_for([&] { return fx.st->counters.audioWriteSkipped.load() == 1; }));
  fx.viewer->closed->store(true);
  EXPECT_TRUE(runtime::block_on(task.join_for(5s)));
}

// ---- Events, visibility and the session codec -------------------------------------------------------

TEST(ViewerEvents, ConnectionStatesDriveTheFlagsAndTheSession) {
  auto [tx, rx] = async::make_channel<ViewerPeerEvent>();
  ShareViewer v;
  pub::ViewerPeerEvents events(3, v.connected, v.closed, v.disconnected_since, tx, {});
  events.connection_state_changed("connecting");
  events.connection_state_changed("connected");
  EXPECT_TRUE(v.connected->load());
  events.connection_state_changed("disconnected");
  EXPECT_TRUE(v.disconnected_since->get().value().has_value());
  events.connection_state_changed("connected");
  EXPECT_FALSE(v.disconnected_since->get().value().has_value());
  events.connection_state_changed("failed");
  EXPECT_TRUE(v.closed->load());
  EXPECT_TRUE(v.connected->load());  // never cleared
  std::vector<std::optional<std::string>> got;
  for (std::optional<ViewerPeerEvent> e; rx.try_recv(e) == async::TryRecv::Value; e.reset()) {
    EXPECT_EQ(e->viewer_id, 3u);
    got.push_back(e->reason);
  }
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::string("连接失败")}));
}

TEST(ViewerEvents, ReturningToVisibleAsksForOneKeyFrame) {
  SharePublisherState st(SharePublisherState::Init{});
  auto v = std::make_shared<ShareViewer>();
  v->id = 4;
  (void)st.viewers.with([&](auto& m) { m[4] = v; });
  EXPECT_TRUE(pub::set_viewer_hidden(st, 4, true));
  EXPECT_TRUE(pub::set_viewer_hidden(st, 4, true));
  EXPECT_FALSE(st.keyframe_request->load());
  EXPECT_TRUE(pub::set_viewer_hidden(st, 4, false));
  EXPECT_TRUE(st.keyframe_request->exchange(false));
  EXPECT_TRUE(pub::set_viewer_hidden(st, 4, false));
  EXPECT_FALSE(st.keyframe_request->load());
  EXPECT_FALSE(pub::set_viewer_hidden(st, 99, true));
}

TEST(SessionCodec, ViewersWaitForItAndAChangeSendsThemToReconnect) {
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  st->codec_known.store(false);
  // An offer made before the codec is known is not answered until the capture names it.
  std::thread later([st] {
    std::this_thread::sleep_for(300ms);
    pub::set_session_codec(st, false);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runtime::block_on(pub::make_webrtc_factory()->create(st, "", false));
  later.join();
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(r.error().starts_with("解析观众 offer 失败")) << r.error();
  EXPECT_EQ(st->next_viewer_id.load(), 2u);  // a failed setup still used up its id
  // A codec change closes the viewers of the old codec; their pages reconnect.
  auto v = std::make_shared<ShareViewer>();
  v->id = 5;
  (void)st->viewers.with([&](auto& m) { m[5] = v; });
  pub::set_session_codec(st, false);
  EXPECT_EQ(connected_viewer_count(*st), 1u);  // same codec: nothing happens
  pub::set_session_codec(st, true);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (connected_viewer_count(*st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connected_viewer_count(*st), 0u);
}

// A browser's offer cut down to what a receive-only page sends: VP8 video, Opus audio, bundled.
std::string offer(bool with_video) {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 5C:1E:10:CD:65:AC:AE:0D:BE:9C:25:EB:F4:65:2E:C2:F2:64:E1:C1:56:7C:00:06:4A:CF:55:C7:CF:76:83:C7\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\na=recvonly\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  sdp += with_video ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 1\r\n";
  if (with_video)
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + transport +
           "a=mid:0\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n";
  sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + transport +
         "a=mid:1\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
  return sdp;
}

TEST(ViewerPeer, AnOfferBecomesARegisteredViewerAndABadOneEndsOnlyItself) {
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  auto factory = pub::make_webrtc_factory();
  struct Bad {
    std::string offer;
    const char* error;
  };
  for (const auto& b : std::vector<Bad>{
           {"", "解析观众 offer 失败"},
           {"not an offer at all", "解析观众 offer 失败"},
           {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "解析观众 offer 失败"},
           {offer(false), "解析观众 offer 失败"},
           {offer(true) + offer(true).substr(offer(true).find("m=video")), "解析观众 offer 失败"},
           {std::regex_replace(offer(true), std::regex("a=fingerprint[^\r]*\r\n"), ""), "解析观众 offer 失败"},
           {std::regex_replace(offer(true), std::regex("a=ice-pwd[^\r]*\r\n"), ""), "解析观众 offer 失败"},
           {std::regex_replace(offer(true), std::regex("opus/48000/2"), "PCMU/8000"), "音频没有协商出 opus"}}) {
    auto r = runtime::block_on(factory->create(st, b.offer, false));
    ASSERT_FALSE(r) << b.offer;
    EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
  }
  EXPECT_EQ(connected_viewer_count(*st), 0u);
  auto good = runtime::block_on(factory->create(st, offer(true), true));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->viewer_id, 9u);  // the failed offers used up their ids
  EXPECT_NE(good->answer_sdp.find("a=rtpmap:96 VP8/90000"), std::string::npos) << good->answer_sdp;
  EXPECT_NE(text::ascii_lower(good->answer_sdp).find("opus/48000/2"), std::string::npos) << good->answer_sdp;
  EXPECT_NE(good->answer_sdp.find("a=sendonly"), std::string::npos);
  auto viewer = st->viewers.get().value().at(9);
  EXPECT_EQ(viewer->video_payload_type, 96);
  EXPECT_EQ(viewer->audio_payload_type, 111);
  EXPECT_TRUE(viewer->opus);
  EXPECT_TRUE(st->video_writers.get().value().contains(9));
  EXPECT_TRUE(st->audio_writers.get().value().contains(9));
  EXPECT_TRUE(st->keyframe_request->load());
  runtime::block_on(pub::close_all_viewers(st));
  EXPECT_EQ(connected_viewer_count(*st), 0u);
}

// Video sections as the browsers offer them: Firefox without its OpenH264 plugin (no H.264 at all),
// Chromium (VP8 first, H.264 later), and a page that offers H.264 alone.
const std::string kFirefoxVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98 123 122 119\r\n"
    "a=rtpmap:120 VP8/90000\r\na=rtpmap:124 rtx/90000\r\na=rtpmap:121 VP9/90000\r\na=rtpmap:125 rtx/90000\r\n"
    "a=rtpmap:126 H264/90000\r\n" /* dropped below: what a fresh profile lacks */
    "a=rtpmap:97 H264/90000\r\na=rtpmap:98 AV1/90000\r\na=rtpmap:123 ulpfec/90000\r\na=rtpmap:122 red/90000\r\n"
    "a=rtpmap:119 rtx/90000\r\na=fmtp:124 apt=120\r\n";
std::string without_h264(std::string sdp) {
  return std::regex_replace(sdp, std::regex("a=rtpmap:(126|97) H264/90000\r\n"), "");
}
// The test offer with its video section in place of the VP8 one.
std::string offer_with_video(const std::string& formats, const std::string& lines) {
  std::string sdp = offer(true);
  sdp = std::regex_replace(sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 96"), "m=video 9 UDP/TLS/RTP/SAVPF " + formats);
  return std::regex_replace(sdp, std::regex("a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"),
                            lines);
}

TEST(CodecRefusal, OnlyAnOfferWithoutTheShareCodecIsRefused) {
  struct Case {
    std::string offer;
    bool h264;
    const char* refusal;  // nullptr: not refused here
  };
  const std::string chromium =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:97 rtx/90000\r\na=rtpmap:102 H264/90000\r\n";
  for (
      const auto& c : std::vector<Case>{
          {without_h264(kFirefoxVideo), true, "此浏览器不支持本次共享的视频编码 H.264（它只提供 VP8、VP9、AV1）。"},
          {without_h264(kFirefoxVideo), false, nullptr},
          {kFirefoxVideo, true, nullptr},
          {chromium, true, nullptr},
          {chromium, false, nullptr},
          {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 h264/90000\r\n", true, nullptr},
          {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", false,
           "此浏览器不支持本次共享的视频编码 VP8（它只提供 H264）。"},
          {"m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 rtx/90000\r\n", true,
           "此浏览器不支持本次共享的视频编码 H.264（它没有提供任何可用的视频编码）。"},
          // No codec named at all is a malformed offer, answered by the offer's own checks.
          {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", true, nullptr},
          {"", true, nullptr},
          // Only the first video section counts, and only its own lines.
          {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 H264/90000\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n",
           true, "此浏览器不支持本次共享的视频编码 H.264（它只提供 VP8）。"},
      }) {
    const auto r = pub::video_codec_refusal(c.offer, c.h264);
    if (!c.refusal) {
      EXPECT_FALSE(r) << c.offer << " -> " << r.value_or("");
      continue;
    }
    ASSERT_TRUE(r) << c.offer;
    EXPECT_TRUE(r->starts_with(c.refusal)) << *r;
    EXPECT_TRUE(pub::is_codec_refusal(*r));
  }
  EXPECT_FALSE(pub::is_codec_refusal("设置远端 offer 失败：SDP 文本无法解析"));
}

// Offers no connection could ever serve are refused in words and take no slot; offers as the
// browsers send them pass.
TEST(UnplayableOffer, RefusedInWordsBeforeTakingASlot) {
  const std::string good = offer(true);
  auto with = [&](const std::string& from, const std::string& to) {
    return std::regex_replace(good, std::regex(from), to);
  };
  struct Case {
    const char* name;
    std::string offer;
    const char* why;  // nullptr: passes this check
  };
  for (const auto& c : std::vector<Case>{
           {"the test offer", good, nullptr},
           {"Firefox's video rows",
            offer_with_video("120 124 121 97", kFirefoxVideo.substr(kFirefoxVideo.find("\r\n") + 2)), nullptr},
           {"H.264 on the Opus payload number", offer_with_video("111", "a=rtpmap:111 H264/90000\r\n"),
            "负载类型 111 在同一条连接里既是视频的 H264，又是音频的 OPUS"},
           {"the same codec on one number in both", offer_with_video("111", "a=rtpmap:111 opus/48000/2\r\n"), nullptr},
           {"unbundled sections may share numbers",
            std::regex_replace(offer_with_video("111", "a=rtpmap:111 H264/90000\r\n"),
                               std::regex("a=group:BUNDLE 0 1\r\n"), ""),
            nullptr},
           {"video port 0", with("m=video 9 ", "m=video 0 "), "视频段已关闭（端口为 0）"},
           {"a bundle-only section",
            with("m=video 9 ", "m=video 0 ").replace(good.find("a=mid:0"), 0, "a=bundle-only\r\n"), nullptr},
           {"audio port 0", with("m=audio 9 ", "m=audio 0 "), "音频段已关闭（端口为 0）"},
           {"video inactive", with("a=mid:0\r\n", "a=mid:0\r\na=inactive\r\n").replace(good.find("a=recvonly"), 12, ""),
            "视频段不接收（inactive）"},
           {"session inactive, no section direction",
            std::regex_replace(with("t=0 0\r\n", "t=0 0\r\na=inactive\r\n"), std::regex("a=recvonly\r\n"), ""),
            "视频段不接收（inactive）"},
           {"audio send-only",
            [&] {
              std::string o = good;
              return o.replace(o.find("a=recvonly", o.find("m=audio")), 10, "a=sendonly");
            }(),
            "音频段不接收（sendonly）"},
       }) {
    SCOPED_TRACE(c.name);
    const auto r = pub::unplayable_offer(c.offer);
    if (!c.why) {
      EXPECT_FALSE(r) << r.value_or("");
      continue;
    }
    ASSERT_TRUE(r) << c.offer;
    EXPECT_NE(r->find(c.why), std::string::npos) << *r;
    EXPECT_TRUE(pub::is_lasting_refusal(*r));
    EXPECT_FALSE(pub::is_codec_refusal(*r));
  }
  // Refused before the table: nothing is counted against the viewer limit.
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  const auto r = runtime::block_on(pub::create_viewer_peer(st, with("m=video 9 ", "m=video 0 "), false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pub::is_lasting_refusal(r.error())) << r.error();
  EXPECT_EQ(st->pending_viewers.load(), 0u);
  EXPECT_EQ(connected_viewer_count(*st), 0u);
  EXPECT_EQ(pub::latest_viewer_id(*st), 0u);
}

// What the host is told of each kind of refusal names the lack and what can be done; refusals of
// one kind are counted together.
TEST(Refusals, TheHostIsToldWhoWasTurnedAwayAndWhy) {
  const std::string firefox_origin = "v=0\r\no=mozilla...THIS_IS_SDPARTA-115.6.0 1 0 IN IP4 0.0.0.0\r\n";
  const auto h264 = pub::video_codec_refusal(without_h264(kFirefoxVideo), true).value();
  const auto vp8 =
      pub::video_codec_refusal("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", false).value();
  const auto never =
      pub::unplayable_offer(std::regex_replace(offer(true), std::regex("m=video 9 "), "m=video 0 ")).value();
  struct Case {
    std::string error, offer;
    const char* told;
  };
  for (
      const auto& c : std::vector<Case>{
          {h264, firefox_origin,
           "浏览器不支持 H.264（Firefox 未装 OpenH264）。可以请对方换用 Chrome 或 Edge 观看，或在共享设置里选「强制内置组件」和 VP8"},
          {h264, offer(true), "浏览器不支持 H.264。"},
          {vp8, offer(true), "浏览器不支持 VP8。"},
          {"观众人数已达上限（32 人），请稍后再试", offer(true), "观众人数已达上限（32 人）。"},
          {never, offer(true), "对方的浏览器发来的连接请求无法观看（此浏览器的连接请求无法用于观看：视频段已关闭"},
          {"解析观众 offer 失败：SDP 文本无法解析", "", "连接没能建立：解析观众 offer 失败"},
      }) {
    const auto told = pub::refusal_for_host(c.error, c.offer);
    EXPECT_TRUE(told.starts_with(c.told)) << told;
  }
  SharePublisherState st(SharePublisherState::Init{});
  pub::note_refusal(st, h264, firefox_origin);
  pub::note_refusal(st, h264, firefox_origin);
  pub::note_refusal(st, vp8, "");
  const auto all = st.refusals.get().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].count, 2u);
  EXPECT_EQ(all[0].text, pub::refusal_for_host(h264, firefox_origin));
  EXPECT_EQ(all[1].count, 1u);
}

// An offer the stack could not answer in the share's codecs ends that viewer in words, before the
// stack sees it; the next good offer is served as ever.
TEST(ViewerPeer, AnOfferWithoutTheShareCodecEndsOnlyThatViewer) {
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  auto factory = pub::make_webrtc_factory();
  const std::string h264_rows = "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n";
  struct Bad {
    bool h264;
    std::string offer;
    const char* error;
  };
  for (const auto& b : std::vector<Bad>{
           {true, offer(true), "此浏览器不支持本次共享的视频编码 H.264（它只提供 VP8）"},
           {true,
            offer_with_video("120 124 121 125 97 98 123 122 119",
                             without_h264(kFirefoxVideo.substr(kFirefoxVideo.find("a=")))),
            "此浏览器不支持本次共享的视频编码 H.264（它只提供 VP8、VP9、AV1）"},
           {false, offer_with_video("102", h264_rows), "此浏览器不支持本次共享的视频编码 VP8（它只提供 H264）"},
           // H.264 in a form the share does not send (single NAL units only): named, yet no match.
           {true, offer_with_video("102", h264_rows + "a=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"),
            "设置远端 offer 失败：观众的 offer 里没有本端能发送的视频编码 H264"},
           {true, std::regex_replace(offer_with_video("102", h264_rows), std::regex("opus/48000/2"), "PCMU/8000"),
            "音频没有协商出 opus"},
       }) {
    st->h264.store(b.h264);
    auto r = runtime::block_on(factory->create(st, b.offer, false));
    ASSERT_FALSE(r) << b.offer;
    EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
    EXPECT_EQ(connected_viewer_count(*st), 0u);
  }
  st->h264.store(true);
  auto good = runtime::block_on(
      factory->create(st, offer_with_video("102", h264_rows + "a=fmtp:102 packetization-mode=1\r\n"), false));
  ASSERT_TRUE(good) << good.error();
  EXPECT_NE(good->answer_sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << good->answer_sdp;
  EXPECT_EQ(st->viewers.get().value().at(good->viewer_id)->video_payload_type, 102);
  runtime::block_on(pub::close_all_viewers(st));
  EXPECT_EQ(connected_viewer_count(*st), 0u);
}

// The threads a viewer's connection brings: the stack's own per connection and the one that watches
// every connection's RTCP. A thread left when the last connection ended would still be reading
// them while the program exits.
// A listing of /proc/self/task skips a live entry when an earlier thread exits during it; the union
// of a few listings misses a thread only if every one of them is disturbed.
std::vector<std::string> connection_threads() {
  std::map<std::string, std::string> seen;  // by thread id
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (!std::getline(comm, name)) continue;
      if (name.ends_with(":pc") || name.ends_with(":ice") || name.starts_with("webrtc-rtcp"))
        seen[task.path().filename().string()] = name;
    }
  }
  std::vector<std::string> out;
  for (auto& [tid, name] : seen) out.push_back(name);
  return out;
}

bool no_connection_thread_within(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    quiet = connection_threads().empty() ? quiet + 1 : 0;
  return connection_threads().empty();
}

// However a viewer's connection ends — its offer refused inside the stack, the viewer gone, the
// share stopped, the share's codec changed — no thread of it or for it is left once it has.
TEST(ViewerPeer, EveryWayAConnectionEndsLeavesNoThreadOfIt) {
  const std::string h264_rows = "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n";
  const std::string good = offer_with_video("102", h264_rows + "a=fmtp:102 packetization-mode=1\r\n");
  const std::string refused =
      offer_with_video("102", h264_rows + "a=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n");
  using Ending = std::function<void(const std::shared_ptr<SharePublisherState>&, std::uint64_t)>;
  struct Way {
    const char* name;
    const std::string& offer;
    Ending end;
  };
  for (const auto& w : std::vector<Way>{
           {"refused offer", refused, {}},
           {"viewer gone", good,
            [](const auto&st, std::uint64_t id) { runtime::block_on(pub::retire_viewers(st, {id})); }},
           {"share stopped", good, [](const auto&st, std::uint64_t) { runtime::block_on(pub::close_all_viewers(st)); }},
           {"codec changed", good, [](const auto&st, std::uint64_t) { pub::set_session_codec(st, false); }},
       }) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(no_connection_thread_within(10s));
    auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
    pub::set_session_codec(st, true);
    auto factory = pub::make_webrtc_factory();
    auto created = runtime::block_on(factory->create(st, w.offer, false));
    ASSERT_EQ(created.has_value(), static_cast<bool>(w.end)) << (created ? "" : created.error());
    if (created) {
      EXPECT_FALSE(connection_threads().empty());
      w.end(st, created->viewer_id);
    }
    EXPECT_TRUE(no_connection_thread_within(10s)) << fmt::format("{}", fmt::join(connection_threads(), ", "));
  }
}

// A share's viewer server on loopback with the real stack behind it, its upkeep running on a short
// bound, and a viewer's socket driven as a page (or what is left of one) would.
struct ViewerServerOnLoopback {
  std::shared_ptr<SharePublisherState> st;
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);
  async::WatchSender<ServerPhase> phase;
  async::TaskHandle server, upkeep;
  std::uint16_t port = 0;

  explicit ViewerServerOnLoopback(std::chrono::milliseconds bound) {
    SharePublisherState::Init init;
    init.connect_bound = bound;
    init.upkeep_period = 100ms;
    st = std::make_shared<SharePublisherState>(std::move(init));
    pub::set_session_codec(st, false);  // VP8, the test offer's codec
    ViewerServerConfig cfg;
    cfg.room = "abc";
    cfg.access_code = "pw";
    cfg.bind_address = "127.0.0.1";
    auto listeners = bind_viewer_listeners(cfg);
    EXPECT_TRUE(listeners) << listeners.error();
    port = (*listeners)->port;
    auto [tx, rx] = async::make_watch<ServerPhase>(ServerPhase::Serving);
    phase = std::move(tx);
    server = async::TaskHandle::spawn([](auto l, auto p, auto n, auto s) -> runtime::Task<void> {
      co_await server::serve(std::move(l), std::move(p), std::move(n), std::move(s));
    }(*listeners, std::move(rx), live, st));
    upkeep = async::TaskHandle::spawn(viewer_cleanup_watchdog(st));
  }
  ~ViewerServerOnLoopback() {
    upkeep.cancel();
    phase.set(ServerPhase::CloseConnections);
    EXPECT_TRUE(runtime::block_on(server.join_for(5s)));
    EXPECT_TRUE(runtime::block_on(upkeep.join_for(5s)));
    runtime::block_on(pub::close_all_viewers(st));
  }
  std::size_t left() const {
    const auto n = [](const auto& g) { return g.with([](const auto& m) { return m.size(); }).value_or(99); };
    return n(st->viewers) + n(st->video_writers) + n(st->audio_writers) + n(st->data_channels) + n(st->dc_audio);
  }
};

// The test offer with a host candidate where nothing answers (a link that went down as it was sent).
std::string offer_towards_nowhere() {
  return std::regex_replace(offer(true), std::regex("a=mid:(\\d)\r\n"),
                            "a=mid:$1\r\na=candidate:1 1 udp 2122260223 192.0.2.1 40000 typ host\r\n");
}

std::string offer_message(const std::string& sdp) {
  return nlohmann::json{{"type", "offer"}, {"sdp", sdp}, {"audioCodecs", nlohmann::json::array({"opus"})}}.dump();
}

// However a viewer ends — refused, its page gone without a word, silent, its socket ended by the
// host, its link down at the offer, closed while the host answered, or leaving as a page does — it
// leaves no viewer, writer, connection thread or server slot behind once the bound has passed.
TEST(ViewerEnds, EveryWayAViewerEndsLeavesNothingBehind) {
  using Client = share::testsupport::WsClient;
  const std::string h264_only =
      offer_with_video("102", "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n");
  auto answered = [](Client& c, const std::string& sdp) {
    const auto reply = nlohmann::json::parse(c.ask(offer_message(sdp)), nullptr, false);
    EXPECT_EQ(reply.value("type", ""), "answer") << reply.dump();
  };
  auto reset = [](Client& c) {
    const ::linger now{1, 0};
    ::setsockopt(c.ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    boost::system::error_code ec;
    c.ws.next_layer().close(ec);
  };
  struct Way {
    const char* name;
    std::function<void(Client&)> act;
  };
  for (const auto& w : std::vector<Way>{
           {"refused offer",
            [&](Client& c) {
              const auto reply = nlohmann::json::parse(c.ask(offer_message(h264_only)), nullptr, false);
              EXPECT_EQ(reply.value("type", ""), "error");
              EXPECT_EQ(reply.value("retry", true), false);
            }},
           {"offer then TCP reset",
            [&](Client& c) {
              answered(c, offer(true));
              reset(c);
            }},
           {"offer then silence", [&](Client& c) { answered(c, offer(true)); }},
           {"socket closed by the host",
            [&](Client& c) {
              answered(c, offer(true));
              const auto reply = nlohmann::json::parse(c.ask(offer_message("not an offer")), nullptr, false);
              EXPECT_EQ(reply.value("type", ""), "error");
            }},
           {"link down at the offer",
            [&](Client& c) {
              c.ws.text(true);
              c.ws.write(boost::asio::buffer(offer_message(offer_towards_nowhere())));
            }},
           {"page closed mid-negotiation",
            [&](Client& c) {
              c.ws.text(true);
              c.ws.write(boost::asio::buffer(offer_message(offer(true))));
              c.ws.async_close(boost::beast::websocket::close_code::going_away, [](auto) {});
              c.io.run_for(50ms);
              reset(c);
            }},
           {"normal leave",
            [&](Client& c) {
              answered(c, offer(true));
              c.ws.close(boost::beast::websocket::close_code::normal);
            }},
       }) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(no_connection_thread_within(10s));
    constexpr auto kBound = 1500ms;
    ViewerServerOnLoopback share(kBound);
    auto client = std::make_unique<Client>(share.port, "/ws?k=pw");
    w.act(*client);
    // Counted, not timed: the bound and the upkeep's passes are far shorter than this wait.
    const auto until = std::chrono::steady_clock::now() + kBound + 20s;
    auto clear = [&] { return share.left() == 0 && share.live->load() == 0 && connection_threads().empty(); };
    while (!clear() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(share.left(), 0u) << "viewers and their queues left";
    EXPECT_EQ(share.live->load(), 0u) << "server slots still held";
    EXPECT_TRUE(connection_threads().empty()) << fmt::format("{}", fmt::join(connection_threads(), ", "));
    client.reset();
  }
}

TEST(PacerLifetime, TwentySessionsLeaveNothingBehind) {
  std::vector<std::weak_ptr<SharePublisherState>> gone;
  std::vector<async::TaskHandle> pacers;
  for (int i = 0; i < 20; ++i) {
    SharePublisherState::Init init;
    init.h264 = true;
    auto st = std::make_shared<SharePublisherState>(std::move(init));
    auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
    auto viewer = std::make_shared<ShareViewer>();
    viewer->id = 1;
    viewer->video_track = std::make_shared<RecordingTrack>();
    (void)st->video_writers.with([&](auto& m) { m[1] = tx; });
    (void)st->viewers.with([&](auto& m) { m[1] = viewer; });
    pacers.push_back(async::TaskHandle::spawn(video_pacer::run(st)));
    runtime::spawn(pub::viewer_video_writer(std::move(rx), viewer, st));
    video_pacer::push_frame(*st, {0, 0, 0, 1, 0x65, 1, 2, 3}, 33ms);
    gone.push_back(st);
    // The session's stop: viewers out, the pacer woken; the session record is dropped.
    runtime::block_on(pub::close_all_viewers(st));
    st->stopping.store(true);
    st->pacer_wake->notify_one();
  }
  for (auto& p : pacers) EXPECT_TRUE(runtime::block_on(p.join_for(5s)));
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto alive = [&] { return std::count_if(gone.begin(), gone.end(), [](auto& w) { return !w.expired(); }); };
  while (alive() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(alive(), 0);
}

}  // namespace
