#include <gtest/gtest.h>

#include "media/capture/capture_client.hpp"
#include "media/capture/self_capture.hpp"

namespace varo::media::capture {
namespace {

std::optional<std::string> describe(std::vector<std::string> lines) {
  capture::StderrTail tail;
  tail.lines.assign(lines.begin(), lines.end());
  return capture::describe_helper_failure(tail);
}

TEST(HelperFailureText, SentenceByStageThenTheReportFields) {
  const std::string runtime_hint(*self_capture::hresult_hint("0x80070422"));
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  } cases[] = {
      {{"stage=capture-input-eof", "detail=native input ended within an envelope"},
       "采集进程输入被提前关闭（stage=capture-input-eof, detail=native input ended within an envelope)"},
      {{"result=window-capture-failed", "stage=windows-runtime", "hresult=0x80070422"},
       "系统采集接口（X11）初始化失败：多为图形会话不可用（DISPLAY 未设置或 X 服务器拒绝连接）或权限受限（stage=windows-runtime, hresult=0x80070422：" +
           runtime_hint + ")"},
      {{"stage=windows-runtime", "hresult=0x12345678"},
       "系统采集接口（X11）初始化失败：多为图形会话不可用（DISPLAY 未设置或 X 服务器拒绝连接）或权限受限（stage=windows-runtime, hresult=0x12345678)"},
      {{"no equals sign here"}, "采集组件报告失败（stage=unknown)"},
      {{"stage=mft-activate", "stage=argument-output"},
       "编码器激活失败（多为采集与编码不在同一显卡上），请换一个编码器或显卡（stage=mft-activate)"},
      {{"Stage=mft-activate"}, "采集组件报告失败（stage=unknown)"},
      {{" stage =  mft-activate "},
       "编码器激活失败（多为采集与编码不在同一显卡上），请换一个编码器或显卡（stage=mft-activate)"},
      {{"result=encoder-candidate-rejected adapter=0 encoder=1 stage=mft-activate", "stage=argument-profile"},
       "画质档位超出组件允许范围（stage=argument-profile)"},
      {{"stage=something-new", "detail=x=y"}, "采集组件报告失败（stage=something-new, detail=x=y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.lines), c.expected);
  EXPECT_EQ(describe({}), std::nullopt);

  capture::StderrTail poisoned;
  poisoned.lines = {"stage=mft-activate"};
  poisoned.poisoned = true;
  EXPECT_EQ(capture::describe_helper_failure(poisoned), std::nullopt);
}

// A microphone that is not there is told apart from a capture that failed: only the audio stage
// with the code for "not found" counts.
TEST(HelperFailureText, AMissingSoundDeviceIsToldApart) {
  struct Case {
    std::vector<std::string> lines;
    bool missing;
  } cases[] = {
      {{"result=window-capture-failed", "stage=process-audio-capture", "detail=x", "hresult=0x80070490"}, true},
      {{"stage=process-audio-capture", "hresult=0X80070490"}, true},
      {{"stage=process-audio-capture", "hresult=0x8007042b"}, false},
      {{"stage=capture-preview", "hresult=0x80070490"}, false},
      {{"stage=process-audio-capture"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    capture::StderrTail tail;
    tail.lines.assign(c.lines.begin(), c.lines.end());
    EXPECT_EQ(capture::reports_missing_device(tail), c.missing) << (c.lines.empty() ? "" : c.lines.back());
  }
  auto missing = self_capture::hresult_hint("0x80070490");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("找不到要采集的音频设备：")) << *missing;
}

TEST(HresultHint, CodesAndForms) {
  auto device = self_capture::hresult_hint("0x88890004");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->starts_with("音频设备已失效："));
  EXPECT_EQ(self_capture::hresult_hint("0X88890004"), device);
  EXPECT_EQ(self_capture::hresult_hint("88890004"), device);
  EXPECT_EQ(self_capture::hresult_hint("0x0x88890004"), device);

  auto denied = self_capture::hresult_hint("0x80070005");
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, "拒绝访问：权限不足，多为受保护进程或系统策略");
  EXPECT_EQ(self_capture::hresult_hint("0x887A0005"), denied);
  EXPECT_EQ(self_capture::hresult_hint("+5"), denied);
  EXPECT_EQ(self_capture::hresult_hint("000000005"), denied);

  auto service = self_capture::hresult_hint("0x80070422");
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->starts_with("采集服务不可用："));
  EXPECT_NE(service->find("X11（XShm / Composite）"), std::string_view::npos);

  // The hints speak of what failed here, never in the first platform's error names.
  EXPECT_TRUE(self_capture::hresult_hint("0x80070057")->starts_with("采集请求被拒绝：X 服务器"));
  EXPECT_TRUE(self_capture::hresult_hint("0x8007042B")->starts_with("目标进程已中止："));
  EXPECT_TRUE(self_capture::hresult_hint("0x80070578")->starts_with("窗口无效："));
  for (const char* code : {"0x88890004", "0x80070005", "0x80070422", "0x80070057", "0x8007042B", "0x80070578"})
    EXPECT_EQ(self_capture::hresult_hint(code)->find("ERROR_"), std::string_view::npos) << code;

  for (const char* none : {"0x887A0004", "", "0x", "+", "-", "-5", "0xZZ", "0x180070005", "5 "})
    EXPECT_EQ(self_capture::hresult_hint(none), std::nullopt) << none;
}

}  // namespace
}  // namespace varo::media::capture
