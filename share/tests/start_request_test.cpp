// The start request as the user interface sends it: reading its JSON, validating it, and the
// capture helper's video command line built from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "share/session/request.hpp"
#include "share/session/validate.hpp"

using namespace varo;
using namespace varo::share;
using json = nlohmann::json;

namespace {

json base() {
  return json::parse(R"({"kind":"display","sourceId":"0","resolution":"720p","fps":30,"bitrate":4000000,
                         "preference":"balanced","codec":"auto"})");
}

json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}

json without(json j, const std::string& key) {
  j.erase(key);
  return j;
}

TEST(StartRequest, RequiredFieldsOnlyTakeTheDefaults) {
  auto r = ShareStartRequest::deserialize(base());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pid, 0u);
  EXPECT_EQ(r->adapterIndex, 0u);
  EXPECT_EQ(r->displayIndex, 0u);
  EXPECT_FALSE(r->audio);
  EXPECT_TRUE(r->pauseWhenIdle);
  EXPECT_FALSE(r->publicLink);
  EXPECT_FALSE(r->microphone);
  EXPECT_FALSE(r->room);
  EXPECT_FALSE(r->token);
  EXPECT_FALSE(r->port);
  EXPECT_FALSE(r->microphoneDevice);
  EXPECT_EQ(r->creationTime, "");
  EXPECT_EQ(r->bindAddress, "");

  auto kept = ShareStartRequest::deserialize(with(with(base(), "pauseWhenIdle", false), "port", 65535));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->pauseWhenIdle);
  EXPECT_EQ(kept->port, 65535);
  auto nulls = ShareStartRequest::deserialize(with(with(base(), "room", nullptr), "foo", json::array({1, 2})));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->room);
}

TEST(StartRequest, ReaderMessages) {
  struct Case {
    json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {without(base(), "kind"), "missing field `kind`"},
      {without(without(base(), "kind"), "codec"), "missing field `kind`"},
      {with(without(base(), "kind"), "Kind", "window"), "missing field `kind`"},
      {with(without(base(), "kind"), "audio", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with(with(base(), "audio", "yes"), "fps", "30"), "invalid type: string \"yes\", expected a boolean"},
      {with(base(), "fps", json::parse("30.0")), "invalid type: floating point `30.0`, expected u16"},
      {with(base(), "fps", 70000), "invalid value: integer `70000`, expected u16"},
      {with(base(), "pid", -1), "invalid value: integer `-1`, expected u32"},
      {with(base(), "sourceId", 123), "invalid type: integer `123`, expected a string"},
      {with(base(), "creationTime", 5), "invalid type: integer `5`, expected a string"},
      {with(base(), "audio", 1), "invalid type: integer `1`, expected a boolean"},
      {with(base(), "bindAddress", nullptr), "invalid type: null, expected a string"},
      {with(base(), "encoder", nullptr), "invalid type: null, expected a string"},
      {json::array({"display", "0", 0}), "invalid length 4, expected struct ShareStartRequest with 24 elements"},
      {json(std::vector<int>(25, 0)), "invalid length 25, expected fewer elements in array"},
      {json("request"), "invalid type: string \"request\", expected struct ShareStartRequest"},
      {json(nullptr), "invalid type: null, expected struct ShareStartRequest"},
  };
  for (const auto& c : cases) {
    auto r = ShareStartRequest::deserialize(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
}

TEST(StartRequest, ArrayOfTheFirstNineValuesIsComplete) {
  auto r = ShareStartRequest::deserialize(
      json::array({"window", "77", 12, "99", "1080p", 60, 8000000, "maintain-framerate", "h264"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "window");
  EXPECT_EQ(r->pid, 12u);
  EXPECT_EQ(r->fps, 60);
  EXPECT_EQ(r->codec, "h264");
  EXPECT_TRUE(r->pauseWhenIdle);
}

ShareStartRequest request(json j) {
  auto r = ShareStartRequest::deserialize(j);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

TEST(StartValidation, FirstFailingCheckGivesItsText) {
  struct Case {
    json value;
    std::string error;
  };
  const json window = with(with(with(base(), "kind", "window"), "pid", 42), "creationTime", "77");
  const std::vector<Case> cases = {
      {with(base(), "kind", "Window"), "未知的源类型：Window"},
      {with(with(base(), "kind", "x"), "fps", 14), "未知的源类型：x"},
      {with(base(), "resolution", "720P"), "分辨率档位不支持：720P"},
      {with(base(), "resolution", " 720p"), "分辨率档位不支持： 720p"},
      {with(base(), "fps", 14), "帧率应在 15–60 之间，当前 14"},
      {with(base(), "fps", 61), "帧率应在 15–60 之间，当前 61"},
      // Every digit is shown, so the value never reads as the limit it breaks.
      {with(base(), "bitrate", 1999999), "码率应在 2–16 Mbps 之间，当前 1.999999 Mbps"},
      {with(base(), "bitrate", 1500000), "码率应在 2–16 Mbps 之间，当前 1.5 Mbps"},
      {with(base(), "bitrate", 16000001), "码率应在 2–16 Mbps 之间，当前 16.000001 Mbps"},
      {with(base(), "creationTime", " 42"), "进程创建时间不合法： 42"},
      {with(base(), "creationTime", "-1"), "进程创建时间不合法：-1"},
      {with(base(), "creationTime", "0x10"), "进程创建时间不合法：0x10"},
      {with(base(), "creationTime", "18446744073709551616"), "进程创建时间不合法：18446744073709551616"},
      {with(base(), "sourceId", ""), "源 ID 不合法："},
      {with(base(), "codec", "H264"), "未知的编码模式：H264"},
      {with(base(), "preference", "maintain_framerate"), "未知的画面偏好：maintain_framerate"},
      {with(window, "creationTime", "  "), "窗口采集缺少进程身份（PID 与创建时间）"},
      {with(window, "creationTime", ""), "窗口采集缺少进程身份（PID 与创建时间）"},
      {with(base(), "pid", 5), "显示器采集不应携带进程身份"},
  };
  for (const auto& c : cases) {
    auto r = validate_start_request(request(c.value));
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
  for (json ok : {with(base(), "fps", 15), with(base(), "fps", 60), with(base(), "bitrate", 2000000),
                  with(base(), "bitrate", 16000000), with(base(), "creationTime", "0"),
                  with(window, "creationTime", "+42"), with(base(), "sourceId", "+7")}) {
    auto r = validate_start_request(request(ok));
    EXPECT_TRUE(r) << ok.dump() << " " << (r ? "" : r.error());
  }
}

TEST(StartValidation, CommandLineRepeatsTheSourceInOneOutputGroup) {
  auto r = validate_start_request(request(json::parse(R"({"kind":"window","sourceId":"4194311","pid":321,
      "creationTime":"133000000000","resolution":"1080p","fps":60,"bitrate":8000000,
      "preference":"maintain-resolution","codec":"h264","adapterIndex":1,"mftIndex":2})")));
  ASSERT_TRUE(r) << r.error();
  auto args = build_capture_video_args(*r);
  ASSERT_TRUE(args);
  const std::vector<std::string> expected = {"--capture-video",
                                             "window",
                                             "4194311",
                                             "321",
                                             "133000000000",
                                             "--adapter-index",
                                             "1",
                                             "--mft-index",
                                             "2",
                                             "--width",
                                             "1920",
                                             "--height",
                                             "1080",
                                             "--fps",
                                             "60",
                                             "--bitrate",
                                             "8000000",
                                             "--preference",
                                             "maintain-resolution",
                                             "--codec",
                                             "h264",
                                             "--protocol-v7",
                                             "--output",
                                             "1920",
                                             "1080",
                                             "60",
                                             "8000000"};
  EXPECT_EQ(*args, expected);
  EXPECT_EQ(args->size(), 27u);
}

TEST(StartValidation, OutputLayerChecks) {
  VideoCaptureConfig c;
  c.source = {1920, 1080, 30, 8'000'000};
  auto err = [&](std::vector<publishing::VideoLayerProfile> layers) {
    c.outputs = std::move(layers);
    auto r = build_capture_video_args(c);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(err(std::vector<publishing::VideoLayerProfile>(7, c.source)), "输出层最多 6 个");
  EXPECT_EQ(err({{1280, 720, 30, 8'000'000}}), "第一个输出层必须等于源档位");
  EXPECT_EQ(err({c.source, {1281, 720, 30, 1'000'000}}), "输出层几何不合法：1281×720");
  EXPECT_EQ(err({c.source, {1280, 720, 0, 1'000'000}}), "输出层帧率不合法：0");
  EXPECT_EQ(err({c.source, {1280, 720, 30, 999}}), "输出层码率不合法：999");
  EXPECT_EQ(err({c.source, {1280, 720, 30, 9'000'000}}), "输出层不得超过源档位");
  EXPECT_EQ(err({c.source, {1280, 720, 30, 2'000'000}}), "ok");
}

}  // namespace

#include "media/sources.hpp"

namespace {

TEST(SourceHelpers, NumbersInDecimalOrHex) {
  using varo::media::parse_u64_dec_or_hex;
  EXPECT_EQ(media::parse_u64_dec_or_hex("  0x1A2b "), 6699u);
  EXPECT_EQ(media::parse_u64_dec_or_hex("+42"), 42u);
  EXPECT_EQ(media::parse_u64_dec_or_hex("0X+ff"), 255u);
  EXPECT_EQ(media::parse_u64_dec_or_hex("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"0x", "-1", "12a", "18446744073709551616", "+", "", " ", "1 2"})
    EXPECT_FALSE(media::parse_u64_dec_or_hex(bad)) << bad;
}

TEST(SourceHelpers, AudioFollowsTheHelpersAbilities) {
  varo::media::capture::Capabilities caps;
  caps.process_audio = true;
  caps.system_audio = false;
  EXPECT_TRUE(varo::media::audio_supported("window", caps));
  EXPECT_FALSE(varo::media::audio_supported("display", caps));
  EXPECT_FALSE(varo::media::audio_supported("Window", caps));
}

}  // namespace
