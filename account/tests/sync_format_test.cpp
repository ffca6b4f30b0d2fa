// The settings snapshot and cloud snapshot formats, and the restore of pulled files, on private
// app folders.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "account/cloud_sync.hpp"
#include "account/settings_sync.hpp"
#include "account/tests/store_support.hpp"
#include "core/text.hpp"

namespace varo::account {
namespace {

namespace fs = std::filesystem;
using cloud_sync::CloudSnapshot;

TEST(UnicodeCase, FullMappingsTurnOneCharacterIntoSeveral) {
  EXPECT_EQ(text::unicode_upper("straße pc"), "STRASSE PC");
  EXPECT_EQ(text::unicode_upper("xbox"), "XBOX");
  EXPECT_EQ(text::unicode_lower("PlayerOne ÄÖ"), "playerone äö");
  EXPECT_EQ(text::unicode_upper(""), "");
  EXPECT_EQ(text::unicode_upper("a\xff"), "A\xEF\xBF\xBD");
}

TEST(CloudIdentity, HashTrimsThePlayerOnceAndUpperCasesThePlatform) {
  const auto h = cloud_sync::identity_hash("Name", "pc");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cloud_sync::identity_hash(" Name ", " Pc "), h);
  EXPECT_NE(cloud_sync::identity_hash("name", "PC"), h);
  EXPECT_EQ(cloud_sync::identity_text("A", " straße "), "A@STRASSE");
  for (auto [hash, ok] : {std::pair{"0123456789abcdef", true},
                          {"0123456789ABCDEF", true},
                          {"0123456789abcde", false},
                          {"0123456789abcdef0", false},
                          {"0123456789abcdeg", false}})
    EXPECT_EQ(cloud_sync::check_identity_hash(hash).has_value(), ok) << hash;
}

std::string doc(const std::string& snapshots,
                const std::string& head =
                    R"("schemaVersion":1,"updatedAtUnixMs":5,"identity":"Ace@PC","player":"Ace","platform":"PC")") {
  return "{" + head + ",\"snapshots\":[" + snapshots + "]}";
}

TEST(CloudBundle, PullRulesInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {doc(R"({"player":"Ace","platform":"pc","ts":6},{"player":" Ace ","platform":"PC","ts":5,"note":1,"rankDiv":null})"),
       ""},
      {"", "云端快照数据格式无效："},
      {"   ", "云端快照数据格式无效："},
      {"<html>portal</html>", "云端快照数据格式无效："},
      {doc("") + "x", "云端快照数据格式无效："},
      {R"({"schemaVersion":1,"identity":"Ace@PC","player":"Ace","platform":"PC","snapshots":[]})",
       "云端快照数据格式无效：missing field `updatedAtUnixMs`"},
      {doc(R"({"player":"Ace","platform":"PC","ts":"5"})"), "云端快照数据格式无效：invalid type at `ts`"},
      {doc(R"({"player":"Ace","platform":"PC","ts":5.5})"), "云端快照数据格式无效：invalid type at `ts`"},
      {doc(R"({"player":"Ace","platform":"PC","ts":-5})"), "云端快照数据格式无效：invalid type at `ts`"},
      {doc(R"({"player":"Ace","platform":"PC","ts":5,"ts":6})"), "云端快照数据格式无效："},
      {doc("", R"("schemaVersion":2,"updatedAtUnixMs":5,"identity":"Ace@PC","player":"Ace","platform":"PC")"),
       "云同步数据版本不兼容"},
      {doc("", R"("schemaVersion":1,"updatedAtUnixMs":5,"identity":"Bob@PC","player":"Ace","platform":"PC")"),
       "云端快照身份与请求不一致，已拒绝"},
      {doc("", R"("schemaVersion":1,"updatedAtUnixMs":5,"identity":"Ace@PC","player":"ace","platform":"PC")"),
       "云端快照身份字段与请求不一致，已拒绝"},
      {doc(R"({"player":"ace","platform":"PC","ts":5})"), "云端快照身份与请求不一致"},
      {doc(R"({"player":"Ace","platform":"PC","ts":0})"), "云端快照时间戳无效"},
      {doc(R"({"player":"Ace","platform":"PC","ts":5},{"player":"Ace","platform":"PC","ts":5})"),
       "云端快照存在重复记录"},
      {R"([1,5,"Ace@PC","Ace","PC",[["Ace","PC",7,null,null,null,null,null,null,null,null,null,null,null,null,null]]])",
       ""},
  };
  for (const auto& c : cases) {
    auto r = cloud_sync::snapshots_from_text(c.text, "Ace", "PC");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " → " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " → " << r.error();
    }
  }
  auto ok = cloud_sync::snapshots_from_text(cases[0].text, "Ace", "PC");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].ts, 5u);
  EXPECT_EQ((*ok)[1].platform, "PC");
  EXPECT_EQ(cloud_sync::to_json((*ok)[0]).dump(), R"({"player":"Ace","platform":"PC","ts":5})");

  std::string many;
  for (int i = 1; i <= 501; ++i)
    many += (i > 1 ? "," : "") + fmt::format(R"({{"player":"Ace","platform":"PC","ts":{}}})", i);
  auto over = cloud_sync::snapshots_from_text(doc(many), "Ace", "PC");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "云端快照数量超过上限");
}

TEST(CloudBundle, NormalisationDropsOutOfRangeValuesAndTheWriterIsCompact) {
  CloudSnapshot s{.player = " Ace ", .platform = "pc", .ts = 42};
  s.rankDiv = 0;
  s.level = -1;
  s.rankScore = 0;
  s.totalKills = -3;
  s.rankName = "";
  auto n = cloud_sync::normalize_snapshot(s, "Ace", "PC");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(cloud_sync::to_json(*n).dump(), R"({"player":"Ace","platform":"PC","ts":42,"rankName":"","rankScore":0})");
  EXPECT_EQ(cloud_sync::snapshot_key(*n), "ace@PC@42");
  cloud_sync::CloudBundle b;
  b.updatedAtUnixMs = 9;
  b.identity = "Ace@PC";
  b.player = "Ace";
  b.platform = "PC";
  EXPECT_EQ(
      cloud_sync::write_bundle(b),
      R"({"schemaVersion":1,"updatedAtUnixMs":9,"identity":"Ace@PC","player":"Ace","platform":"PC","snapshots":[]})");
}

class SettingsFiles : public ::testing::Test {
 protected:
  SettingsFiles() : roaming_env_("APPDATA", roaming_.path().c_str()) {
    fs::create_directories(roaming());
    fs::create_directories(store_.app_dir());
  }
  fs::path roaming() const { return roaming_.path() / "com.varotoolkit.desktop"; }
  void put(const std::string& name, const std::string& text) const {
    varo::testing::write_file(roaming() / name, text);
  }
  std::string get(const std::string& name) const { return varo::testing::read_file(roaming() / name); }
  void sign_in() const { ASSERT_TRUE(store_session("tok", 1, 4102444800, "a@b.cd").has_value()); }

  test::FreshStore store_;
  varo::testing::TempDir roaming_;
  varo::testing::ScopedEnv roaming_env_;
};

TEST_F(SettingsFiles, SnapshotLeavesMachineKeysOutAndTakesTheSwitches) {
  put("recorder.json", R"({"saveDir":"/home/me/v","source":"x","fps":60,"b":{"z":1,"a":2}})");
  put("profiles.json", R"({"lastApplied":1,"profiles":[{"id":"a","lastApplied":3,"n":1},7]})");
  put("crosshair.json", "{ \"saveDir\" : 1 }\n");
  put("streams.json", "not json");
  put("replay.json", std::string(settings_sync::MAX_SYNC_BYTES + 1, ' '));
  varo::testing::write_file(store_.app_dir() / "watchdog-state.json", R"({"enabled":false})");
  varo::testing::write_file(store_.app_dir() / "log-upload-state.json", R"({"enabled":"yes"})");
  auto b = settings_sync::build_snapshot({{"sync.watchdogEnabled", "true"}, {"varotoolkit_theme", "dark"}});
  ASSERT_TRUE(b) << b.error();
  const auto& f = b->snapshot.files;
  EXPECT_EQ(f.at("recorder.json"), R"({"b":{"a":2,"z":1},"fps":60})");
  EXPECT_EQ(f.at("profiles.json"), R"({"profiles":[{"id":"a","n":1},7]})");
  EXPECT_EQ(f.at("crosshair.json"), "{ \"saveDir\" : 1 }\n");
  EXPECT_EQ(f.at("streams.json"), "not json");
  EXPECT_FALSE(f.contains("replay.json"));
  EXPECT_EQ(b->snapshot.local.at("sync.watchdogEnabled"), "false");
  EXPECT_FALSE(b->snapshot.local.contains("sync.logUploadEnabled"));
  EXPECT_TRUE(b->text.starts_with(R"({"schemaVersion":1,"savedAt":)"));
  EXPECT_EQ(b->text.find("saveDir\\\":\\\"/home"), std::string::npos);
  EXPECT_EQ(settings_sync::largest_contributor(f), "profiles.json（33 字节）");
  EXPECT_EQ(settings_sync::largest_contributor({}), "localStorage 白名单项");
  EXPECT_EQ(settings_sync::largest_contributor({{"replay.json", "ab"}, {"streams.json", "cd"}}),
            "streams.json（2 字节）");
}

TEST(SettingsSnapshotText, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"( {"files":{}} )", ""},
      {R"([1,5,{"a.json":"x"}])", ""},
      {R"({"schemaVersion":2})",
       "云端设置由新版客户端保存（结构版本 2），当前仅支持到 1。本机设置未被修改，请升级客户端后再同步。"},
      {R"({"files":{"a":1}})", "云端设置格式无法识别："},
      {R"({"local":{}} x)", "云端设置格式无法识别："},
      {"", "云端设置格式无法识别："},
      {R"({"local":{},"local":{}})", "云端设置格式无法识别："},
      {R"({"savedAt":"5"})", "云端设置格式无法识别："},
  };
  for (const auto& c : cases) {
    auto r = settings_sync::parse_snapshot(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " → " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  EXPECT_EQ(settings_sync::parse_snapshot(R"({"files":{}})")->schemaVersion, 0u);
  for (auto [v, want] : {std::pair<const char*, std::optional<bool>>{" true ", true},
                         {"false", false},
                         {"TRUE", std::nullopt},
                         {"1", std::nullopt},
                         {"", std::nullopt}})
    EXPECT_EQ(settings_sync::parse_switch_text(v), want) << v;
}

TEST_F(SettingsFiles, RestoreNeverSetsMachinePathsAndNamesTheFileItCouldNotWrite) {
  sign_in();
  put("recorder.json", R"({"saveDir":"/mine","fps":30})");
  put("profiles.json", R"({"profiles":[{"id":"a","lastApplied":9},{"id":"c"}]})");
  std::vector<std::string> restored;
  auto ok = settings_sync::apply_files(
      {{"recorder.json", R"({"saveDir":"/theirs","microphoneDevice":"m","fps":60})"},
       {"replay.json", R"({"saveDir":"/theirs","x":1})"},
       {"profiles.json", R"({"profiles":[{"id":"b","lastApplied":1},{"id":"a","lastApplied":2}]})"},
       {"streams.json", "not json"},
       {"other.json", "{}"}},
      "a@b.cd", restored);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(restored, (std::vector<std::string>{"profiles.json", "recorder.json", "replay.json"}));
  EXPECT_EQ(get("recorder.json"), R"({"fps":60,"saveDir":"/mine"})");
  EXPECT_EQ(get("replay.json"), R"({"x":1})");
  EXPECT_EQ(get("profiles.json"), R"({"profiles":[{"id":"b"},{"id":"a","lastApplied":9}]})");
  EXPECT_FALSE(fs::exists(roaming() / "other.json"));

  put("crosshair.json", "{}");
  ::chmod((roaming() / "crosshair.json").c_str(), 0444);
  restored.clear();
  auto ro =
      settings_sync::apply_files({{"crosshair.json", R"({"size":3})"}, {"streams.json", "{}"}}, "a@b.cd", restored);
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().find("crosshair.json"), std::string::npos) << ro.error();
  EXPECT_EQ(get("crosshair.json"), "{}");
  EXPECT_TRUE(restored.empty());

  restored.clear();
  auto other = settings_sync::apply_files({{"replay.json", "{}"}}, "b@b.cd", restored);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "账号已切换，本次设置同步已取消。");
}

TEST_F(SettingsFiles, SwitchWriteKeepsOtherMembersAndFailsNamingItsFile) {
  sign_in();
  varo::testing::write_file(store_.app_dir() / "watchdog-state.json", R"({"other":1,"enabled":true})");
  ASSERT_TRUE(settings_sync::write_switch("a@b.cd", "watchdog-state.json", false).has_value());
  EXPECT_EQ(varo::testing::read_file(store_.app_dir() / "watchdog-state.json"),
            "{\n  \"enabled\": false,\n  \"other\": 1\n}");
  ASSERT_TRUE(settings_sync::write_switch("a@b.cd", "log-upload-state.json", true).has_value());
  EXPECT_EQ(varo::testing::read_file(store_.app_dir() / "log-upload-state.json"), "{\n  \"enabled\": true\n}");
  ::chmod((store_.app_dir() / "watchdog-state.json").c_str(), 0444);
  auto bad = settings_sync::write_switch("a@b.cd", "watchdog-state.json", true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("watchdog-state.json"), std::string::npos);
  EXPECT_NE(varo::testing::read_file(store_.app_dir() / "watchdog-state.json").find("false"), std::string::npos);
}

// One player on two machines: a pull never writes an older switch over a newer change of this
// machine's, and never writes this machine's own answer.
TEST_F(SettingsFiles, APulledSwitchNeverOverwritesANewerChangeHere) {
  sign_in();
  const auto file = store_.app_dir() / "log-upload-state.json";
  const std::string answered_off = R"({"clientId":"ab","enabled":false,"changedAtMs":200,"localAnswer":false})";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool on;
    std::optional<std::uint64_t> at;
    bool written;
    const char* after;  // the file when written
  } cases[] = {
      {"no file yet", std::nullopt, true, 100, true, "{\n  \"changedAtMs\": 100,\n  \"enabled\": true\n}"},
      {"older than the answer here", answered_off, true, 100, false, nullptr},
      {"as old as the answer here", answered_off, true, 200, false, nullptr},
      {"the same word pulled again", answered_off, false, 200, true,
       "{\n  \"changedAtMs\": 200,\n  \"clientId\": \"ab\",\n  \"enabled\": false,\n  \"localAnswer\": false\n}"},
      {"of an unknown time", answered_off, true, std::nullopt, false, nullptr},
      {"newer: the wish is shown, the answer stays", answered_off, true, 300, true,
       "{\n  \"changedAtMs\": 300,\n  \"clientId\": \"ab\",\n  \"enabled\": true,\n  \"localAnswer\": false\n}"},
      {"a file from before the answer's member keeps its answer", R"({"clientId":"ab","enabled":false})", true, 100,
       true, "{\n  \"changedAtMs\": 100,\n  \"clientId\": \"ab\",\n  \"enabled\": true,\n  \"localAnswer\": false\n}"},
      {"a pulled wish of before is replaced", R"({"enabled":false})", true, std::nullopt, true,
       "{\n  \"enabled\": true\n}"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.before) varo::testing::write_file(file, *c.before);
    auto w = settings_sync::write_switch("a@b.cd", "log-upload-state.json", c.on, c.at);
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_EQ(*w, c.written) << c.name;
    EXPECT_EQ(varo::testing::read_file(file), c.written ? std::string(c.after) : *c.before) << c.name;
  }
  // The watchdog's file keeps no time: its switch is written as it comes.
  const auto watchdog = store_.app_dir() / "watchdog-state.json";
  varo::testing::write_file(watchdog, R"({"enabled":true,"changedAtMs":500})");
  EXPECT_EQ(settings_sync::write_switch("a@b.cd", "watchdog-state.json", false, 100), true);
  EXPECT_EQ(varo::testing::read_file(watchdog), "{\n  \"changedAtMs\": 500,\n  \"enabled\": false\n}");
}

TEST_F(SettingsFiles, TheSwitchTravelsWithTheTimeItWasSet) {
  const auto& log_row = settings_sync::SYNCED_SWITCHES.at(0);
  const auto& watchdog_row = settings_sync::SYNCED_SWITCHES.at(1);
  ASSERT_EQ(log_row.file, "log-upload-state.json");
  varo::testing::write_file(store_.app_dir() / "log-upload-state.json",
                            R"({"clientId":"ab","enabled":false,"changedAtMs":77})");
  auto b = settings_sync::build_snapshot({{"sync.logUploadChangedAtMs", "999"}});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->snapshot.local.at("sync.logUploadEnabled"), "false");
  EXPECT_EQ(b->snapshot.local.at("sync.logUploadChangedAtMs"), "77");
  EXPECT_EQ(settings_sync::switch_changed_at(b->snapshot, log_row), 77u);
  // A file without a time sends none, whatever the page sent under the name.
  varo::testing::write_file(store_.app_dir() / "log-upload-state.json", R"({"enabled":true})");
  b = settings_sync::build_snapshot({{"sync.logUploadChangedAtMs", "999"}});
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->snapshot.local.contains("sync.logUploadChangedAtMs"));

  struct Case {
    std::int64_t saved_at;
    std::optional<std::string> time;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {5, "123", 123},         {5, " 123 ", 123},
      {5, "12x", 5999},        {5, "-1", 5999},
      {5, std::nullopt, 5999}, {0, std::nullopt, std::nullopt},
      {0, "", std::nullopt},   {INT64_MAX, std::nullopt, UINT64_MAX},
  };
  for (const auto& c : cases) {
    settings_sync::SettingsSnapshot snap;
    snap.savedAt = c.saved_at;
    if (c.time) snap.local["sync.logUploadChangedAtMs"] = *c.time;
    EXPECT_EQ(settings_sync::switch_changed_at(snap, log_row), c.want) << c.saved_at << " " << c.time.value_or("-");
    EXPECT_EQ(settings_sync::switch_changed_at(snap, watchdog_row), std::nullopt);
  }
}

}  // namespace
}  // namespace varo::account
