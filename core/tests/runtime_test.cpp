#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "core/runtime.hpp"
#include "core/threads.hpp"

using namespace varo;

namespace {

TEST(Runtime, BlockingStepResultAndFailureText) {
  runtime::start(2, 2);
  auto ok = runtime::block_on(runtime::blocking("后台写入", [] { return 41 + 1; }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto bad = runtime::block_on(runtime::blocking("后台写入", []() -> int { throw std::runtime_error("磁盘不可用"); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "后台写入任务失败：磁盘不可用");
  // A library's English comes behind the mark, after a Chinese sentence.
  auto lib =
      runtime::block_on(runtime::blocking("读取", []() -> int { throw std::out_of_range("vector::_M_range_check"); }));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), "读取任务失败：内部错误\n详情：vector::_M_range_check\n");
  auto flat = runtime::block_on(runtime::blocking_flat("读取", []() -> Result<int> { return fail("文件不存在"); }));
  EXPECT_EQ(flat.error(), "文件不存在");
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeThreads) {
  runtime::start(2, 2);
  auto name = runtime::block_on(runtime::blocking("x", [] { return threads::current_name(); }));
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->starts_with("varo-runtime-"));
}

TEST(Threads, FullNameIsKeptBeyondTheOsLimit) {
  std::string seen;
  auto t = threads::spawn("varo-share-self-capture", [&] { seen = threads::current_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "varo-share-self-capture");
}

}  // namespace
