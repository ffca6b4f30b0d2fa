// The encoder listing and trial outcomes kept per ffmpeg build: a second start of the same build runs
// no ffmpeg at all, a changed build or a failure that may pass next time is tried again, and an
// unreadable cache file costs only a new probe.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/paths.hpp"
#include "media/encode/encoder_cache.hpp"
#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::media::encode {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;
namespace pc = probe_cache;

// A stand-in ffmpeg that counts its runs: it lists nvenc and x264, passes a trial of libx264 only,
// and fails the others with `failure`.
fs::path counting_ffmpeg(const fs::path& file, const std::string& failure) {
  return fake_program(
      file,
      "echo run >> \"$(dirname \"$0\")/runs\"\n"
      "if [ \"$2\" = -encoders ]; then printf ' V..... h264_nvenc  NVIDIA\\n V..... libx264  x264\\n'; exit 0; fi\n"
      "for a in \"$@\"; do [ \"$a\" = libx264 ] && exit 0; done\n"
      "echo '" +
          failure + "' >&2\nexit 1");
}

int runs(const fs::path& dir) {
  std::ifstream in(dir / "runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct StartResult {
  std::string chosen;
  int ffmpeg_runs = 0;
};

// What a replay or recorder start does: list, take the candidates, choose.
StartResult start(const TempDir& dir, const fs::path& ff) {
  const int before = runs(dir.path);
  auto probed = probe_ffmpeg_encoders(ff);
  EXPECT_TRUE(probed) << probed.error();
  if (!probed) return {};
  auto chosen = choose_encoder(ff, encoder_candidates(VideoCodec::H264, *probed, true));
  EXPECT_TRUE(chosen) << chosen.error();
  return {chosen ? std::string(chosen->name()) : std::string(), runs(dir.path) - before};
}

TEST(EncoderProbeCache, SecondStartOfTheSameBuildRunsNoFfmpeg) {
  TempDir dir;
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] Cannot load libcuda.so.1");
  const auto first = start(dir, ff);
  EXPECT_EQ(first.chosen, "libx264");
  EXPECT_EQ(first.ffmpeg_runs, 3);  // the listing, nvenc (not retried: it cannot open), x264

  // From the file, as a new run of the program finds it.
  pc::testing::forget();
  const auto second = start(dir, ff);
  EXPECT_EQ(second.chosen, "libx264");
  EXPECT_EQ(second.ffmpeg_runs, 0);
  EXPECT_TRUE(fs::exists(*paths::app_cache_dir() / "encoder-probe.json"));

  // The failure the user is shown is the same as the trial's own.
  const auto& nvenc = hardware_rows(VideoCodec::H264)[0];
  auto refused = choose_encoder(ff, {{&nvenc, VideoCodec::H264}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc] Cannot load libcuda.so.1");
  EXPECT_EQ(runs(dir.path), 3);
}

// What the share lists as this machine's encoders is what passed a trial, not what the build lists.
TEST(EncoderProbeCache, TheUsableEncodersAreThoseWhoseTrialPasses) {
  TempDir dir;
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] Cannot load libcuda.so.1");
  const auto listed = media::encode::list_hw_encoders(ff);
  ASSERT_TRUE(listed) << listed.error();
  using K = media::encode::ffmpeg::EncoderKind;
  EXPECT_EQ(*listed, (std::vector<K>{K::Nvenc, K::MfSw}));
  EXPECT_EQ(media::encode::usable_encoders(ff, *listed), std::vector<K>{K::MfSw});
  const int after_first = runs(dir.path);
  EXPECT_EQ(media::encode::usable_encoders(ff, *listed), std::vector<K>{K::MfSw});
  EXPECT_EQ(runs(dir.path), after_first);  // the outcomes are kept
}

TEST(EncoderProbeCache, ChangedBuildIsProbedAgain) {
  TempDir dir;
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] Cannot load libcuda.so.1");
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 3);
  // Another build in the same place (an update): different size and times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] Cannot load libcuda.so.1 (driver 550)");
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 3);
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 0);
}

TEST(EncoderProbeCache, OnlyLastingOutcomesAreKept) {
  struct Case {
    const char* failure;
    bool kept;
  };
  for (const auto& c : {Case{"[h264_nvenc] Cannot load libcuda.so.1", true}, Case{"Device creation failed: -22.", true},
                        Case{"[h264_nvenc] OpenEncodeSessionEx failed: out of memory (10)", false}}) {
    EXPECT_EQ(pc::worth_keeping({false, c.failure}), c.kept) << c.failure;
  }
  EXPECT_TRUE(pc::worth_keeping({true, ""}));

  TempDir dir;
  // A busy GPU's refusal is retried once per start and must be tried again at the next one.
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] OpenEncodeSessionEx failed: out of memory (10)");
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 4);  // listing, nvenc twice, x264
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 2);  // nvenc twice; the listing and x264 are known
}

TEST(EncoderProbeCache, UnreadableFileIsSetAsideAndProbedAgain) {
  TempDir dir;
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "[h264_nvenc] Cannot load libcuda.so.1");
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 3);
  const fs::path file = *paths::app_cache_dir() / "encoder-probe.json";
  write_file(file, "{\"builds\": [");
  pc::testing::forget();
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 3);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    aside += e.path().filename().string().starts_with("encoder-probe.json.corrupt-");
  EXPECT_EQ(aside, 1);
  pc::testing::forget();
  EXPECT_EQ(start(dir, ff).ffmpeg_runs, 0);
}

TEST(EncoderProbeCache, FileReader) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t builds;
  };
  for (const auto& c : {
           Case{"", false, 0},
           Case{"[]", false, 0},
           Case{R"({"builds": 3})", false, 0},
           Case{R"({"builds": []})", true, 0},
           Case{R"({"builds": [{"key": "k", "encoders": ["libx264"], "trials": []}]})", true, 1},
           // An entry that does not read is dropped; the others stay.
           Case{R"({"builds": [{"key": 1}, {"key": "a", "encoders": [1]}, {"key": "b", "trials": [{"encoder": "x"}]},
                               {"key": "c", "trials": [{"encoder": "x", "ok": false, "failure": 2}]},
                               {"key": "d", "trials": [{"encoder": "x", "args": ["-a"], "ok": false, "failure": "f"}]}]})",
                true, 1},
       }) {
    auto r = pc::parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.builds) << c.text;
    }
  }
  pc::BuildEntry e{"k", ProbedEncoders{"h264_nvenc", "libx264"}, {{"h264_nvenc", {"-a", "b"}, {false, "不能打开"}}}};
  auto back = pc::parse(pc::serialize({e}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].encoders, e.encoders);
  EXPECT_EQ((*back)[0].trials[0].args, e.trials[0].args);
  EXPECT_EQ((*back)[0].trials[0].trial, e.trials[0].trial);
}

TEST(EncoderProbeCache, KeyFollowsTheProgram) {
  TempDir dir;
  EXPECT_FALSE(pc::build_key(dir / "missing"));
  EXPECT_FALSE(pc::build_key(dir.path));
  const auto ff = counting_ffmpeg(dir / "ffmpeg", "x");
  fs::create_symlink(ff, dir / "link");
  // The same program under a link is the same build.
  EXPECT_EQ(pc::build_key(ff), pc::build_key(dir / "link"));
}

}  // namespace
}  // namespace varo::media::encode
