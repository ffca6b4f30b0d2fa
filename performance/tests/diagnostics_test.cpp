#include <sched.h>

#include <ctime>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "performance/diagnostics.hpp"
#include "platform/reg_tool.hpp"

namespace diag = varo::performance::diagnostics;
namespace ts = varo::testing;
namespace fs = std::filesystem;

TEST(Diagnostics, TimingTextAndRegistryNumbers) {
  using namespace std::chrono;
  EXPECT_EQ(diag::duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(diag::duration_text(nanoseconds(12'345'678)), "12.345678ms");
  EXPECT_EQ(diag::duration_text(nanoseconds(250'000)), "250µs");
  EXPECT_EQ(diag::duration_text(nanoseconds(80)), "80ns");
  EXPECT_EQ(diag::duration_text(seconds(2)), "2s");
  struct Case {
    std::string line;
    std::optional<std::uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"Enabled    REG_DWORD    0x8", 8},
                                         {"Enabled    REG_DWORD    0x0", 0},
                                         {"a REG_DWORD 0x10", 16},
                                         {"a REG_DWORD", std::nullopt},
                                         {"a REG_DWORD 0x", std::nullopt},
                                         {"a REG_DWORD 0xffffffffffffffffff", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(diag::parse_reg_hex(c.line), c.want) << c.line;
  EXPECT_EQ(diag::parse_reg_sz("  Scheduling Category    REG_SZ    High  "), "High");
  EXPECT_EQ(diag::parse_reg_sz("x REG_SZ   "), std::nullopt);
}

TEST(Diagnostics, RegistryProbesReadTheStore) {
  const std::string key =
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
  auto add = [&](const char* name, const char* type, const char* data) {
    auto r = varo::platform::reg_tool::run({"add", key, "/v", name, "/t", type, "/d", data, "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  add("GPU Priority", "REG_DWORD", "8");
  add("SFIO Priority", "REG_SZ", "High");
  // "Priority" is not the line of "GPU Priority" or "SFIO Priority".
  EXPECT_EQ(diag::reg_value_line(key, "Priority"), std::nullopt);
  add("Priority", "REG_DWORD", "2");
  add("Scheduling Category", "REG_SZ", "Medium");
  auto r = diag::reg_query_dword("x", "t", key, "Priority", "e");
  EXPECT_EQ(r.status, "ok");
  EXPECT_TRUE(r.value.starts_with("Priority")) << r.value;
  EXPECT_EQ(diag::reg_query_dword("x", "t", key, "Missing", "e").value, "未配置（本程序的注册表存储中无该值）");
  EXPECT_EQ(diag::reg_query_dword("x", "t", key, "Scheduling Category", "e").value,
            "读取失败（值缺失或类型非 REG_DWORD，无法按 DWORD 读取）");
  // The rows of settings Linux has none of say so and read nothing, whatever the store holds.
  auto all = diag::run_probes({});
  const auto& games = all[10];
  EXPECT_EQ(games.id, "mmcss_games_task");
  EXPECT_EQ(games.value, "Linux 上没有对应的多媒体调度服务及其 Games 任务参数，不做检查");
  for (std::size_t i : {3u, 4u, 5u, 9u, 10u}) {
    EXPECT_TRUE(all[i].value.starts_with("Linux 上没有对应的")) << all[i].id << ": " << all[i].value;
    EXPECT_EQ(all[i].evidence, "不读取任何值") << all[i].id;
  }
}

TEST(Diagnostics, TheGamesCreationTimeIsADate) {
  ts::ScopedEnv utc("TZ", "UTC");
  ::tzset();
  varo::performance::GameProcessIdentity id;
  id.running = true;
  id.processId = 42;
  id.executablePath = "/games/r5varo.exe";
  id.creationTime = 134429022631600000ull;
  const auto records = diag::run_probes(id);
  EXPECT_EQ(records[0].value, "PID 42 · /games/r5varo.exe · 创建时间 2026-12-28 03:31:03");
  id.creationTime = 5;
  EXPECT_EQ(diag::run_probes(id)[0].value, "PID 42 · /games/r5varo.exe · 创建时间 未知");
}

TEST(Diagnostics, MemoryLayoutFromDmidecode) {
  auto device = [](const std::string& locator, const std::string& bank, const std::string& size,
                   const std::string& speed) {
    return "Handle 0x0040, DMI type 17, 84 bytes\nMemory Device\n\tSize: " + size + "\n\tLocator: " + locator +
           "\n\tBank Locator: " + bank + "\n\tSpeed: " + speed + "\n\n";
  };
  struct Case {
    std::string text;
    std::string value;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{
           {device("ChannelA-DIMM0", "BANK 0", "16 GB", "3200 MT/s") +
                device("ChannelB-DIMM0", "BANK 2", "16384 MB", "3200 MT/s") +
                device("ChannelB-DIMM1", "BANK 3", "No Module Installed", "Unknown"),
            "双通道/多通道（2 根 × 16 GB @ 3200 MHz，对称）", "ok"},
           {device("ChannelA-DIMM0", "BANK 0", "16 GB", "3200 MT/s") +
                device("ChannelB-DIMM0", "BANK 2", "8 GB", "2666 MT/s"),
            "非对称混合（16GB@3200MHz + 8GB@2666MHz）：不同通道容量/速度不一致会损失带宽，按最低配置运行", "ok"},
           {device("DIMM 0", "P0 CHANNEL A", "8 GB", "3200 MT/s") +
                device("DIMM 1", "P0 CHANNEL B", "8 GB", "3200 MT/s"),
            "无法判定通道数：读到 2 根内存条，但 DeviceLocator/BankLabel 未提供通道标识（不根据数量推断）", "info"},
           {device("ChannelA-DIMM0", "BANK 0", "8 GB", "3200 MT/s") +
                device("ChannelA-DIMM1", "BANK 1", "8 GB", "Unknown"),
            "单通道；另有 1 条内存设备的读数字段缺失已剔除，实际内存条数可能多于 1 根", "info"},
       }) {
    std::size_t dropped = 0;
    auto modules = diag::parse_memory_devices(c.text, dropped);
    auto r = diag::memory_layout(modules, dropped);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(diag::memory_layout(std::nullopt, 0).status, "unavailable");
  std::size_t dropped = 0;
  EXPECT_TRUE(diag::parse_memory_devices("\xff\xfe garbage\nMemory Device\nSize: lots\n", dropped).empty());
  EXPECT_EQ(dropped, 1u);
}

TEST(Diagnostics, OverlaysAndRoutes) {
  auto r = diag::overlay_scan(std::vector<std::string>{"bash", "obs64", "nvcontainer.exe", "obs64"});
  EXPECT_EQ(r.value, "检测到 1 个覆盖层/工具进程：OBS Studio 录屏；白名单常驻（正常）：NVIDIA 容器（驱动常驻服务）");
  EXPECT_EQ(diag::overlay_scan(std::vector<std::string>{"bash"}).value,
            "未检测到常见覆盖层/工具进程（对照 14 个候选）");
  EXPECT_EQ(diag::overlay_scan(std::nullopt).status, "unavailable");
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  EXPECT_EQ(diag::default_routes(table),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"wlan0", 600}, {"eth0", 100}}));
  EXPECT_TRUE(diag::default_routes("Iface\tDestination\n").empty());
}

TEST(Diagnostics, FifteenRecordsInOrderWithTimingLines) {
  ts::TempDir tmp;
  fs::copy_file("/bin/sleep", tmp / "obs64.exe");
  varo::process::Spec spec;
  spec.program = tmp / "obs64.exe";
  spec.args = {"30"};
  auto overlay = varo::process::spawn(spec);
  ASSERT_TRUE(overlay);
  ts::ScopedEnv timing("VARO_PROBE_TIMING", "");
  ::testing::internal::CaptureStderr();
  auto records = diag::run_probes({});
  const std::string err = ::testing::internal::GetCapturedStderr();
  overlay->kill();
  const std::vector<std::string> ids = {
      "varo_identity",         "logical_processors",     "active_power_scheme",        "hags_config",
      "mpo_override",          "scheduler_quantum",      "graphics_restart_semantics", "direct_storage_passthrough",
      "memory_channel_layout", "fault_tolerant_heap",    "mmcss_games_task",           "overlay_process_scan",
      "route_default_gateway", "auto_maintenance_state", "usb3_power_subscheme"};
  ASSERT_EQ(records.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(records[i].id, ids[i]);
    EXPECT_FALSE(records[i].title.empty());
    EXPECT_NE(err.find("[probe-timing] #" + std::to_string(i) + " " + ids[i] + " 耗时 "), std::string::npos) << ids[i];
  }
  EXPECT_EQ(records[0].value, "未检测到可信 r5varo.exe 身份");
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(records[1].value, std::to_string(CPU_COUNT(&set)));
  EXPECT_NE(records[11].value.find("OBS Studio 录屏"), std::string::npos) << records[11].value;
  auto keys = diag::probe_json(records[2]);
  EXPECT_EQ(keys.begin().key(), "id");
  ts::ScopedEnv off("VARO_PROBE_TIMING", nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(diag::run_probes({}).size(), 15u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[probe-timing]"), std::string::npos);
}
