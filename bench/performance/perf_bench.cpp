// The performance transaction (preview, apply, restore of the full competitive plan) beside the
// same writes made directly, with no journal and no read-back. A private /sys tree, registry store
// and app folders; a stand-in game (fake-game under the game's name). Median of 20 cycles, with
// the journal's saves (each one fsync of the file and one of its folder) and the bytes written.
//   perf_bench [cycles]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.hpp"
#include "core/atomic_file.hpp"
#include "performance/engine.hpp"
#include "performance/plan.hpp"
#include "performance/targets.hpp"
#include "platform/power.hpp"
#include "platform/registry.hpp"

namespace fs = std::filesystem;
using namespace varo::performance;
using Clock = std::chrono::steady_clock;
using varo::fail;
using varo::Result;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
// Bytes this process handed to write(2) so far.
long long written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
varo::process::Child* g_game = nullptr;
fs::path g_root;
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "perf_bench: %s\n", why.c_str());
  if (g_game) *g_game = {};  // ends and reaps it
  if (!g_root.empty()) fs::remove_all(g_root);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
#ifndef VARO_TEST_BUILD
  die("needs a test build (its private /sys tree and registry store)");
#else
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path root = fs::temp_directory_path() / ("perf-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  g_root = root;
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("VARO_TEST_AUTO_MODE_SCOPE", std::to_string(::getpid()).c_str(), 1);
  for (int n = 0; n < 4; ++n) {
    const fs::path p = root / "sys/devices/system/cpu/cpufreq" / ("policy" + std::to_string(n));
    put(p / "scaling_governor", "powersave\n");
    put(p / "scaling_available_governors", "performance powersave\n");
  }
  put(root / "sys/firmware/acpi/platform_profile", "balanced\n");
  put(root / "sys/firmware/acpi/platform_profile_choices", "low-power balanced performance\n");
  varo::platform::power::set_sysfs_root(root / "sys");
  varo::platform::power::set_logind_bus("unix:path=" + (root / "no-logind").string());
  varo::platform::registry::set_store_dir(root / "store");
  fs::copy_file(FAKE_GAME, root / "r5varo.exe");
  varo::process::Spec s;
  s.program = root / "r5varo.exe";
  s.args = {"--busy", "40,20", "--idle", "2", "--seconds", "600"};
  auto game = varo::bench::quiet(s);
  g_game = &game;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::size_t saves = 0;
  varo::atomic_file::set_step_hook([&](std::string_view step) {
    if (step == "renamed") ++saves;
  });
  std::vector<double> preview_ms, apply_ms, restore_ms, direct_ms;
  std::size_t changes = 0, cycle_saves = 0;
  long long cycle_bytes = 0, direct_bytes = 0;
  const auto governor = root / "sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    const auto game_id = auto_mode::find_varo_process();
    if (!game_id.processId) die("the stand-in game is not found");
    auto plan = build_plan(PlanGame{*game_id.processId, game_id.executablePath},
                           static_cast<std::uint64_t>(varo::atomic_file::now_unix_ms()), std::nullopt, std::nullopt);
    if (!plan) die(plan.error());
    runtime::remember_preview(*plan);
    preview_ms.push_back(ms_since(t0));
    const auto saves0 = saves;
    const auto bytes0 = written_bytes();
    const auto t1 = Clock::now();
    Result<TransactionOutcome> applied = fail("");
    {
      auto guard = runtime::lock_transactions();
      applied = runtime::apply_plan(plan->plan_id, true, std::nullopt, std::nullopt, std::nullopt);
    }
    apply_ms.push_back(ms_since(t1));
    if (!applied) die("apply: " + applied.error());
    std::string tuned;
    std::getline(std::ifstream(governor) >> std::ws, tuned);
    if (tuned != "performance") die("apply left the governor at " + tuned);
    const auto t2 = Clock::now();
    Result<TransactionOutcome> restored = fail("");
    {
      auto guard = runtime::lock_transactions();
      restored = runtime::restore_active("系统原值已恢复");
    }
    restore_ms.push_back(ms_since(t2));
    if (!restored) die("restore: " + restored.error());
    std::string back;
    std::getline(std::ifstream(governor) >> std::ws, back);
    if (back != "powersave") die("restore left the governor at " + back);
    changes = applied->applied_count;
    cycle_saves = saves - saves0;
    cycle_bytes = written_bytes() - bytes0;

    // The same changes written and put back directly: no checkpoints, no read-back.
    ApplyContext ctx;
    ctx.trusted = process::TrustedIdentity{*game_id.processId, *game_id.executablePath, *game_id.creationTime};
    std::vector<std::pair<PlannedChange, std::string> > originals;
    for (const auto& c : plan->changes)
      if (auto o = read_original(ctx, c)) originals.emplace_back(c, *o);
    const auto b0 = written_bytes();
    const auto t3 = Clock::now();
    for (const auto& [c, o] : originals)
      if (auto w = apply_change(ctx, c, c.desired_value); !w) die("direct write: " + w.error());
    for (auto it = originals.rbegin(); it != originals.rend(); ++it)
      if (auto w = apply_change(ctx, it->first, it->second); !w) die("direct restore: " + w.error());
    direct_ms.push_back(ms_since(t3));
    direct_bytes = written_bytes() - b0;
    std::getline(std::ifstream(governor) >> std::ws, back);
    if (back != "powersave") die("the direct path left the governor at " + back);
  }
  varo::atomic_file::set_step_hook({});
  game = {};
  g_game = nullptr;
  fs::remove_all(root);
  std::printf("performance transaction, %d cycles, %zu changes (median ms)\n", cycles, changes);
  std::printf(
      "  preview %.2f   apply %.2f   restore %.2f   journal saves per cycle %zu (fsyncs %zu)   bytes written %lld\n",
      median(preview_ms), median(apply_ms), median(restore_ms), cycle_saves, cycle_saves * 2, cycle_bytes);
  std::printf("  direct writes and put-backs %.2f   bytes written %lld\n", median(direct_ms), direct_bytes);
  return 0;
#endif
}
