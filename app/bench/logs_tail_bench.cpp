// logs_tail on a large log beside `tail -c` on the same file: both take the last bytes of a
// 300 MB log (default; first argument: size in MB, second: bytes asked for). The command's answer
// is checked against what `tail` read (cut after its first line end, as the command cuts), and no
// figure is printed from a run whose answer differs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const std::uint64_t want = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  varo::testing::TempDir dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const auto logs = dir.path() / "com.varotoolkit.desktop" / "logs";
  std::filesystem::create_directories(logs);
  const auto file = logs / applog::kMainFile;
  {
    std::ofstream out(file, std::ios::binary);
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i)
      block += fmt::format("2026-01-01 00:00:00.000 [INFO] [varo_vodorez_lib::bench] 第 {} 行：日志内容\n", i);
    for (std::uint64_t i = 0; i < megabytes; ++i) out << block;
  }
  const auto size = std::filesystem::file_size(file);

  runtime::start();
  commands::CommandRegistry registry;
  app::register_all_commands(registry);
  app::HeadlessApp handle;
  app::Dispatcher dispatcher(registry, handle);

  auto ours = [&]() -> std::string {
    std::promise<Result<app::json>> p;
    auto f = p.get_future();
    app::CommandCall c;
    c.name = "logs_tail";
    c.payload = app::json{{"maxBytes", want}};
    c.respond = [&p](Result<app::json> r) { p.set_value(std::move(r)); };
    if (!dispatcher.invoke_handler(c)) return "<not handled>";
    auto r = f.get();
    return r && r->is_string() ? r->get<std::string>() : "<failed>";
  };
  auto theirs = [&]() -> std::string {
    auto r = process::run({.program = "tail", .args = {"-c", std::to_string(want + 1), file.string()}},
                          std::chrono::seconds(30));
    return r && r->exit_code == 0 ? r->out : "<failed>";
  };

  // The reference's bytes cut the way the command cuts: after the first line end.
  std::string expected = theirs();
  if (expected.size() > want) expected = expected.substr(expected.find('\n') + 1);
  const std::string got = ours();
  if (got != expected) {
    std::fprintf(stderr, "logs_tail answered %zu bytes that differ from tail's; no figures\n", got.size());
    return 1;
  }

  std::vector<double> a, b;
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    if (ours() != expected) return std::fprintf(stderr, "answer changed between runs; no figures\n"), 1;
    a.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    (void)theirs();
    b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("log %.0f MB, %llu bytes asked, %zu answered\n", static_cast<double>(size) / 1e6,
              static_cast<unsigned long long>(want), got.size());
  std::printf("%-40s %10s\n", "median of 21 runs (ms)", "");
  std::printf("%-40s %10.3f\n", "logs_tail through the dispatcher", median(a));
  std::printf("%-40s %10.3f\n", "tail -c (process start included)", median(b));
  runtime::stop();
  return 0;
}
