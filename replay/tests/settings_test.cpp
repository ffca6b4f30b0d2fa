/*
 * Drives the replay settings through their whole path: JSON text is parsed, out-of-range values
 * are corrected, and the result is saved and loaded again. The fixture tests work on a real
 * replay.json in a config directory that is deleted before each of them, so they begin with no
 * settings on disk. The parse tests need no file and look at error texts and single corrections.
 */
#include <gtest/gtest.h>

#include "media/tests/recording_support.hpp"
#include "replay/settings.hpp"

using namespace varo;
using namespace varo::replay;
using namespace varo::media::testsupport;
using json = nlohmann::ordered_json;

namespace {

// Kept without braces so that doc() can put more fields in the same object.
constexpr const char* kRequired =
    R"("seconds":60,"width":1920,"height":1080,"fps":60,"hotkeySave":"Ctrl+Shift+F10","autoStart":false)";

// The extra fields go in front of the required ones, so an extra `"seconds":1` makes the later
// `"seconds":60` the duplicate.
std::string doc(std::string_view extra) {
  return "{" + std::string(extra) + (extra.empty() ? "" : ",") + kRequired + "}";
}

class ReplaySettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    media::testsupport::app_data();
    std::filesystem::remove_all(config_dir());
  }
  std::filesystem::path file = config_dir() / "replay.json";
  // The directory must exist when this is called, since the iterator throws on a missing one.
  std::size_t backups() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(config_dir()))
      n += e.path().filename().string().starts_with("replay.corrupt-");
    return n;
  }
};

TEST_F(ReplaySettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(replay::commands::load_settings(), ReplaySettings{});
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

TEST_F(ReplaySettingsFile, FileWithoutAutoStartIsMovedAside) {
  write_file(file, R"({"seconds":60,"width":1920,"height":1080,"fps":60,"hotkeySave":"Ctrl+Alt+F10"})");
  // The log may already hold this message, so only the increase is checked.
  const auto before = log_count("回放设置文件损坏");
  EXPECT_EQ(replay::commands::load_settings(), ReplaySettings{});
  EXPECT_EQ(backups(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(log_count("回放设置文件损坏"), before + 1);
  EXPECT_NE(log_text().find("missing field `autoStart`"), std::string::npos);
}

// Numbers are pulled to the nearest allowed value (5 seconds to 15, height 4000 to 2160) and the
// odd width 1921 drops to 1920.
TEST_F(ReplaySettingsFile, NormalisedOnLoadAndSavedToTheGoldenFile) {
  write_file(file, R"({"seconds":5,"width":1921,"height":4000,"fps":0,"bitrateMbps":500,"hotkeySave":" Alt+F10 ",)"
                   R"("autoStart":true,"rateControl":" CBR ","codec":"AVC","container":"split",)"
                   R"("source":{"executable":"r5varo.exe","label":"Varo（r5varo.exe）","kind":"process"}})");
  auto s = replay::commands::load_settings();
  EXPECT_EQ(s.seconds, 15u);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 2160u);
  EXPECT_EQ(s.fps, 1u);
  EXPECT_EQ(s.bitrateMbps, 100u);
  EXPECT_EQ(s.hotkeySave, "Ctrl+Shift+F10");
  EXPECT_EQ(s.rateControl, media::RateControl::Cbr);
  auto saved = replay::commands::save_settings(s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(file), read_file(std::filesystem::path(GOLDEN_DIR) / "replay.json"));
  // Loading what was saved changes nothing more: corrected values pass through a second correction
  // intact.
  EXPECT_EQ(replay::commands::load_settings(), s);
  // A single entry means that neither a temporary file nor a backup stays beside the settings.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_dir()), {}), 1);
}

TEST(ReplaySettingsParse, FieldRules) {
  // The rows with a negative or null value are spelled out whole, because adding that field
  // through doc() would repeat a required one.
  const std::pair<std::string, const char*> bad[] = {
      {doc(R"("rateControl":5)"), "expected a string"},
      {R"({"seconds":-5,"width":1,"height":1,"fps":1,"hotkeySave":"a","autoStart":true})",
       "invalid value: integer `-5`"},
      {R"({"seconds":60,"width":1,"height":1,"fps":1,"hotkeySave":null,"autoStart":true})", "invalid type: null"},
      {"", "at line 1"},
      {doc(R"("seconds":1)"), "duplicate field `seconds`"},
  };
  for (const auto& [in, want] : bad) {
    auto r = replay::commands::parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_NE(r.error().find(want), std::string::npos) << in << " → " << r.error();
  }
  auto lower = replay::commands::parse(doc(R"("codec":"h265")"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->codec, media::encode::VideoCodec::Hevc);
  ReplaySettings s;
  // The match with a replaced hotkey is case-sensitive: "Alt+F10" gave way to the default on load,
  // this spelling stays.
  s.hotkeySave = "alt+f10";
  EXPECT_EQ(s.normalize().hotkeySave, "alt+f10");
  s.hotkeySave = " ";
  EXPECT_EQ(s.normalize().hotkeySave, "Ctrl+Shift+F10");
  // The old default is kept by X for switching consoles: it moves to the new one.
  s.hotkeySave = " Ctrl+Alt+F10 ";
  EXPECT_EQ(s.normalize().hotkeySave, "Ctrl+Shift+F10");
  s.hotkeySave = "Ctrl+Alt+F9";
  EXPECT_EQ(s.normalize().hotkeySave, "Ctrl+Alt+F9");
  s.seconds = 99999;
  s.width = 100;
  EXPECT_EQ(s.normalize().seconds, 1800u);
  EXPECT_EQ(s.normalize().width, 320u);
}

}  // namespace
