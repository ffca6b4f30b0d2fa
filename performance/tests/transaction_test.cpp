#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/testing/temp_dir.hpp"
#include "performance/auto_mode.hpp"
#include "performance/engine.hpp"
#include "performance/journal.hpp"
#include "performance/status.hpp"
#include "performance/targets.hpp"
#include "platform/registry.hpp"

using namespace varo::performance;
namespace registry = varo::platform::registry;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TransactionSnapshot sample() {
  TransactionSnapshot s;
  s.transaction_id = "txn-1000-42-0";
  s.state = TransactionState::Applied;
  s.created_at_unix_ms = 1000;
  s.varo_process_id = 42;
  s.applied.push_back({{Capability::GameDvr, "hkcu:System\\GameConfigStore:GameDVR_Enabled", "0"}, "1"});
  return s;
}

constexpr const char* kGolden = R"({
  "schemaVersion": 2,
  "transactionId": "txn-1000-42-0",
  "state": "applied",
  "createdAtUnixMs": 1000,
  "varoProcessId": 42,
  "varoExecutablePath": null,
  "varoCreationTime": null,
  "origin": null,
  "applied": [
    {
      "change": {
        "capability": "game_dvr",
        "target": "hkcu:System\\GameConfigStore:GameDVR_Enabled",
        "desiredValue": "0"
      },
      "originalValue": "1"
    }
  ]
})";

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::set_store_dir(store_.path());
    (void)runtime::remove_snapshot();
    (void)runtime::take_unreported_corrupt_snapshot();  // what an earlier case moved aside
  }
  void TearDown() override {
    varo::atomic_file::set_step_hook({});
    // A lock a case broke on purpose would refuse every case after it in the same process.
    runtime::mend_transactions_lock_for_test();
  }
  static fs::path path() { return *runtime::snapshot_path(); }
  varo::testing::TempDir store_;
};

}  // namespace

TEST_F(Journal, WritesKeysInOrderTwoSpacesNoFinalNewlineAndReadsItBack) {
  // The folder may hold what earlier cases of this process left there.
  std::error_code ec;
  fs::create_directories(path().parent_path(), ec);
  const auto listing = [] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path().parent_path())) names.insert(e.path().filename().string());
    return names;
  };
  auto expected = listing();
  expected.insert(path().filename().string());
  ASSERT_TRUE(runtime::save_snapshot(sample()));
  EXPECT_EQ(slurp(path()), kGolden);
  auto load = runtime::load_active_snapshot();
  ASSERT_TRUE(load);
  ASSERT_TRUE(std::holds_alternative<SnapshotCurrent>(*load));
  EXPECT_EQ(std::get<SnapshotCurrent>(*load).snapshot, sample());
  // Nothing but the journal is added to the folder: the working file took its name.
  EXPECT_EQ(listing(), expected);
}

TEST_F(Journal, WorkingFileIsNamedWithPidAndCounter) {
  std::string seen;
  varo::atomic_file::set_step_hook([&](std::string_view step) {
    if (step != "written") return;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path().filename().string().starts_with(".active-transaction.json.tmp."))
        seen = e.path().filename().string();
  });
  ASSERT_TRUE(runtime::save_snapshot(sample()));
  EXPECT_TRUE(seen.starts_with(".active-transaction.json.tmp." + std::to_string(::getpid()) + ".")) << seen;
}

TEST_F(Journal, RefusesToWriteAnotherSchema) {
  auto s = sample();
  s.schema_version = 3;
  EXPECT_EQ(runtime::save_snapshot(s).error(), "拒绝写入不支持的快照版本：3");
}

TEST_F(Journal, UnusableFilesAreCorruptAndTheEngineMovesThemAside) {
  const std::string good = kGolden;
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string cases[] = {
      with("\"state\": \"applied\"", "\"state\": \"applied\", \"state\": \"applied\""),  // same key twice
      std::string(1 << 20, 'x'),
      with("\"applied\",", "\"done\","),
      with("\"game_dvr\"", "\"mmcss_games_readonly_probe\""),
      with("\"schemaVersion\": 2", "\"schemaVersion\": 1"),
      with("\"txn-1000-42-0\"", "\"  \""),
      with("\"varoProcessId\": 42", "\"varoProcessId\": 4294967296"),
      good + " x",
  };
  for (const auto& text : cases) {
    spit(path(), text);
    auto read = read_snapshot_file(path());
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::holds_alternative<SnapshotCorrupt>(*read)) << text.substr(0, 80);
    EXPECT_TRUE(fs::exists(path()));
    auto load = runtime::load_active_snapshot();
    ASSERT_TRUE(load);
    ASSERT_TRUE(std::holds_alternative<SnapshotCorrupt>(*load));
    const auto moved = std::get<SnapshotCorrupt>(*load).path;
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(moved.filename().string().starts_with("active-transaction.corrupt-")) << moved;
    EXPECT_EQ(slurp(moved), text);
    fs::remove(moved);
  }
}

TEST_F(Journal, AHugeOrStrangeSnapshotIsCorruptUnreadAndMovedAside) {
  // 300 MiB (sparse: no disk used) is refused by its size; a FIFO under the name would hold the
  // reader for good.
  for (const std::string form : {"huge", "fifo"}) {
    if (form == "huge") {
      spit(path(), kGolden);
      fs::resize_file(path(), 300u << 20);
    } else {
      ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    }
    auto read = read_snapshot_file(path());
    ASSERT_TRUE(read) << form;
    EXPECT_TRUE(std::holds_alternative<SnapshotCorrupt>(*read)) << form;
    auto load = runtime::load_active_snapshot();
    ASSERT_TRUE(load) << form;
    ASSERT_TRUE(std::holds_alternative<SnapshotCorrupt>(*load)) << form;
    const auto moved = std::get<SnapshotCorrupt>(*load).path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path()))) << form;
    EXPECT_TRUE(moved.filename().string().starts_with("active-transaction.corrupt-")) << moved;
    if (form == "huge") {
      EXPECT_EQ(fs::file_size(moved), 300u << 20);
    }
    fs::remove(moved);
  }
}

TEST_F(Journal, ExtraKeysAreSkippedMissingOptionalsReadAsAbsentNewerStays) {
  spit(
      path(),
      R"({"schemaVersion":2,"transactionId":"t","state":"prepared","createdAtUnixMs":5,"x":[1,{"y":2}],"applied":[]})");
  auto load = runtime::load_active_snapshot();
  ASSERT_TRUE(load && std::holds_alternative<SnapshotCurrent>(*load));
  EXPECT_EQ(std::get<SnapshotCurrent>(*load).snapshot.varo_process_id, std::nullopt);
  spit(path(), R"({"schemaVersion":3,"transactionId":"t3","state":"applied","createdAtUnixMs":5,"applied":[]})");
  load = runtime::load_active_snapshot();
  ASSERT_TRUE(load && std::holds_alternative<SnapshotNewer>(*load));
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(runtime::restore_active("系统原值已恢复").error(), "没有可恢复的性能事务");
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(read_snapshot_file(path().parent_path() / "none.json").error().rfind("读取事务快照失败：", 0), 0u);
}

TEST_F(Journal, StatusFollowsTheJournal) {
  const struct {
    const char* body;  // nullptr: no file
    bool write_enabled, active, recovery;
    const char* message;
  } cases[] = {
      {nullptr, true, false, false, "低风险优化已开放：应用前需预览并明确确认"},
      {R"({"schemaVersion":2,"transactionId":"t1","state":"prepared","createdAtUnixMs":5,"applied":[]})", true, true,
       false, "检测到事务 t1"},
      // An optimisation in force: restorable at will, no recovery needed; only a new apply waits.
      {R"({"schemaVersion":2,"transactionId":"t2","state":"applied","createdAtUnixMs":5,"applied":[]})", false, true,
       false, "优化已生效（事务 t2），可随时恢复"},
      // A restore or an apply that did not finish.
      {R"({"schemaVersion":2,"transactionId":"t5","state":"recovery_required","createdAtUnixMs":5,"applied":[]})",
       false, true, true, "检测到事务 t5"},
      {R"({"schemaVersion":2,"transactionId":"t6","state":"applying","createdAtUnixMs":5,"applied":[]})", false, true,
       true, "检测到事务 t6"},
      {R"({"schemaVersion":2,"transactionId":"t7","state":"restoring","createdAtUnixMs":5,"applied":[]})", false, true,
       true, "检测到事务 t7"},
      {R"({"schemaVersion":3,"transactionId":"t3","state":"applied","createdAtUnixMs":5,"applied":[]})", false, true,
       true, "检测到事务 t3（由更新版本的工具箱创建，请升级后恢复）"},
      {R"({"schemaVersion":1,"transactionId":"t4","state":"applied","createdAtUnixMs":5,"applied":[]})", false, true,
       true,
       "事务快照疑似损坏或来自过旧版本，原值已无法自动恢复（文件将保留为 corrupt-* "
       "备查；如仍有未还原的系统变更，请手动检查对应设置）"},
  };
  for (const auto& c : cases) {
    fs::remove(path());
    if (c.body) spit(path(), c.body);
    const auto s = status_of_journal({});
    EXPECT_EQ(s.write_enabled, c.write_enabled) << c.message;
    EXPECT_EQ(s.active_transaction, c.active) << c.message;
    EXPECT_EQ(s.recovery_required, c.recovery) << c.message;
    EXPECT_EQ(s.message, c.message);
    if (c.body) {
      EXPECT_TRUE(fs::exists(path()));  // status never moves the file
    }
  }
}

namespace {
// The first apply after a damaged journal refuses, naming where it was moved; the next goes on.
void expect_one_refusal_naming_the_moved_journal() {
  auto first = runtime::apply_plan("preview-competitive-1-1", true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("active-transaction.corrupt-"), std::string::npos) << first.error();
  auto second = runtime::apply_plan("preview-competitive-1-1", true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().find("损坏"), std::string::npos) << second.error();
}
}  // namespace

TEST_F(Journal, CorruptJournalRefusesTheFirstApplyNamingTheMovedFileThenApplyGoesOn) {
  spit(path(), "{ not json");
  expect_one_refusal_naming_the_moved_journal();
}

// The automatic mode's check runs 5 s after start-up, on or off, and meets the damage first: the
// first apply still refuses once, naming the file it was moved to.
TEST_F(Journal, ADamagedJournalMovedByTheAutomaticCheckStillRefusesTheNextApplyOnce) {
  spit(path(), "{ not json");
  const auto check = auto_mode::exit_restore_check();
  ASSERT_TRUE(check) << check.error();
  EXPECT_FALSE(fs::exists(path()));
  expect_one_refusal_naming_the_moved_journal();
}

TEST_F(Journal, PlanIdentifierChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "预览计划编号无效"},
      {"Preview-competitive-1-1", "预览计划编号无效"},
      {"preview", "预览计划模式无效"},
      {"preview-casual-1-1", "预览计划模式无效"},
      {"preview-competitive", "预览计划编号缺少时间"},
      {"preview-competitive-", "预览计划时间无效"},
      {"preview-competitive-18446744073709551616-1", "预览计划时间无效"},
      {"preview-competitive-1", "预览计划编号缺少 PID"},
      {"preview-competitive-1-4294967296", "预览计划 PID 无效"},
      {"preview-competitive-1-0", "预览计划编号无效"},
      {"preview-competitive-1-1-", "预览计划编号无效"},
  };
  for (const auto& [id, want] : cases)
    EXPECT_EQ(runtime::apply_plan(id, true, std::nullopt, std::nullopt, std::nullopt).error(), want) << id;
  EXPECT_EQ(runtime::apply_plan("", false, std::nullopt, std::nullopt, std::nullopt).error(),
            "必须明确确认后才能应用性能优化");
  EXPECT_EQ(runtime::apply_plan("preview-competitive-1-1", true, std::vector<Capability>{}, std::nullopt, std::nullopt)
                .error(),
            "竞技模式不接受自定义能力或后台进程列表");
}

TEST_F(Journal, RestoreClearsAnEmptyPreparedTransaction) {
  TransactionSnapshot s;
  s.transaction_id = "txn-5-1-0";
  ASSERT_TRUE(runtime::save_snapshot(s));
  auto r = runtime::restore_active("系统原值已恢复");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      outcome_json(*r).dump(),
      R"({"transactionId":"txn-5-1-0","state":"prepared","appliedCount":0,"skipped":[],"message":"已清理未执行的空事务"})");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(runtime::restore_active("系统原值已恢复").error(), "没有可恢复的性能事务");
}

TEST_F(Journal, BrokenLockRefusesEveryLaterHolder) {
  EXPECT_THROW(
      {
        auto g = runtime::lock_transactions();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(runtime::transactions_lock_broken());
  try {
    auto g = runtime::lock_transactions();
    ADD_FAILURE() << "a broken lock was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "性能事务操作锁不可用");
  }
}

// ---- The engine on registry settings of this user ---------------------------------------------

namespace {

const char* kMouse = "Control Panel\\Mouse";
const char* kDvrKey = "System\\GameConfigStore";
const char* kToastKey = "Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications";

class Engine : public Journal {
 protected:
  void SetUp() override {
    Journal::SetUp();
    ASSERT_TRUE(registry::write(registry::Hive::CurrentUser, kMouse, "MouseSpeed", std::string("1")));
    ASSERT_TRUE(registry::write(registry::Hive::CurrentUser, kDvrKey, "GameDVR_Enabled", std::uint32_t{1}));
    ASSERT_TRUE(registry::write(registry::Hive::CurrentUser, kToastKey, "ToastEnabled", std::uint32_t{1}));
    // Only settings of this user change here, so the game identity is recorded but never checked.
    game_.running = true;
    game_.processId = static_cast<std::uint32_t>(::getpid());
    game_.executablePath = "/games/varo/r5varo_dx12.exe";
    game_.creationTime = 1;
  }
  static void expect_seed() {
    EXPECT_EQ(registry::read(registry::Hive::CurrentUser, kMouse, "MouseSpeed"), registry::Value(std::string("1")));
    EXPECT_EQ(registry::read(registry::Hive::CurrentUser, kDvrKey, "GameDVR_Enabled"),
              registry::Value(std::uint32_t{1}));
    EXPECT_EQ(registry::read(registry::Hive::CurrentUser, kToastKey, "ToastEnabled"),
              registry::Value(std::uint32_t{1}));
  }
  std::vector<PlannedChange> changes(std::string last_value = "0") const {
    return {{Capability::PointerPrecision, "hkcu:Control Panel\\Mouse:MouseSpeed", "0"},
            {Capability::GameDvr, "hkcu:System\\GameConfigStore:GameDVR_Enabled", "0"},
            {Capability::NotificationQuiet,
             "hkcu:Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications:ToastEnabled", last_value}};
  }
  GameProcessIdentity game_;
};

}  // namespace

TEST_F(Engine, AppliesRecordsAndRestoresEveryOriginal) {
  auto applied = runtime::run_transaction(game_, changes(), 1000, std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->applied_count, 3u);
  EXPECT_EQ(applied->message, "安全优化已应用，可随时恢复");
  EXPECT_EQ(registry::read(registry::Hive::CurrentUser, kDvrKey, "GameDVR_Enabled"), registry::Value(std::uint32_t{0}));
  auto load = runtime::load_active_snapshot();
  ASSERT_TRUE(load && std::holds_alternative<SnapshotCurrent>(*load));
  const auto& snap = std::get<SnapshotCurrent>(*load).snapshot;
  EXPECT_EQ(snap.state, TransactionState::Applied);
  ASSERT_EQ(snap.applied.size(), 3u);
  EXPECT_EQ(snap.applied[0].original_value, "1");
  // In force, not broken: restorable at will, nothing to recover.
  EXPECT_EQ(status_of_journal({}).recovery_required, false);
  EXPECT_EQ(status_of_journal({}).active_transaction, true);
  auto second = runtime::apply_plan("preview-competitive-1-1", true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(second.error(), "存在尚未恢复的性能事务，请先恢复");

  auto restored = runtime::restore_active("系统原值已恢复");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->applied_count, 3u);
  EXPECT_EQ(restored->message, "系统原值已恢复");
  expect_seed();
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Engine, AFailedWriteRollsBackEachChangeOnceAndLeavesNoJournal) {
  std::atomic<int> renames{0};
  varo::atomic_file::set_step_hook([&](std::string_view step) {
    if (step == "renamed") ++renames;
  });
  auto r = runtime::run_transaction(game_, changes("x"), 1000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入失败：拒绝非白名单会话设置值；已尝试回滚 3 项，失败 0 项[]");
  expect_seed();
  EXPECT_FALSE(fs::exists(path()));
  // Journal: prepared, applying, a checkpoint before and after each of two writes and one before
  // the failing one. Store: two writes, then three write-backs (the failed change's own undo and
  // the two applied ones). A second restore would add three more.
  EXPECT_EQ(renames.load(), (2 + 2 * 2 + 1) + 2 + 3);
}

TEST_F(Engine, ACrashMidApplyIsRecoveredFromTheJournal) {
  // The child dies right after the checkpoint that precedes the third write (journal and store
  // writes both count: prepared, applying, then checkpoint, write, checkpoint twice).
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int renames = 0;
    varo::atomic_file::set_step_hook([&](std::string_view step) {
      if (step == "renamed" && ++renames == 2 + 2 * 3 + 1) ::kill(::getpid(), SIGKILL);
    });
    (void)runtime::run_transaction(game_, changes(), 1000, std::nullopt);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(registry::read(registry::Hive::CurrentUser, kDvrKey, "GameDVR_Enabled"), registry::Value(std::uint32_t{0}));
  const auto s = status_of_journal({});
  EXPECT_TRUE(s.recovery_required);
  auto r = runtime::restore_active("异常事务已恢复");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "异常事务已恢复");
  EXPECT_EQ(r->applied_count, 3u);
  expect_seed();
  EXPECT_FALSE(fs::exists(path()));
}

TEST(Targets, ParsersTable) {
  const struct {
    const char* target;
    const char* error;  // "" when it parses to 42
  } process_cases[] = {{"process:+42:priority", ""},
                       {"process:42:priority", ""},
                       {"process:-42:priority", "进程 PID 无效"},
                       {"process::priority", "进程 PID 无效"},
                       {"process:0:priority", "进程 PID 不能为 0"},
                       {"process:42:priority ", "进程目标格式无效"},
                       {" process:42:priority", "进程目标格式无效"},
                       {"process:4294967296:priority", "进程 PID 无效"}};
  for (const auto& c : process_cases) {
    auto r = parse_process_target(c.target, ":priority");
    if (*c.error) {
      EXPECT_EQ(r.error(), c.error) << c.target;
    } else {
      EXPECT_EQ(r.value(), 42u) << c.target;
    }
  }
  using Pairs = std::vector<std::pair<std::uint32_t, std::int32_t>>;
  EXPECT_EQ(parse_thread_priorities("1204:0;5520:-1").value(), (Pairs{{1204, 0}, {5520, -1}}));
  const std::pair<const char*, const char*> thread_cases[] = {{"1204:0;", "线程原值记录中的 TID 无效"},
                                                              {"1204", "线程原值记录中的优先级无效"},
                                                              {"1204:0:7", "线程原值记录片段格式无效"},
                                                              {"1204:2147483647", "线程原值记录中的优先级无效"},
                                                              {"  ", "线程原值记录为空"}};
  for (const auto& [text, want] : thread_cases) EXPECT_EQ(parse_thread_priorities(text).error(), want) << text;
  const std::pair<const char*, const char*> bg_cases[] = {{"bgprocess:1@2:nice", "后台节流动作类型无效"},
                                                          {"bgprocess:12:priority", "后台节流目标缺少进程身份"},
                                                          {"bgprocess:@2:priority", "后台节流 PID 无效"},
                                                          {"bgprocess:1@0:priority", "后台节流进程身份无效"},
                                                          {"bgproc:1@2:priority", "后台节流目标格式无效"}};
  for (const auto& [text, want] : bg_cases) EXPECT_EQ(parse_background_target(text).error(), want) << text;
  EXPECT_EQ(parse_background_target("bgprocess:7@9:power-throttling")->creation, 9u);
}

TEST(Targets, GraphicsFieldEdit) {
  EXPECT_EQ(edit_graphics_field(" swapeffectupgradeenable = 0 ;VRROptimizeEnable=0;;;", "SwapEffectUpgradeEnable", "1"),
            "SwapEffectUpgradeEnable=1;VRROptimizeEnable=0;");
  EXPECT_EQ(edit_graphics_field("GpuPreference=1;GpuPreference=0;", "GpuPreference", "2"), "GpuPreference=2;");
  EXPECT_EQ(edit_graphics_field("GpuPreference=2;", "GpuPreference", kAbsentMarker), "");
  EXPECT_EQ(edit_graphics_field("", "GpuPreference", "2"), "GpuPreference=2;");
}

TEST(Targets, ReadOnlyCapabilitiesAreRefused) {
  ApplyContext ctx;
  EXPECT_EQ(apply_change(ctx, {Capability::MMCSSGamesReadonlyProbe, "x", "1"}, "1").error(),
            "该性能能力尚未通过写入安全审核");
  EXPECT_EQ(apply_change(ctx, {Capability::VaroProcessPriority, " process:42:priority", "high"}, "high").error(),
            "进程目标格式无效");
  EXPECT_EQ(apply_change(ctx, {Capability::VaroProcessPriority, "process:42:priority", "High"}, "High").error(),
            "进程优先级值不在白名单中");
}
