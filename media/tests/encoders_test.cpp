// Encoder table, candidates, explanations, trials, and the two codec commands against Debian's
// ffmpeg.
#include <thread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::media::encode {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<EncoderCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.emplace_back(c.name());
  return out;
}

ProbedEncoders set_of(std::initializer_list<const char*> names) {
  ProbedEncoders s;
  for (auto n : names) s.insert(n);
  return s;
}

TEST(EncoderTable, LinuxRows) {
  EXPECT_EQ(hardware_rows(VideoCodec::H264).size(), 4u);
  EXPECT_EQ(hardware_rows(VideoCodec::Hevc)[3].name, "hevc_vaapi");
  EXPECT_EQ(hardware_rows(VideoCodec::Hevc)[3].extra_args,
            (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"}));
  EXPECT_EQ(software_row(VideoCodec::H264).name, "libx264");
  EXPECT_EQ(software_row(VideoCodec::Hevc).extra_args,
            (std::vector<std::string>{"-preset", "superfast", "-sc_threshold", "0"}));
  EXPECT_EQ(software_row(VideoCodec::Av1).name, "libsvtav1");
  EXPECT_TRUE(software_row(VideoCodec::Av1).extra_args.empty());

  struct L {
    const char* name;
    const char* label;
  };
  for (auto [n, l] : {L{"h264_nvenc", "NVIDIA NVENC"}, L{"av1_qsv", "Intel Quick Sync"}, L{"hevc_amf", "AMD AMF"},
                      L{"h264_vaapi", "VAAPI"}, L{"libx264", "软件编码 (x264)"}, L{"libx265", "软件编码 (x265)"},
                      L{"libsvtav1", "软件编码 (SVT-AV1)"}, L{"H264_NVENC", "编码器"}, L{"h264_mf", "编码器"}})
    EXPECT_EQ(encoder_vendor_label(n), l) << n;
  EXPECT_EQ(encoder_display_text({&software_row(VideoCodec::Av1), VideoCodec::Av1}), "AV1 · 软件编码 (SVT-AV1)");
}

TEST(EncoderCandidates, FromListingAndSwitch) {
  const auto all = set_of({"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"});
  using V = std::vector<std::string>;
  EXPECT_EQ(names(encoder_candidates(VideoCodec::H264, all, false)),
            (V{"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi"}));
  EXPECT_EQ(names(encoder_candidates(VideoCodec::H264, all, true)),
            (V{"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"}));
  EXPECT_EQ(names(encoder_candidates(VideoCodec::H264, set_of({"h264_vaapi"}), true)), V{"h264_vaapi"});
  EXPECT_TRUE(encoder_candidates(VideoCodec::H264, {}, true).empty());
  const auto svt = set_of({"libsvtav1", "libx265"});
  EXPECT_TRUE(encoder_candidates(VideoCodec::Av1, svt, false).empty());
  EXPECT_EQ(names(encoder_candidates(VideoCodec::Av1, svt, true)), V{"libsvtav1"});
  EXPECT_EQ(encoder_candidates(VideoCodec::Av1, svt, true)[0].codec, VideoCodec::Av1);
}

TEST(EncoderCandidates, Explanations) {
  EXPECT_EQ(explain_no_encoder(VideoCodec::Hevc, true, set_of({"aac"})), "当前组件里没有可用的 H.265 编码器。");
  EXPECT_EQ(
      explain_no_encoder(VideoCodec::Av1, false, set_of({"libsvtav1"})),
      "本机没有 AV1 的硬件编码器，只有软件编码（libsvtav1）。如需使用，请在录制页开启「允许软件编码」——软件编码会占用 "
      "CPU，可能影响游戏帧率。");
  EXPECT_EQ(explain_no_encoder(VideoCodec::Av1, true, set_of({"libsvtav1"})), "AV1 编码器不可用。");
  EXPECT_EQ(explain_no_encoder(VideoCodec::H264, false, set_of({"h264_qsv"})), "H.264 编码器不可用。");
  const auto p = codec_encoder_presence(VideoCodec::H264, set_of({"h264_vaapi", "libx264"}));
  EXPECT_TRUE(p.hardware);
  EXPECT_TRUE(p.software);
}

// A stand-in whose trial passes only for one encoder name.
fs::path trial_fake(const TempDir& dir, const char* passing) {
  return fake_program(dir / "ffmpeg", std::string("for a in \"$@\"; do [ \"$a\" = ") + passing +
                                          " ] && exit 0; done\necho \"[enc] Cannot load libcuda.so.1\" >&2\nexit 1");
}

TEST(ChooseEncoder, FirstPassingTrialWins) {
  TempDir dir;
  const auto ff = trial_fake(dir, "h264_qsv");
  const auto& rows = hardware_rows(VideoCodec::H264);
  std::vector<EncoderCandidate> cs{
      {&rows[0], VideoCodec::H264}, {&rows[1], VideoCodec::H264}, {&rows[3], VideoCodec::H264}};
  auto chosen = choose_encoder(ff, cs);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->name(), "h264_qsv");

  cs.erase(cs.begin() + 1);
  auto none = choose_encoder(ff, cs);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：[enc] Cannot load libcuda.so.1；"
            "h264_vaapi：H.264 · VAAPI 试编码失败：[enc] Cannot load libcuda.so.1");
  EXPECT_EQ(choose_encoder(ff, {}).error(), "没有候选编码器");
}

TEST(ProbeEncoders, Failures) {
  TempDir dir;
  // "编码器列表失败" in GBK.
  const auto gbk = fake_program(
      dir / "gbk", "printf '\\261\\340\\302\\353\\306\\367\\301\\320\\261\\355\\312\\247\\260\\334' >&2\nexit 1");
  auto r = probe_ffmpeg_encoders(gbk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "编码器列表失败");

  auto missing = probe_ffmpeg_encoders(dir / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法探测编码器：")) << missing.error();
}

TEST(ProbeEncoders, HangingProgramIsEnded) {
  TempDir dir;
  const auto hang = fake_program(dir / "hang", "sleep 60 &\necho $! > \"$(dirname \"$0\")/pid\"\nwait");
  ScopedEnv exe("VARO_SHARE_FFMPEG_EXE", hang.string());
  auto r = codec_availability();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法探测编码器：FFmpeg 列出编码器 10 秒未结束，已强制结束");
  // Killed with its group; on a loaded machine the grandchild may take a moment to be gone.
  const int pid = std::stoi(read_file(dir / "pid"));
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(process_alive(pid));
}

TEST(CodecCommands, DebianFfmpeg) {
  ScopedEnv exe("VARO_SHARE_FFMPEG_EXE", real_ffmpeg().string());
  auto avail = codec_availability();
  ASSERT_TRUE(avail) << avail.error();
  ASSERT_EQ(avail->size(), 3u);
  EXPECT_EQ(
      (*avail)[0].dump(),
      R"({"id":"h264","label":"H.264","hasHardware":true,"hasSoftware":true,"softwareNames":["libx264"],"replaySupported":true})");
  EXPECT_EQ((*avail)[1]["softwareNames"].dump(), R"(["libx265"])");
  EXPECT_EQ((*avail)[2]["softwareNames"].dump(), R"(["libsvtav1"])");
  EXPECT_EQ((*avail)[2]["replaySupported"], false);

  // No GPU here: every listed hardware encoder fails its trial at once (no retry for an encoder
  // that cannot open).
  const auto start = std::chrono::steady_clock::now();
  auto hw = codec_hardware();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(hw) << hw.error();
  EXPECT_EQ(
      hw->dump(),
      R"([{"id":"h264","hardwareAvailable":false},{"id":"hevc","hardwareAvailable":false},{"id":"av1","hardwareAvailable":false}])");
  std::printf("recorder_codec_hardware took %.2f s\n", secs);

  // With software allowed the hardware rows fail fast and the software row wins.
  auto probed = probe_ffmpeg_encoders(real_ffmpeg());
  ASSERT_TRUE(probed);
  for (VideoCodec c : kCodecs) {
    auto chosen = choose_encoder(real_ffmpeg(), encoder_candidates(c, *probed, true));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->name(), software_row(c).name);
  }

  ScopedEnv gone("VARO_SHARE_FFMPEG_EXE", "/nonexistent/ffmpeg");
  EXPECT_EQ(codec_availability().error(), "VARO_SHARE_FFMPEG_EXE 指向的文件不存在：/nonexistent/ffmpeg");
}

}  // namespace
}  // namespace varo::media::encode
