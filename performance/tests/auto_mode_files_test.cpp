/*
 * Checks how the auto mode config and the suppression journal are read, written and set aside,
 * using real files in the folder that state_dir() names. The fixture clears that folder around
 * each of its tests, so a test starts with nothing on disk, plants raw text or saves through the
 * API, loads, and then looks at what is left there. A record that loads as damaged must give
 * defaults and survive under a ".corrupt-" name. The closing tests need no folder: they check
 * whitelist normalisation, and the restore decision with process lists handed in as callables.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "performance/auto_mode.hpp"
#include "performance/auto_mode_files.hpp"
#include "performance/journal.hpp"

using namespace varo::performance;
using namespace varo::performance::auto_mode;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The parent has to be made first because SetUp leaves the state folder absent. The temporary
// stream is closed at the end of its statement, so the text is in the file when the caller goes on
// to load it.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The tests share the folder state_dir() returns, so two running at once on the same folder would
// delete each other's files.
class AutoModeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is removed and not made again: the missing-config test relies on its absence to
    // prove that loading creates nothing.
    dir_ = *state_dir();
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Finds set-aside files by prefix, since the rest of the name varies. With the error code, a
// missing folder gives an end iterator and so an empty list instead of an exception.
std::vector<std::string> corrupt_names(const fs::path& dir, std::string_view stem = "auto-suppression") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(std::string(stem) + ".corrupt-"))
      out.push_back(e.path().filename().string());
  return out;
}

// Compared as whole text, so indentation, key order, the explicit nulls for unset values and the
// absence of a final newline are all part of the expected format.
constexpr const char* kGolden = R"({
  "varoProcessId": 4120,
  "varoCreationTime": 133000000000000000,
  "varoExecutablePath": "/games/r5varo.exe",
  "entries": [
    {
      "pid": 77,
      "creationTime": 133000000000000001,
      "exeName": "yes",
      "originalPriority": "32",
      "originalThrottle": "off",
      "throttleManaged": true
    }
  ],
  "exitSeenAtUnixMs": null,
  "restoreFailures": [],
  "planAppliedVaroPid": null,
  "planAppliedVaroCreation": null
})";

AutoSuppressionState sample() {
  AutoSuppressionState s;
  s.varoProcessId = 4120;
  s.varoCreationTime = 133000000000000000ull;
  s.varoExecutablePath = "/games/r5varo.exe";
  // Filled by position: pid, exeName, creationTime, originalPriority, throttleManaged,
  // originalThrottle. This differs from the key order in the JSON, so reordering the struct's
  // members would silently swap the two strings or break the build.
  s.entries.push_back({77, "yes", 133000000000000001ull, "32", true, "off"});
  return s;
}

}  // namespace

TEST_F(AutoModeFiles, JournalIsWrittenInKeyOrderAndReadsBackIdentical) {
  ASSERT_TRUE(save_suppression_state(sample()));
  EXPECT_EQ(slurp(dir_ / "auto-suppression.json"), kGolden);
  auto back = load_suppression_state();
  ASSERT_TRUE(back) << back.error();
  // The entry's creation time ends in 1 and lies above 2^53, where neighbouring doubles are 16
  // apart. A number that passed through a double would come back as 133000000000000000 and fail
  // here.
  EXPECT_EQ(*back, sample());
  ASSERT_TRUE(remove_suppression_state());
  EXPECT_FALSE(fs::exists(dir_ / "auto-suppression.json"));
  EXPECT_TRUE(remove_suppression_state()) << "a missing journal is already removed";
}

TEST_F(AutoModeFiles, MissingConfigGivesDefaultsAndWritesNothing) {
  auto c = load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, AutoGameModeConfig{});
  // Not even the folder may appear: loading is a pure read when there is no config.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AutoModeFiles, ConfigForms) {
  struct Case {
    const char* text;
    bool damaged;
    bool enabled;
  };
  // The accepted rows show the tolerance: a null mode, the mode as a one-key object, fields by
  // position, an unknown key. The damaged rows all expect enabled to be false, even where the text
  // says true, because defaults replace the whole record and no field is salvaged.
  const Case cases[] = {
      {R"({"enabled":true,"whitelist":["a.exe"],"optimizeMode":"competitive"})", false, true},
      {R"({"enabled":true,"optimizeMode":null})", false, true},
      {R"({"enabled":true,"optimizeMode":{"competitive":null}})", false, true},
      {R"([true,["a.exe"],"competitive"])", false, true},
      {R"({"enabled":true,"other":1})", false, true},
      {R"({"enabled":true,"optimizeMode":"balanced"})", true, false},
      {R"({"enabled":null})", true, false},
      {R"({"enabled":true,"whitelist":null})", true, false},
      {R"({"enabled":true,"enabled":false})", true, false},
      {R"({"enabled":true} x)", true, false},
      {"  ", true, false},
      {R"({"enabled":true,"whitelist":[1]})", true, false},
  };
  for (const auto& c : cases) {
    // Without a fresh folder for each row, files set aside by earlier rows would break the count
    // of exactly one below.
    fs::remove_all(dir_);
    spit(dir_ / "auto-mode.json", c.text);
    auto parsed = parse_config(c.text);
    EXPECT_EQ(!parsed, c.damaged) << c.text;
    // Damage is an error from parse_config but not from load_config, which answers with defaults.
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(loaded->enabled, c.enabled) << c.text;
    if (!c.damaged) {
      // Loading a good file must not rewrite it in the saver's own layout.
      EXPECT_EQ(slurp(dir_ / "auto-mode.json"), c.text);
      continue;
    }
    // A damaged file is kept under a name of its own, so the next save cannot overwrite it.
    const auto kept = corrupt_names(dir_, "auto-mode");
    ASSERT_EQ(kept.size(), 1u) << c.text;
    EXPECT_FALSE(fs::exists(dir_ / "auto-mode.json")) << c.text;
    ASSERT_TRUE(save_config({true, {"my.exe"}}));
    EXPECT_EQ(slurp(dir_ / kept[0]), c.text);
  }
}

// Far too large to be a record, a FIFO (never waited on) or a folder under the name: set aside
// unread like a damaged record, so that the next save writes a new file instead of failing on what
// stands there for good. What cannot be opened (a link to itself, which stops root as well) is
// answered as unreadable and left where it is; the next save's rename replaces it.
TEST_F(AutoModeFiles, WhatCannotBeARecordIsSetAsideUnreadAndTheNextSaveWorks) {
  enum class Planted { Huge, Fifo, Folder, Loop };
  const struct {
    const char* name;
    Planted planted;
    bool set_aside;
    // A fragment of the expected explanation: looked for on stderr when the file is set aside, and
    // in the returned error when it is not.
    const char* why;
  } cases[] = {
      {"300 MiB", Planted::Huge, true, "文件超过"},
      {"FIFO", Planted::Fifo, true, "是一个命名管道，不是普通文件"},
      {"folder", Planted::Folder, true, "是一个文件夹，不是普通文件"},
      {"link to itself", Planted::Loop, false, "无法打开："},
  };
  for (const char* stem : {"auto-mode", "auto-suppression"}) {
    const bool config = std::string_view(stem) == "auto-mode";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(stem) + " / " + c.name);
      fs::remove_all(dir_);
      const fs::path file = dir_ / (std::string(stem) + ".json");
      fs::create_directories(dir_);
      switch (c.planted) {
        case Planted::Huge:
          spit(file, R"({"enabled":true})");
          fs::resize_file(file, 300u << 20);  // sparse: no disk used
          break;
        case Planted::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Planted::Folder: spit(file / "keep", "kept"); break;
        // The link's target is its own bare file name, resolved relative to the folder it stands
        // in, so opening it goes round in a circle and fails.
        case Planted::Loop: fs::create_symlink(file.filename(), file); break;
      }
      // Nothing up to the matching GetCapturedStderr may return early, hence only EXPECT checks in
      // between: an ASSERT would leave the capture running into the next test.
      testing::internal::CaptureStderr();
      std::string error;
      if (config) {
        auto loaded = load_config();
        if (loaded) {
          EXPECT_FALSE(loaded->enabled);
        } else {
          error = loaded.error();
        }
      } else {
        auto loaded = load_suppression_state();
        if (loaded) {
          EXPECT_EQ(*loaded, AutoSuppressionState{});
        } else {
          error = loaded.error();
        }
      }
      const std::string said = testing::internal::GetCapturedStderr();
      const auto kept = corrupt_names(dir_, stem);
      if (c.set_aside) {
        EXPECT_EQ(error, "");
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        // symlink_status looks at the name itself without following it, so a link left behind
        // would also count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        ASSERT_EQ(kept.size(), 1u);
        switch (c.planted) {
          // The full size, 314572800 bytes, shows the file was moved whole and not cut short.
          case Planted::Huge: EXPECT_EQ(fs::file_size(dir_ / kept[0]), 300u << 20); break;
          case Planted::Fifo: EXPECT_TRUE(fs::is_fifo(dir_ / kept[0])); break;
          case Planted::Folder: EXPECT_EQ(slurp(dir_ / kept[0] / "keep"), "kept"); break;
          case Planted::Loop: break;
        }
      } else {
        EXPECT_TRUE(error.starts_with(config ? "读取自动模式配置失败：" : "读取压制记录失败：")) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
        EXPECT_TRUE(kept.empty());
      }
      if (config) {
        ASSERT_TRUE(save_config({true, {}}));
        auto again = load_config();
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->enabled);
      } else {
        // Saving and loading again proves the name is usable after each kind of obstacle, with a
        // value that differs from the default so that a fallback cannot pass.
        AutoSuppressionState s;
        s.varoProcessId = 7;
        ASSERT_TRUE(save_suppression_state(s));
        auto again = load_suppression_state();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->varoProcessId, 7u);
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      // The count must not grow on the second load: one stays one for the set-aside cases, zero
      // stays zero for the link.
      EXPECT_EQ(corrupt_names(dir_, stem).size(), kept.size()) << "the new file was set aside as well";
    }
  }
}

TEST_F(AutoModeFiles, SavedConfigAlwaysSaysCompetitive) {
  // No mode is given here, yet the saved text below must carry one.
  ASSERT_TRUE(save_config({true, {"my.exe"}}));
  EXPECT_EQ(
      slurp(dir_ / "auto-mode.json"),
      "{\n  \"enabled\": true,\n  \"whitelist\": [\n    \"my.exe\"\n  ],\n  \"optimizeMode\": \"competitive\"\n}");
}

TEST_F(AutoModeFiles, DamagedJournalIsMovedAsideAndReadsEmpty) {
  // The pid 4294967296 is 2^32, one past the 32-bit range; cut to 32 bits it would become 0, so it
  // has to be refused, as -1 is. A repeated key, an incomplete failure record and a bare string
  // are damage too.
  const char* damaged[] = {
      "",
      R"({"entries":[{"pid":1,"creationTime":2,"exeName":"a","originalPriority":"32"}]})",  // no originalThrottle
      R"({"entries":[{"pid":-1,"creationTime":2,"exeName":"a","originalPriority":"32","originalThrottle":"off"}]})",
      R"({"entries":[{"pid":4294967296,"creationTime":2,"exeName":"a","originalPriority":"32","originalThrottle":"off"}]})",
      R"({"varoProcessId":1,"varoProcessId":2})",
      R"({"restoreFailures":[{"pid":1}]})",
      R"("done")",
  };
  for (const char* text : damaged) {
    fs::remove_all(dir_);
    spit(dir_ / "auto-suppression.json", text);
    auto s = load_suppression_state();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, AutoSuppressionState{}) << text;
    EXPECT_FALSE(fs::exists(dir_ / "auto-suppression.json")) << text;
    EXPECT_EQ(corrupt_names(dir_).size(), 1u) << text;
  }
}

TEST_F(AutoModeFiles, EntryWithoutThrottleManagedReadsTrueAndArrayFormIsAccepted) {
  // By position the entries come fourth, after the three nulls, and the fields after them may be
  // left out. Inside the entry the unknown key is ignored.
  auto s = parse_state(
      R"([null,null,null,[{"pid":5,"creationTime":6,"exeName":"x","originalPriority":"64","originalThrottle":"on","extra":1}]])");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->entries.size(), 1u);
  // A missing throttleManaged defaults to true, whereas a missing originalThrottle makes the
  // record damaged.
  EXPECT_TRUE(s->entries[0].throttleManaged);
  EXPECT_EQ(s->entries[0].originalPriority, "64");
}

TEST_F(AutoModeFiles, FailedRenameLeavesTheTargetAndNoWorkingFile) {
  // A folder in the journal's place: the rename onto it fails.
  fs::create_directories(dir_ / "auto-suppression.json" / "keep");
  auto w = save_suppression_state(sample());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("原子替换自动模式文件失败：")) << w.error();
  EXPECT_TRUE(fs::exists(dir_ / "auto-suppression.json" / "keep"));
  // The text is first written to a file with ".tmp." in its name; a failed rename has to remove
  // that too, or each failed save would leave one behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(AutoModeWhitelist, Normalisation) {
  {
    // The blank name and the repeat vanish without being counted as cut, which is reserved for
    // names lost to a limit.
    auto [kept, cut] = normalize_whitelist({" MY.EXE ", "my.exe", "", "Chrome.Exe"});
    EXPECT_EQ(kept, (std::vector<std::string>{"my.exe", "chrome.exe"}));
    EXPECT_EQ(cut, 0u);
  }
  {
    std::vector<std::string> many;
    // With the repeat added below, 71 names go in: 64 are kept and 7 are cut.
    for (int i = 0; i < 70; ++i) many.push_back("p" + std::to_string(i) + ".exe");
    many.push_back("p0.exe");  // a repeat after the limit still counts as cut
    auto [kept, cut] = normalize_whitelist(many);
    EXPECT_EQ(kept.size(), 64u);
    EXPECT_EQ(cut, 7u);
  }
  {
    // 128 letters is the longest name kept and 129 is cut, which leaves two of the three.
    auto [kept, cut] = normalize_whitelist({std::string(128, 'a'), std::string(129, 'b'), "\u00A0ΣΑΣ\u3000"});
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(kept[1], "σας") << "Unicode blanks trimmed, final sigma lower-cased";
  }
}

// A process list that cannot be read must not drop the record of a lowered process: it would stay
// lowered with nobody left to put it back.
TEST(AutoModeRecords, AnUnreadableProcessListKeepsTheEntry) {
  const auto unreadable = []() -> varo::Result<std::vector<ProcessEntry>> { return varo::fail("无法读取进程列表"); };
  const auto without = []() -> varo::Result<std::vector<ProcessEntry>> {
    // A list that was read successfully and lacks pid 4242, which is the proof of absence the
    // unreadable list cannot give.
    return std::vector<ProcessEntry>{{1, "init"}};
  };
  EXPECT_TRUE(process_still_running(4242, 1, unreadable));
  EXPECT_FALSE(process_still_running(4242, 1, without));
  const SuppressionEntry entry{4242, "gone.exe", 1, "32", true, "off"};
  EXPECT_FALSE(restore_entry(entry, unreadable)) << "an unreadable list is no proof that the process is gone";
  // With absence proven there is nothing to put back, so the restore succeeds with true.
  const auto gone = restore_entry(entry, without);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(*gone);
}
