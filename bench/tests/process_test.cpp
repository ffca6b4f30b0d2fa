// A benchmark column's memory is its own processes' alone: side programs already running under the
// benchmark (display, sound server, picture source) count in no column.
#include "bench/bench_process.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace varo;

namespace {

constexpr long kHeldKb = 64 * 1024;

// A side program that holds 64 MiB of written memory until killed (or for 60 s at most).
std::optional<process::Child> holding_child() {
  auto c = process::spawn({.program = "python3",
                           .args = {"-c", "import time\nb = b'x' * (64 << 20)\nprint('held', flush=True)\ntime.sleep(60)"},
                           .pipe_stdin = false,
                           .pipe_stderr = false});
  if (!c) {
    ADD_FAILURE() << c.error();
    return std::nullopt;
  }
  // Its own line says the memory is written; bounded by the child's own life.
  char ch = 0;
  while (::read(c->stdout_fd(), &ch, 1) == 1 && ch != '\n') {
  }
  return std::move(*c);
}

}  // namespace

TEST(BenchMemory, SideProgramsRunningBeforeAColumnAreNotItsMemory) {
  auto side = holding_child();
  ASSERT_TRUE(side);
  ASSERT_GE(bench::rss_kb(side->pid()), kHeldKb);
  const long self = bench::rss_kb(static_cast<int>(::getpid()));
  bench::PeakTreeRss column;
  const long peak = column.stop();
  EXPECT_LT(peak, self + kHeldKb / 2) << "the side program's memory was counted";
  EXPECT_GE(peak, self / 2);
  side->kill();
}

TEST(BenchMemory, WhatAColumnStartsIsItsMemory) {
  bench::PeakTreeRss column;
  auto helper = holding_child();
  ASSERT_TRUE(helper);
  EXPECT_GE(bench::tree_rss_kb(static_cast<int>(::getpid())), kHeldKb);
  EXPECT_GE(column.stop(), kHeldKb);
  helper->kill();
}

TEST(BenchMemory, AColumnRootedAtAProgramCountsThatProgram) {
  auto program = holding_child();
  ASSERT_TRUE(program);
  bench::PeakTreeRss column(program->pid());
  EXPECT_GE(column.stop(), kHeldKb);
  program->kill();
}
