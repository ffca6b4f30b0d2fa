// Signalling messages of one viewer socket, with the stand-in peer that answers offers, and the
// idle share status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "core/runtime.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/server/signalling.hpp"
#include "share/session/status.hpp"

using namespace varo;
using namespace varo::share;
using namespace varo::share::server;
using json = nlohmann::json;

namespace {

// Each test gets a fresh SharePublisherState, so viewer ids start again at 1, which the tests rely
// on. Several handlers built on the one state play several sockets of the same session.
struct Signalling : ::testing::Test {
  void SetUp() override {
    runtime::start(2, 2);
    set_viewer_peer_factory(stand_in::make_factory());
    auto [tx, rx] = async::make_channel<ViewerPeerEvent>();
    events = std::move(rx);
    SharePublisherState::Init init;
    init.viewer_events = tx;
    state = std::make_shared<SharePublisherState>(std::move(init));
  }
  void TearDown() override { set_viewer_peer_factory(nullptr); }
  // Blocks until the message has been handled, so a test can look at the shared state on the next
  // line.
  SignalAction send(SignalHandler& h, const std::string& text) { return runtime::block_on(h.on_text(text)); }
  // Gives the reply as wire text, or an empty string when the message gets no answer.
  std::string reply(SignalHandler& h, const std::string& text) {
    auto a = send(h, text);
    return a.reply ? signal_text(*a.reply) : "";
  }
  std::shared_ptr<SharePublisherState> state;
  // No test reads from it; holding it as a member keeps the receiving end open while the state has
  // the sender.
  async::Receiver<ViewerPeerEvent> events;
};

TEST_F(Signalling, MessageTable) {
  SignalHandler h(state);
  EXPECT_EQ(reply(h, R"({"type":"ping"})"), R"({"type":"pong"})");
  // An array, and an object whose type is a number, both count as having an empty type name: they
  // get the unsupported-type reply with nothing after the colon.
  EXPECT_EQ(reply(h, R"([1,2])"), R"({"message":"不支持的信令类型：","type":"error"})");
  EXPECT_EQ(reply(h, R"({"type":5})"), R"({"message":"不支持的信令类型：","type":"error"})");
  EXPECT_EQ(reply(h, R"({"type":"hello"})"), R"({"message":"不支持的信令类型：hello","type":"error"})");
  auto bad = send(h, "not json");
  ASSERT_TRUE(bad.reply);
  // Unreadable JSON is answered but does not end the socket, unlike a refused offer.
  EXPECT_TRUE(bad.ignore_send_failure);
  EXPECT_FALSE(bad.end_after);
  // Where it broke, in Chinese: the parser's "[json.exception.parse_error.101] …" stays in the log.
  EXPECT_EQ((*bad.reply)["message"].get<std::string>(), "信令消息不是合法 JSON：第 2 个字节处无法解析");
  // Bytes are counted from 1. Empty text fails at byte 1, while "not json" fails at byte 2, where
  // the 'o' breaks the expected "null".
  EXPECT_EQ(reply(h, ""), R"({"message":"信令消息不是合法 JSON：第 1 个字节处无法解析","type":"error"})");
  EXPECT_FALSE(send(h, R"({"type":"viewerDiag","event":"x","summary":"y"})").reply);
}

TEST_F(Signalling, OfferAnswersWithTheNewViewerAndARefusalEndsTheSocket) {
  SignalHandler h(state);
  auto a = send(h, R"({"type":"offer","sdp":"v=0\r\n","audioCodecs":["OPUS"]})");
  ASSERT_TRUE(a.reply);
  EXPECT_FALSE(a.end_after);
  const std::string text = signal_text(*a.reply);
  // Members come out sorted by name, so sdp opens the text and viewerId closes it.
  EXPECT_TRUE(text.starts_with(R"({"sdp":"v=0)")) << text;
  EXPECT_NE(text.find(R"("type":"answer","viewerId":1})"), std::string::npos) << text;
  EXPECT_FALSE(state->viewers.get()->at(1)->opus);  // "OPUS" is not "opus"
  // A second offer on the same socket adds viewer 2 and leaves viewer 1 connected, hence the count
  // of two.
  auto second = send(h, R"({"type":"offer","sdp":"v=0","audioCodecs":["opus"]})");
  EXPECT_EQ((*second.reply)["viewerId"], 2);
  EXPECT_TRUE(state->viewers.get()->at(2)->opus);
  EXPECT_EQ(connected_viewer_count(*state), 2u);

  // An offer without an sdp is answered with an error and closes the socket.
  auto refused = send(h, R"({"type":"offer"})");
  ASSERT_TRUE(refused.reply);
  EXPECT_TRUE(refused.end_after);
  EXPECT_EQ((*refused.reply)["type"], "error");
}

TEST_F(Signalling, VisibilityOnlyForTheSocketsOwnViewers) {
  // Ids are handed out per session and not per socket, so mine owns viewer 1 and other owns viewer
  // 2.
  SignalHandler mine(state), other(state);
  ASSERT_TRUE(send(mine, R"({"type":"offer","sdp":"v=0"})").reply);
  ASSERT_TRUE(send(other, R"({"type":"offer","sdp":"v=0"})").reply);  // viewer 2, the latest
  // Cleared after the offers, so that finding it set at the end can only be due to the messages
  // below.
  state->keyframe_request->store(false);
  // Without an id the socket's own latest viewer is meant, not the latest of the session.
  send(mine, R"({"type":"viewerVisibility","hidden":true})");
  EXPECT_TRUE(state->viewers.get()->at(1)->hidden->load());
  EXPECT_FALSE(state->viewers.get()->at(2)->hidden->load());
  // Viewer 2 belongs to the other socket, so naming it has no effect.
  send(mine, R"({"type":"viewerVisibility","hidden":true,"viewerId":2})");
  EXPECT_FALSE(state->viewers.get()->at(2)->hidden->load());
  // The string "false" is not a boolean, so viewer 1 stays hidden.
  send(mine, R"({"type":"viewerVisibility","hidden":"false","viewerId":1})");
  EXPECT_TRUE(state->viewers.get()->at(1)->hidden->load());
  // An id of -1 is treated like a missing one and falls back to the socket's own latest viewer,
  // which is viewer 1.
  send(mine, R"({"type":"viewerVisibility","hidden":false,"viewerId":-1})");
  EXPECT_FALSE(state->viewers.get()->at(1)->hidden->load());
  EXPECT_TRUE(state->keyframe_request->load());  // visible again: a key frame is asked for
}

TEST_F(Signalling, PeersPerSocketAndViewersPerSessionAreBounded) {
  SignalHandler h(state);
  for (std::size_t i = 0; i < kMaxPeersPerSocket; ++i)
    ASSERT_FALSE(send(h, R"({"type":"offer","sdp":"v=0"})").end_after);
  auto over = send(h, R"({"type":"offer","sdp":"v=0"})");
  EXPECT_TRUE(over.end_after);
  EXPECT_EQ(connected_viewer_count(*state), kMaxPeersPerSocket);

  // The handlers are kept so that each socket stays open while the session fills.
  std::vector<std::unique_ptr<SignalHandler>> sockets;
  // The count starts at kMaxPeersPerSocket from the first handler and grows by one per new socket,
  // so the per-socket bound is not what stops it.
  while (connected_viewer_count(*state) < kMaxViewers) {
    sockets.push_back(std::make_unique<SignalHandler>(state));
    ASSERT_FALSE(send(*sockets.back(), R"({"type":"offer","sdp":"v=0"})").end_after);
  }
  // This socket has no peers of its own, so its refusal can only come from the session's bound.
  SignalHandler late(state);
  auto full = send(late, R"({"type":"offer","sdp":"v=0"})");
  EXPECT_TRUE(full.end_after);
  EXPECT_EQ((*full.reply)["message"], "观众人数已达上限（32 人），请稍后再试");
  EXPECT_EQ(connected_viewer_count(*state), kMaxViewers);
}

TEST_F(Signalling, DiagnosticsAreCutAndRateLimited) {
  SignalHandler h(state);
  // The process id sets this run's lines apart from those of other runs in the log.
  const std::string marker = "diag-marker-" + std::to_string(::getpid());
  const std::string long_summary(1000, 'x');
  send(h, R"({"type":"viewerDiag","event":")" + marker + R"(","summary":")" + long_summary + R"("})");
  // Sent straight after the first report, so it falls under the rate limit and the marker is
  // logged only once.
  send(h, R"({"type":"viewerDiag","event":")" + marker + R"(","summary":"again"})");
  EXPECT_TRUE(media::testsupport::eventually([&] { return media::testsupport::log_count(marker) == 1; }));
  // Finding 300 characters but not 301 fixes the cut at exactly 300 of the 1000 sent.
  EXPECT_EQ(media::testsupport::log_count(marker + " " + std::string(300, 'x')), 1u);
  EXPECT_EQ(media::testsupport::log_count(marker + " " + std::string(301, 'x')), 0u);
}

TEST_F(Signalling, VisibilityFloodsTakeEffectButWriteALineASecond) {
  SignalHandler h(state);
  ASSERT_TRUE(send(h, R"({"type":"offer","sdp":"v=0"})").reply);
  // Other tests in this process may already have logged these phrases, so only the difference is
  // checked.
  const auto before =
      media::testsupport::log_count("页面被浏览器判为后台") + media::testsupport::log_count("页面回到前台");
  // Even turns hide and odd turns show; the last turn, 1999, is odd and leaves the viewer visible.
  for (int i = 0; i < 2000; ++i)
    send(h, std::string(R"({"type":"viewerVisibility","hidden":)") + (i % 2 ? "false" : "true") + "}");
  EXPECT_FALSE(state->viewers.get()->at(1)->hidden->load());  // the last report holds
  // Sent right after the flood, this still changes the flag: the limit holds back log lines, not
  // reports.
  send(h, R"({"type":"viewerVisibility","hidden":true})");
  EXPECT_TRUE(state->viewers.get()->at(1)->hidden->load());
  // However fast they came, a line a second at most; here the loop took seconds at worst.
  const auto lines =
      media::testsupport::log_count("页面被浏览器判为后台") + media::testsupport::log_count("页面回到前台");
  EXPECT_GE(lines - before, 1u);
  // Twenty leaves room for a slow machine; without the limit there could be about two thousand
  // lines.
  EXPECT_LE(lines - before, 20u);
}

TEST_F(Signalling, RefusalsAreCountedForTheHostAndLastingOnesEndRetries) {
  SignalHandler a(state), b(state);
  auto refused = send(a, R"({"type":"offer","sdp":"not sdp"})");
  ASSERT_TRUE(refused.reply);
  EXPECT_FALSE(refused.reply->contains("retry"));  // the stand-in's parse failure: the page may try again
  // Port 0 in an SDP media line marks the stream as disabled, so this offer has no usable video.
  // Trying again would not change that, hence retry false.
  const std::string closed_video = "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
  // Built through json so that the line breaks in the SDP are escaped; raw ones inside a JSON
  // string would be a parse error.
  auto never = send(b, nlohmann::json{{"type", "offer"}, {"sdp", closed_video}}.dump());
  ASSERT_TRUE(never.reply);
  EXPECT_TRUE(never.end_after);
  EXPECT_EQ((*never.reply)["retry"], false);
  // Refusals from both sockets land in the one shared list, in the order they happened.
  const auto all = state->refusals.get().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].text.starts_with("连接没能建立：解析观众 offer 失败")) << all[0].text;
  EXPECT_TRUE(all[1].text.starts_with("对方的浏览器发来的连接请求无法观看")) << all[1].text;
  EXPECT_EQ(connected_viewer_count(*state), 0u);
}

TEST(ShareStatusJson, IdleStatusHasEveryKeyInOrder) {
  const std::string expected =
      R"({"phase":"idle","running":false,"room":"","inviteUrl":"","lanInviteUrl":"","invitePath":"",)"
      R"("publicState":"off","publicOrigin":null,"publicError":null,"port":0,"viewers":0,"connectedViewers":0,)"
      R"("framesSent":0,"bytesSent":0,"publisher":{"viewers":0,"connectedViewers":0,"framesSent":0,"bytesSent":0,)"
      R"("sendFailures":0,"audioChunksSent":0,"audioDcSent":0,"audioSendFailures":0,"pacerEnqueued":0,)"
      R"("pacerQueueDropped":0,"pacerNoViewerDropped":0,"pacerWriterDropped":0,"videoFramesSkipped":0,)"
      R"("videoPacketsSent":0,"audioWriterFull":0,"audioWriterClosed":0,"audioPacketsWritten":0,)"
      R"("audioWriteFailures":0,"audioWriteSkipped":0},"uptimeSecs":0,"codec":"","encoder":"","width":0,)"
      R"("height":0,"fps":0,"sentWidth":0,"sentHeight":0,"sentFps":0,"bitrate":0,"hardwareOnly":false,)"
      R"("videoSource":"sidecar","selfEncoder":"",)"
      R"("selfEncoderLabel":"","selfEncoderReason":"","selfCaptureNote":"","encoderReady":false,)"
      R"("selfFramesCaptured":0,"selfFramesPushed":0,"selfFramesDropped":0,"selfKeyframes":0,"selfRebuilds":0,)"
      R"("audioEnabled":false,"audioChunks":0,"audioBytes":0,"audioViewers":0,"audioSendFailures":0,)"
      R"("microphoneEnabled":false,"microphoneLabel":null,"microphoneError":null,"writerDropped":0,)"
      R"("paused":false,"pauseError":null,"message":null,"viewerRefusals":[]})";
  // Compared as text, so a moved key fails as well as a changed value. Unset values are not
  // uniform: inviteUrl is an empty string while publicOrigin is null.
  EXPECT_EQ(to_json(commands::idle_status()).dump(), expected);
}

}  // namespace
