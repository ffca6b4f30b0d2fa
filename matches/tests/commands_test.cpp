/*
 * Exercises the match commands against a real store in a temporary directory. The fixture points
 * the data directory variable there and installs a recording event sink; a test seeds records on
 * disk, calls a command and checks its result or exact error text, and the correction test also
 * counts the events sent. The last test needs no store and checks only how the commands are
 * registered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/events.hpp"
#include "core/testing/temp_dir.hpp"
#include "matches/commands.hpp"
#include "matches/evidence.hpp"
#include "matches/store.hpp"

namespace fs = std::filesystem;
using namespace varo::matches;
using json = nlohmann::ordered_json;

namespace {

class Commands : public ::testing::Test {
 protected:
  // Both the environment variable and the sink are process-wide, so they must be set before a
  // command runs and undone in TearDown, or later tests would use this test's directory.
  void SetUp() override {
    ::setenv(store::kDataDirEnv, (tmp.path() / "data").c_str(), 1);
    sink = std::make_shared<varo::events::RecordingSink>();
    varo::events::set_sink(sink);
  }
  void TearDown() override {
    ::unsetenv(store::kDataDirEnv);
    varo::events::set_sink(nullptr);
  }
  // Writes the records through the real store, so the commands read them back from disk. The
  // assertion inside leaves only this helper when it fails; the calling test goes on.
  void seed(std::vector<MatchRecord> records) {
    MatchStore s;
    s.dir = tmp.path() / "data";
    s.records = std::move(records);
    ASSERT_TRUE(store::save(s));
  }
  MatchRecord rec(const std::string& id, std::uint64_t created, const std::string& evidence = "") {
    MatchRecord r;
    r.id = id;
    r.account_id = "local";
    // Both times start equal, so a later update can be recognized by updated_at having grown.
    r.created_at = r.updated_at = created;
    r.source = "automatic";
    r.review_notes = {"请核对击杀"};
    // The default path lies inside the evidence directory, but no file is created there.
    r.evidence_path = evidence.empty() ? (tmp.path() / "data" / "evidence" / (id + ".png")).string() : evidence;
    return r;
  }
  varo::testing::TempDir tmp;
  std::shared_ptr<varo::events::RecordingSink> sink;
};

}  // namespace

// Without a seeded store the list is empty rather than an error. Records "a" and "c" share the
// time 1000 and must keep their stored order behind "b" with 3000.
TEST_F(Commands, ListIsNewestFirstAndStable) {
  auto empty = list_json();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  seed({rec("a", 1000), rec("b", 3000), rec("c", 1000)});
  auto list = list_json();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "b");
  EXPECT_EQ((*list)[1]["id"], "a");
  EXPECT_EQ((*list)[2]["id"], "c");
  EXPECT_EQ((*list)[0].begin().key(), "id");
}

TEST_F(Commands, CorrectionChecksAndMarks) {
  struct Case {
    const char* what;
    json patch;
    std::string error;
  };
  // Each patch parses and is refused only on update. Placement 0 passes the general range of 0–20
  // and fails the stricter 1–20, hence the two texts; with kills and damage both too large, kills
  // is reported.
  const Case cases[] = {
      {"placement 0", {{"placement", 0}}, "名次范围为 1–20"},
      {"placement 21", {{"placement", 21}}, "名次超出允许范围 0–20"},
      {"kills before damage", {{"damage", 100000}, {"kills", 100}}, "击杀超出允许范围 0–99"},
      {"survival 86401", {{"survivalSeconds", 86401}}, "生存时间超出允许范围 0–86400"},
      {"unknown legend", {{"legend", "Nobody"}}, "传奇不在已收录清单中，请从下拉选项选择"},
  };
  seed({rec("ab", 1000)});
  for (const auto& c : cases) {
    auto p = parse_patch(c.patch);
    ASSERT_TRUE(p) << c.what;
    auto r = update_record("ab", *p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A refused correction must not announce a change.
  EXPECT_TRUE(sink->take().empty());

  // The legend is trimmed and matched without regard to case, then stored in its listed spelling.
  // 86400 is the highest survival time allowed, and a null means no change, so kills is not marked
  // as edited.
  auto p = parse_patch(json{{"legend", "  wraith "}, {"survivalSeconds", 86400}, {"kills", nullptr}});
  ASSERT_TRUE(p);
  auto r = update_record("ab", *p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->legend, "Wraith");
  EXPECT_EQ(r->survival_seconds, 86400u);
  EXPECT_EQ(r->edited_fields, (std::vector<std::string>{"legend", "survivalSeconds"}));
  EXPECT_TRUE(r->review_notes.empty());
  EXPECT_GT(r->updated_at, 1000u);
  EXPECT_EQ(sink->take().size(), 1u);

  auto again = update_record("ab", *parse_patch(json{{"kills", 4}, {"legend", "Ash"}}));
  ASSERT_TRUE(again);
  // Edited fields add up over corrections: legend is not listed twice, and kills is appended at
  // the end.
  EXPECT_EQ(again->edited_fields, (std::vector<std::string>{"legend", "survivalSeconds", "kills"}));
  // Ids are compared exactly, so "AB" does not find "ab".
  EXPECT_EQ(update_record("AB", {}).error(), "该局记录不存在");
  EXPECT_TRUE(update_record("ab", {}));  // a patch without values still clears the review notes
}

// The array form needs all nine places, so a two-element array is refused. Numbers must be
// unsigned integers of 32 bits: 7.0 and "7" are refused, and so is 4294967296, which is 2^32. An
// unknown key is ignored.
TEST_F(Commands, PatchReader) {
  EXPECT_TRUE(parse_patch(json::array({nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})));
  EXPECT_FALSE(parse_patch(json::array({nullptr, 3})));
  EXPECT_FALSE(parse_patch(json{{"kills", -1}}));
  EXPECT_FALSE(parse_patch(json{{"kills", 7.0}}));
  EXPECT_FALSE(parse_patch(json{{"kills", "7"}}));
  EXPECT_FALSE(parse_patch(json{{"kills", 4294967296ull}}));
  EXPECT_TRUE(parse_patch(json{{"other", 1}}));
}

TEST_F(Commands, ImportRefusesBeforeReading) {
  struct Case {
    std::string path, error;
  };
  varo::testing::write_file(tmp.path() / "big.png", "");
  // One byte more than 30 × 1024 × 1024 = 31,457,280, the smallest size that must be refused.
  fs::resize_file(tmp.path() / "big.png", 31'457'281);
  // The link has an accepted extension and the device reports a size of 0, so neither of those
  // checks would stop it; reading it would never end.
  fs::create_symlink("/dev/zero", tmp.path() / "zero.png");
  const Case cases[] = {
      {"shot.png", "请选择本地结算截图的绝对路径"},
      {(tmp.path() / "shot.gif").string(), "仅支持 PNG、BMP、JPG 结算截图"},
      {(tmp.path() / "shot.png.").string(), "仅支持 PNG、BMP、JPG 结算截图"},
      {(tmp.path() / ".png").string(), "仅支持 PNG、BMP、JPG 结算截图"},
      {(tmp.path() / "big.png").string(), "结算截图超过 30 MB，拒绝读取"},
      // An endless device is no screenshot of any size.
      {(tmp.path() / "zero.png").string(), "读取结算截图失败：" + std::string(kNotRegularText)},
  };
  for (const auto& c : cases) {
    auto r = import_screenshot(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // The upper-case extension is accepted, so the failure comes from opening the absent file. Only
  // the start of the text is compared, because the rest depends on the system's error.
  auto missing = import_screenshot((tmp.path() / "none.JPEG").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取结算截图失败：")) << missing.error();
}

TEST_F(Commands, EvidenceDataUrl) {
  const fs::path dir = tmp.path() / "data" / "evidence";
  varo::testing::write_file(dir / "b1.bmp", "BM\x01\x02");
  varo::testing::write_file(dir / "c1.png", "\x89PNG\r\n\x1a\n");
  // The third record points outside the evidence directory and must be refused for its path, even
  // though the file exists on a usual system.
  seed({rec("b1", 1, (dir / "b1.bmp").string()), rec("c1", 2, (dir / "c1.png").string()), rec("e1", 3, "/etc/passwd")});
  EXPECT_TRUE(evidence_data_url("b1")->starts_with("data:image/bmp;base64,Qk"));
  // The eight signature bytes encode to twelve characters including one "=" of padding, so the
  // whole URL can be compared.
  EXPECT_EQ(*evidence_data_url("c1"), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(evidence_data_url("e1").error(), "证据路径不在本机逐局记录目录内");
  EXPECT_EQ(evidence_data_url("B1").error(), "该局记录不存在");
}

TEST(MatchCommandRows, AllSevenBoundAndTheImportOffTheDispatcherThread) {
  varo::commands::CommandRegistry registry;
  // The rows are declared first and the handlers bound to them second; bound then shows that no
  // declared command was left without a handler.
  varo::commands::declare_rows(registry, command_rows());
  register_commands(registry);
  for (const char* name : {"matches_list", "matches_status", "matches_set_enabled", "matches_import_screenshot",
                           "matches_update_record", "matches_evidence", "matches_evidence_thumb"}) {
    const auto* def = registry.find(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_TRUE(def->bound) << name;
    // Recognition takes seconds of OCR: only the import waits on the blocking pool.
    EXPECT_EQ(def->blocking, std::string_view(name) == "matches_import_screenshot") << name;
  }
  // Waiting on the blocking pool does not change the mode: the import is still declared as a
  // synchronous command.
  EXPECT_EQ(registry.find("matches_import_screenshot")->mode, varo::commands::Mode::Sync);
}
