// The capture helper's status reports as the video pump keeps them.
#include <gtest/gtest.h>

#include "share/session/status_report.hpp"

using namespace varo;
using namespace varo::share;
using json = nlohmann::ordered_json;

namespace {

std::optional<bool> apply(Guarded<std::optional<VideoCaptureInfo>>& info, const char* text) {
  return apply_status_report(json::parse(text), info);
}

VideoCaptureInfo now(const Guarded<std::optional<VideoCaptureInfo>>& info) { return info.get()->value(); }

TEST(StatusReport, StartingThenActiveMergeFieldByField) {
  Guarded<std::optional<VideoCaptureInfo>> info;
  apply(info, R"({"state":"starting","encoderName":"x264","width":640})");
  EXPECT_EQ(now(info).encoder_name, "x264");
  EXPECT_EQ(now(info).width, 0);  // a starting report keeps the old size
  apply(info, R"({"state":"active","width":1920,"height":1080,"fps":60,
                  "outputs":[{"width":1920,"height":1080,"fps":60,"bitrate":8000000},{"width":1,"height":1,"fps":1,"bitrate":"x"}]})");
  auto v = now(info);
  EXPECT_EQ(v.encoder_name, "x264");
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.fps, 60);
  ASSERT_EQ(v.outputs.size(), 1u);
  EXPECT_EQ(v.outputs[0].bitrate, 8000000u);
  apply(info, R"({"state":"active","fps":0})");  // 0 keeps the frame rate; no outputs empties them
  EXPECT_EQ(now(info).fps, 60);
  EXPECT_TRUE(now(info).outputs.empty());
  apply(info, R"({"state":"starting","width":5,"height":5,"fps":5})");
  EXPECT_EQ(now(info).width, 1920);
}

TEST(StatusReport, CodecSetsTheH264FlagWhateverTheState) {
  Guarded<std::optional<VideoCaptureInfo>> info;
  EXPECT_EQ(apply(info, R"({"state":"other","codec":"AVC1"})"), true);
  EXPECT_FALSE(info.get()->has_value());  // an unknown state changes no record
  EXPECT_EQ(apply(info, R"({"codec":"vp8"})"), false);
  EXPECT_EQ(apply(info, R"({"state":"active"})"), std::nullopt);
  EXPECT_EQ(apply(info, R"([1,2])"), std::nullopt);
  info.poison();
  EXPECT_EQ(apply(info, R"({"state":"active","codec":"h264"})"), true);  // a poisoned record is left alone
}

}  // namespace
