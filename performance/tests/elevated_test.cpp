#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/testing/temp_dir.hpp"
#include "performance/elevated/actions.hpp"
#include "performance/elevated/helper.hpp"
#include "performance/elevated/request.hpp"
#include "performance/elevated/tools.hpp"
#include "platform/elevate.hpp"
#include "platform/elevation/client.hpp"
#include "platform/power.hpp"

namespace fs = std::filesystem;
namespace ts = varo::testing;
namespace helper = varo::performance::elevation::helper;
namespace actions = varo::performance::elevation::actions;
namespace client = varo::elevation::client;
namespace tools = varo::performance::elevation::tools;
using helper::ElevatedAction;

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

client::RequestFile good_request() {
  client::RequestFile r;
  r.requestId = "preq_4321_1700000000123";
  r.nonce = std::string(96, 'a');
  r.callerPid = 4321;
  r.callerCreationTime = 1;
  r.createdAtUnixMs = 1'700'000'000'000;
  r.actions = {"maintenance_pause"};
  return r;
}

void make_exec(const fs::path& p, const std::string& body) {
  ts::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

// ---- request and result files ---------------------------------------------------------------------

TEST(ElevationRequest, ReaderAcceptsAndRefuses) {
  const std::string ok =
      R"({"protocolVersion":1,"requestId":"preq_1_2","nonce":"n","callerPid":7,"callerCreationTime":9,"createdAtUnixMs":3,)";
  struct Case {
    std::string text;
    std::string error_part;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {ok + R"("callerExecutable":"/x","actions":["nic_eee_disable"]})", ""},
           {" \n" + ok + R"("actions":["nic_eee_disable"]} )", ""},  // no declared path
           {ok + R"("callerExecutable":null,"extra":[1],"actions":["route_metric_auto"]})", ""},
           {ok + R"("requestId":"again","actions":["nic_eee_disable"]})", "line 1"},  // a member twice
           {ok + R"("actions":["format_disk"]})", "format_disk"},
           {ok + R"("actions":["nic_eee_disable"]} x)", "line 1"},
           {R"({"protocolVersion":-1})", "protocolVersion"},
           {ok + R"("actions":"nic_eee_disable"})", "actions"},
           {ok + R"("callerExecutable":"/x"})", "missing field `actions`"},
           {"", "line 1"},
       }) {
    auto r = helper::parse_request(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << c.text << " → " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // What the client writes, the helper reads back unchanged.
  auto r = good_request();
  r.callerExecutable = "C:\\x\\\"y\"";
  auto back = helper::parse_request(*client::serialize_request(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->callerExecutable, r.callerExecutable);
  EXPECT_EQ(back->actions, r.actions);
}

TEST(ElevationRequest, ValueChecksInOrder) {
  const std::uint64_t created = 1'700'000'000'000;
  struct Case {
    std::function<void(client::RequestFile&)> change;
    std::uint64_t now;
    std::string want;  // empty: accepted
  };
  auto seventeen = [](client::RequestFile& r) {
    r.actions.clear();
    for (int i = 0; i < 17; ++i) r.actions.push_back("nic_eee_disable");
  };
  for (const auto& c : std::vector<Case>{
           {[](auto&) {}, created + 120'000, ""},
           {[](auto&) {}, created + 120'001, "请求已过期或时间无效"},
           {[](auto&) {}, created - 1, "请求已过期或时间无效"},
           {[](auto& r) { r.protocolVersion = 2; }, created, "协议版本不受支持"},
           {[](auto& r) { r.requestId = "preq_1/"; }, created, "requestId 长度无效"},
           {[](auto& r) { r.requestId = "preq_1/../x"; }, created, "requestId 含有不允许的字符"},
           {[](auto& r) { r.nonce = std::string(31, 'a'); }, created, "nonce 长度无效（需要至少 128-bit）"},
           {[](auto& r) { r.nonce = std::string(32, 'a'); }, created, ""},
           {[](auto& r) { r.nonce = std::string(160, 'a'); }, created, ""},
           {[](auto& r) { r.callerCreationTime = 0; }, created, "调用方身份无效"},
           {[](auto& r) { r.actions.clear(); }, created, "action 数量无效"},
           {seventeen, created, "action 数量无效"},
           {[](auto& r) {
              r.actions = {"maintenance_pause", "nic_eee_disable", "maintenance_pause"};
            },
            created, "action 重复：maintenance_pause"},
       }) {
    auto r = good_request();
    r.createdAtUnixMs = created;
    c.change(r);
    auto v = helper::validate_request(r, c.now);
    if (c.want.empty()) EXPECT_TRUE(v) << v.error();
    else EXPECT_EQ(v ? std::string("accepted") : v.error(), c.want);
  }
  EXPECT_EQ(helper::validate_request(good_request(), std::nullopt).error(), "系统时间异常：系统时间早于 1970-01-01");
}

TEST(ElevationRequest, ResultWrittenCompactAndReadByTheClient) {
  client::ElevatedResultEnvelope e;
  e.protocolVersion = 1;
  e.requestId = "preq_4321_1700000000123";
  e.nonce = "n";
  e.elapsedMs = 12;
  e.results.push_back({"nic_eee_disable", true, "b", "a", std::nullopt});
  e.results.push_back({"usb_selective_suspend_restore", false, "b", "", "坏了"});
  auto text = helper::serialize_result(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"protocolVersion":1,"requestId":"preq_4321_1700000000123","nonce":"n","elapsedMs":12,"results":[)"
            R"({"action":"nic_eee_disable","ok":true,"before":"b","after":"a","error":null},)"
            R"({"action":"usb_selective_suspend_restore","ok":false,"before":"b","after":"","error":"坏了"}]})");
  auto back = client::parse_result(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->results[1].error, "坏了");
  EXPECT_FALSE(back->results[0].error);

  EXPECT_EQ(helper::request_id_from_name("req-preq_4321_1700000000123.json"), "preq_4321_1700000000123");
  EXPECT_EQ(helper::request_id_from_name("req-a.txt"), "");
  EXPECT_EQ(helper::request_id_from_name("req-.json"), "");
  EXPECT_TRUE(helper::is_request_name("req-a.txt"));
  EXPECT_FALSE(helper::is_request_name("request.json"));
}

// ---- the helper process ---------------------------------------------------------------------------

namespace {

struct HelperRun : ::testing::Test {
  ts::TempDir tmp;
  fs::path data = tmp.path() / "roaming" / "com.varotoolkit.desktop";
  fs::path canary = tmp.path() / "canary.txt";

  void SetUp() override {
    helper::set_temp_roots({tmp.path() / "tempish"});
    helper::set_signature_check([](const fs::path&) -> varo::Result<bool> { return true; });
    tools::set_tool_dir(tmp.path() / "no-tools");
    varo::platform::power::set_sysfs_root(tmp.path() / "sys");
    ts::write_file(canary, "unchanged");
  }
  void TearDown() override {
    helper::set_signature_check(nullptr);
    helper::set_after_checks_hook(nullptr);
  }
  client::Committed request(std::vector<std::string> list) {
    auto c = client::build_request(data, std::move(list));
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  fs::path result_of(const client::Committed& c) { return client::result_path(data, c.request.requestId); }
};

}  // namespace

TEST_F(HelperRun, AnswersTheRequestAndRemovesIt) {
  auto c = request({"route_metric_restore"});
  ASSERT_EQ(helper::run(c.path.string()), 0);
  EXPECT_FALSE(fs::exists(c.path));
  auto env = client::wait_result(data, c.request.requestId, c.request.nonce, std::chrono::milliseconds(100));
  ASSERT_TRUE(env) << env.error();
  ASSERT_EQ(env->results.size(), 1u);
  EXPECT_EQ(env->results[0].after, "metiric 已是自动状态（无手动值可恢复）");
  EXPECT_EQ(env->results[0].before, "读取失败:未找到已连接的物理有线以太网接口（或输出异常）");
  struct stat st {};
  ASSERT_EQ(::stat(c.path.parent_path().c_str(), &st), 0);
  EXPECT_FALSE(fs::exists(result_of(c)));  // accepted results are deleted by the client
}

TEST_F(HelperRun, UnsignedHelperEndsTheWaitAtOnce) {
  helper::set_signature_check([](const fs::path&) -> varo::Result<bool> { return false; });
  auto c = request({"route_metric_restore"});
  EXPECT_EQ(helper::run(c.path.string()), 1);
  EXPECT_TRUE(fs::exists(c.path));  // a refused request stays
  auto env = client::wait_result(data, c.request.requestId, c.request.nonce, std::chrono::milliseconds(100));
  EXPECT_EQ(env.error(), "结果 nonce 不匹配（可能为旧文件）");
}

TEST_F(HelperRun, StaleRequestIsRefusedWithAFailureResult) {
  auto c = request({"route_metric_restore"});
  auto r = c.request;
  r.createdAtUnixMs = now_ms() - 120'001;
  ts::write_file(c.path, *client::serialize_request(r));
  EXPECT_EQ(helper::run(c.path.string()), 1);
  auto text = ts::read_file(result_of(c));
  EXPECT_EQ(nlohmann::json::parse(text)["nonce"], "");
}

TEST_F(HelperRun, RequestOutsideThePrivateFolderWritesNothing) {
  struct Case {
    fs::path dir;
  };
  for (const fs::path& dir : {tmp.path() / "tempish" / "com.varotoolkit.desktop" / "elevation",
                              tmp.path() / "other" / "elevation", tmp.path() / "com.varotoolkit.desktop" / "x",
                              tmp.path() / "templates" / "com.varotoolkit.desktop" / "elevation"}) {
    auto c = request({"route_metric_restore"});
    fs::create_directories(dir);
    const fs::path moved = dir / c.path.filename();
    fs::rename(c.path, moved);
    EXPECT_EQ(helper::run(moved.string()), 1) << dir;
    EXPECT_FALSE(fs::exists(dir / ("res-" + c.request.requestId + ".json"))) << dir;
    EXPECT_FALSE(fs::exists(dir / ("res-" + c.request.requestId + ".json.tmp"))) << dir;
  }
  // A folder others may write to is not the user's private folder either.
  auto c = request({"route_metric_restore"});
  fs::permissions(c.path.parent_path(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(helper::run(c.path.string()), 1);
  EXPECT_FALSE(fs::exists(result_of(c)));
  fs::permissions(c.path.parent_path(), fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(helper::run((data / "elevation" / "request.json").string()), 1);
  EXPECT_EQ(helper::run(""), 1);
}

TEST_F(HelperRun, PlantedLinksNeverRedirectTheWrite) {
  for (bool hard : {false, true}) {
    auto c = request({"route_metric_restore"});
    const fs::path tmp_name = data / "elevation" / ("res-" + c.request.requestId + ".json.tmp");
    if (hard) fs::create_hard_link(canary, tmp_name);
    else fs::create_symlink(canary, tmp_name);
    EXPECT_EQ(helper::run(c.path.string()), 0);
    EXPECT_EQ(ts::read_file(canary), "unchanged");
    EXPECT_TRUE(client::wait_result(data, c.request.requestId, c.request.nonce, std::chrono::milliseconds(100)));
  }
  // The request swapped for a link once its folder has been checked: not read, not followed.
  auto c = request({"route_metric_restore"});
  helper::set_after_checks_hook([&] {
    fs::remove(c.path);
    fs::create_symlink(canary, c.path);
  });
  EXPECT_EQ(helper::run(c.path.string()), 1);
  EXPECT_EQ(ts::read_file(canary), "unchanged");
  EXPECT_TRUE(fs::is_symlink(c.path));
}

TEST_F(HelperRun, OnlyThisProgramMayAsk) {
  // Another program of the same user, alive, with its true creation time.
  varo::process::Spec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  auto other = varo::process::spawn(spec);
  ASSERT_TRUE(other);
  auto c = request({"route_metric_restore"});
  auto r = c.request;
  r.callerPid = static_cast<std::uint32_t>(other->pid());
  auto st = varo::procfs::read_stat(r.callerPid);
  ASSERT_TRUE(st);
  r.callerCreationTime = *varo::procfs::boot_time_seconds() * 1000 +
                         st->start_ticks * 1000 / static_cast<std::uint64_t>(varo::procfs::ticks_per_second()) +
                         11'644'473'600'000ULL;
  r.callerExecutable.clear();
  EXPECT_EQ(helper::verify_caller(r, ::geteuid()).error(), "调用方不是本程序——拒绝提权");
  EXPECT_EQ(helper::verify_caller(c.request, ::geteuid() + 1).error(), "调用方不属于发起请求的用户——拒绝提权");
  auto shifted = c.request;
  shifted.callerCreationTime += 1;
  EXPECT_EQ(helper::verify_caller(shifted, ::geteuid()).error(), "调用方 PID 复用或身份不符");
  EXPECT_TRUE(helper::verify_caller(c.request, ::geteuid()));
  other->kill();
  EXPECT_EQ(helper::verify_caller(r, ::geteuid()).error(), "调用方进程不存在或无权访问");
  ts::write_file(c.path, *client::serialize_request(r));
  EXPECT_EQ(helper::run(c.path.string()), 1);
}

TEST_F(HelperRun, OversizedOrEmptyRequestIsRefused) {
  auto c = request({"route_metric_restore"});
  fs::resize_file(c.path, 100u << 20);  // sparse: only the bounded head is ever read
  EXPECT_EQ(helper::run(c.path.string()), 1);
  EXPECT_EQ(nlohmann::json::parse(ts::read_file(result_of(c)))["nonce"], "");
  auto d = request({"route_metric_restore"});
  fs::resize_file(d.path, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(helper::run(d.path.string()), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("elevated-helper: 请求文件格式错误："), std::string::npos);
}

TEST_F(HelperRun, StopsAfterAFailedChangeButNotAfterAFailedRestore) {
  auto c = request({"nic_eee_disable", "route_metric_restore"});
  ASSERT_EQ(helper::run(c.path.string()), 0);
  auto env = client::wait_result(data, c.request.requestId, c.request.nonce, std::chrono::milliseconds(100));
  ASSERT_TRUE(env);
  ASSERT_EQ(env->results.size(), 1u);
  EXPECT_EQ(env->results[0].error, "未找到已连接的有线网卡（需先加载其驱动并接上网线）");
  EXPECT_EQ(env->results[0].before, "*EEE=n/a EnableGreenEthernet=n/a");
  auto d = request({"nic_eee_restore", "route_metric_restore"});
  ASSERT_EQ(helper::run(d.path.string()), 0);
  env = client::wait_result(data, d.request.requestId, d.request.nonce, std::chrono::milliseconds(100));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->results.size(), 2u);
}

// ---- the verification of a signed program ---------------------------------------------------------

TEST(ElevationSignature, DetachedEd25519OverTheWholeFile) {
  ASSERT_GE(::sodium_init(), 0);
  ts::TempDir tmp;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  const fs::path file = tmp / "prog";
  ts::write_file(file, std::string(200'000, 'x'));
  auto sign = [&](const std::string& content) {
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_final_create(&st, sig, nullptr, sk);
    ts::write_file(file.string() + ".sig", std::string(reinterpret_cast<char*>(sig), sizeof sig));
  };
  EXPECT_EQ(helper::verify_authenticode(file), false);  // no trusted key: nothing is trusted
  ts::ScopedEnv key("VARO_TEST_SIGN_PUBKEY", hex);
  EXPECT_EQ(helper::verify_authenticode(file), false);  // unsigned
  sign(std::string(200'000, 'x'));
  EXPECT_EQ(helper::verify_authenticode(file), true);
  ts::write_file(file, std::string(200'000, 'x') + "y");
  EXPECT_EQ(helper::verify_authenticode(file), false);  // changed after signing
  EXPECT_EQ(helper::verify_authenticode(tmp / "absent"), false);
}

// ---- the actions, on stand-in tools and a private /sys --------------------------------------------

namespace {

struct Actions : ::testing::Test {
  ts::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path sys = tmp / "sys";
  void SetUp() override {
    tools::set_tool_dir(bin);
    varo::platform::power::set_sysfs_root(sys);
    actions::set_state_dir(tmp / "state");
  }
  void wired(const std::string& name, bool wireless = false) {
    fs::create_directories(sys / "class/net" / name / "device");
    if (wireless) fs::create_directories(sys / "class/net" / name / "wireless");
    ts::write_file(sys / "class/net" / name / "type", "1\n");
    ts::write_file(sys / "class/net" / name / "operstate", "up\n");
  }
};

}  // namespace

TEST_F(Actions, MaintenancePauseAndRestore) {
  const fs::path log = tmp / "calls";
  make_exec(bin / "systemctl", fmt::format(R"(echo "$@" >> {0}
case "$1" in
  show) [ "$5" = apt-daily.timer ] && echo inactive || echo active ;;
  start) [ "$2" = apt-daily.timer ] && {{ echo "Unit apt-daily.timer is masked." >&2; exit 1; }} ;;
esac
exit 0
)",
                                           log.string()));
  auto r = actions::execute(ElevatedAction::MaintenancePause);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.before, "apt-daily-upgrade.timer=RUNNING apt-daily.timer=STOPPED");
  EXPECT_EQ(r.after, "apt-daily-upgrade.timer 已暂停；apt-daily.timer 未运行（状态 STOPPED），跳过");
  EXPECT_NE(ts::read_file(log).find("stop apt-daily-upgrade.timer"), std::string::npos);
  // Only the timer the pause stopped is started again: the other one was stopped before.
  r = actions::execute(ElevatedAction::MaintenanceRestore);
  EXPECT_EQ(r.after, "apt-daily-upgrade.timer 已启动；apt-daily.timer 暂停前未运行，保持原状");
  EXPECT_NE(ts::read_file(log).find("start apt-daily-upgrade.timer"), std::string::npos);
  EXPECT_EQ(ts::read_file(log).find("start apt-daily.timer"), std::string::npos);
  // Without a record of a pause, both are asked for; a masked one stays as it is.
  r = actions::execute(ElevatedAction::MaintenanceRestore);
  EXPECT_EQ(r.after, "apt-daily-upgrade.timer 已启动；apt-daily.timer 保持原状（无启动需求）");

  make_exec(bin / "systemctl",
            R"([ "$1" = show ] && echo active; [ "$1" = stop ] && { echo denied >&2; exit 5; }; exit 0)");
  r = actions::execute(ElevatedAction::MaintenancePause);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.after, "");
  EXPECT_EQ(r.error, "停止 apt-daily-upgrade.timer 失败：denied");

  make_exec(bin / "systemctl", "echo active; exit 0\n");
  EXPECT_EQ(actions::execute(ElevatedAction::MaintenancePause).after,
            "apt-daily-upgrade.timer 已暂停；apt-daily.timer 已暂停");
  fs::remove(bin / "systemctl");
  EXPECT_EQ(actions::service_state("UsoSvc"), "?（systemctl show 失败）");
}

TEST_F(Actions, AHangingToolIsEnded) {
  make_exec(bin / "systemctl", "sleep 30 & sleep 30\n");
  auto r = tools::run("systemctl", {"show"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("未结束，已终止"), std::string::npos) << r.error();
  EXPECT_EQ(tools::path_of("bash"), fs::path());  // nothing outside the table
}

TEST_F(Actions, UsbSelectiveSuspend) {
  const fs::path knob = sys / "module/usbcore/parameters/autosuspend";
  ts::write_file(knob, "2\n");
  auto r = actions::execute(ElevatedAction::UsbSelectiveSuspendDisable);
  EXPECT_EQ(r.before, "USB 选择性暂停=AC=1 DC=1");
  EXPECT_EQ(r.after, "USB 选择性暂停已设置 AC/DC = 0");
  EXPECT_EQ(ts::read_file(knob), "-1");
  EXPECT_EQ(actions::execute(ElevatedAction::UsbSelectiveSuspendRestore).after, "USB 选择性暂停已设置 AC/DC = 1");
  EXPECT_EQ(ts::read_file(knob), "2");
  // The delay that was found comes back, also after a second disable.
  ts::write_file(knob, "5\n");
  ASSERT_TRUE(actions::execute(ElevatedAction::UsbSelectiveSuspendDisable).ok);
  ASSERT_TRUE(actions::execute(ElevatedAction::UsbSelectiveSuspendDisable).ok);
  EXPECT_EQ(ts::read_file(knob), "-1");
  EXPECT_TRUE(actions::execute(ElevatedAction::UsbSelectiveSuspendRestore).ok);
  EXPECT_EQ(ts::read_file(knob), "5");
  fs::remove(knob);
  r = actions::execute(ElevatedAction::UsbSelectiveSuspendDisable);
  EXPECT_TRUE(r.before.starts_with("USB 选择性暂停=读取失败：")) << r.before;
}

TEST_F(Actions, NicEnergySaving) {
  wired("wlan0", true);
  wired("eth1");
  ts::write_file(sys / "class/net/eth1/operstate", "down\n");
  wired("eth2");
  const fs::path state = tmp / "eee";
  ts::write_file(state, "enabled");
  make_exec(bin / "ethtool", fmt::format(R"sh([ "$2" = eth2 ] || exit 9
case "$1" in
  --show-eee) printf 'EEE settings for eth2:\n\tEEE status: %s - active\n' "$(cat {0})" ;;
  --set-eee) [ "$4" = off ] && echo -n disabled > {0} || echo -n enabled > {0} ;;
esac
)sh",
                                         state.string()));
  auto r = actions::execute(ElevatedAction::NicEeeDisable);
  EXPECT_EQ(r.before, "*EEE=0x1 EnableGreenEthernet=0x1");
  EXPECT_EQ(r.after, "*EEE=0x0；EnableGreenEthernet=0x0");
  EXPECT_EQ(actions::set_nic_eee(1), "*EEE=0x1；EnableGreenEthernet=0x1");
  make_exec(bin / "ethtool", "echo garbage\n");
  EXPECT_EQ(actions::reg_query_value("eth2", "*EEE").error(), "解析失败");
  auto metric = actions::execute(ElevatedAction::RouteMetricAuto);
  EXPECT_EQ(metric.before, "（自动 metric，即无固定值）");
  EXPECT_EQ(metric.after, "InterfaceMetric 已为自动");
}

TEST_F(Actions, CaptureServiceRepair) {
  const fs::path state = tmp / "start";
  ts::write_file(state, "4");
  const std::string sc = fmt::format(R"sh(case "$1" in
  qc) printf 'SERVICE_NAME: CaptureService\r\n        START_TYPE         : %s   DISABLED\r\n' "$(cat {0})" ;;
  config) echo -n "$NEXT" > {0} ;;
esac
)sh",
                                     state.string());
  make_exec(bin / "sc", "NEXT=3\n" + sc);
  auto r = actions::execute(ElevatedAction::CaptureServiceRepair);
  EXPECT_EQ(r.before, "CaptureService 启动类型=已禁用");
  EXPECT_EQ(r.after, "已把 CaptureService 改回「手动」启动；**需要重启或注销重登**才会重建每用户实例");
  EXPECT_EQ(actions::execute(ElevatedAction::CaptureServiceRepair).after,
            "CaptureService 已经是「手动」启动，无需修改（重启或注销重登后生效）");
  ts::write_file(state, "2");
  make_exec(bin / "sc", "NEXT=4\n" + sc);
  EXPECT_EQ(actions::execute(ElevatedAction::CaptureServiceRepair).error,
            "已执行修改，但读回的启动类型仍是 4（期望 3=手动）——请用 sc qc CaptureService 核对");
  make_exec(bin / "sc", "echo nothing useful\n");
  EXPECT_EQ(actions::query_capture_service().error(), "未能从 sc qc CaptureService 的输出里解析 START_TYPE");
  make_exec(bin / "sc", "exit 1060\n");
  EXPECT_EQ(actions::query_capture_service().error(), "服务 CaptureService 不存在或不可读（sc qc 退出码 36）");
}

TEST(ElevationGuid, BracesAndFaults) {
  auto a = actions::parse_guid("2a737441-1930-4402-8d77-b2bebba308a3");
  auto b = actions::parse_guid(" {2A737441-1930-4402-8D77-B2BEBBA308A3} ");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->data1, 0x2a737441u);
  EXPECT_EQ(a->data4[7], 0xa3);
  EXPECT_EQ(actions::parse_guid("2a737441-1930-4402-8d77").error(), "GUID 形态无效");
  EXPECT_EQ(actions::parse_guid("2a73744g-1930-4402-8d77-b2bebba308a3").error(), "GUID 形态无效");
}

// ---- the start through polkit ---------------------------------------------------------------------

TEST(ElevationLaunch, PkexecArgvAndPolicyFile) {
  namespace elevate = varo::platform::elevate;
  EXPECT_STREQ(elevate::kPkexec, "/usr/bin/pkexec");
  const auto argv =
      elevate::pkexec_args("/opt/varo/bin/varo-vodorez", {"--performance-elevated-helper", "/home/a b/req-x.json"});
  EXPECT_EQ(argv, (std::vector<std::string>{"/opt/varo/bin/varo-vodorez", "--performance-elevated-helper",
                                            "/home/a b/req-x.json"}));
  const std::string policy = ts::read_file(POLICY_FILE);
  EXPECT_NE(policy.find(R"(<action id="com.varotoolkit.desktop.elevated-helper">)"), std::string::npos);
  EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
  const auto at = policy.find(R"(key="org.freedesktop.policykit.exec.path">)");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(policy[policy.find('>', at) + 1], '/');  // an absolute program path
  EXPECT_NE(policy.find("/bin/varo-vodorez</annotate>"), std::string::npos);
}

TEST(ElevationLaunch, PolkitAnswersMapToTheCommandsTexts) {
  namespace elevate = varo::platform::elevate;
  ts::TempDir tmp;
  const fs::path fake = tmp / "pkexec";
  ts::ScopedEnv seam("VARO_TEST_PKEXEC", fake.c_str());
  struct Case {
    std::string script;
    long want;
  };
  for (const auto& c : std::vector<Case>{{"exit 126\n", elevate::kCancelled},
                                         {"exit 127\n", EACCES},
                                         {"exec \"$@\"\n", 0},
                                         {"sleep 30\n", elevate::kTimedOut}}) {
    make_exec(fake, c.script);
    EXPECT_EQ(elevate::run_as_admin("/bin/true", {"--performance-elevated-helper", "x"}, std::nullopt,
                                    std::chrono::milliseconds(500)),
              c.want)
        << c.script;
  }
  // The helper's own exit code is not the answer: its result file is.
  make_exec(fake, "exec \"$@\"\n");
  EXPECT_EQ(elevate::run_as_admin("/bin/false", {}, std::nullopt), 0);
}
