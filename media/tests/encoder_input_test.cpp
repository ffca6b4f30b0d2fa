#include <gtest/gtest.h>

#include <unistd.h>

#include "core/testing/temp_dir.hpp"
#include "media/encode/encoder_input.hpp"

using namespace varo::media::encode;

namespace {

TEST(FdInput, WritesFailWithTheWritersTexts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdInput in(fds[1]);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(in.write(bytes));
  ::close(fds[0]);  // the reader went away
  auto broken = in.write(bytes);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "写入视频帧失败：对方已关闭连接 (os error 32)");
  in.close();
  auto closed = in.write(bytes);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "录制进程输入已关闭");
  EXPECT_FALSE(in.exited_tail());
}

TEST(FdInput, FileGetsEveryByte) {
  varo::testing::TempDir dir;
  auto in = FdInput::create_file(dir / "a.bin");
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> big(1 << 20, 0x5A);
  ASSERT_TRUE((*in)->write(big));
  (*in)->close();
  EXPECT_EQ(varo::testing::read_file(dir / "a.bin"), std::string(big.begin(), big.end()));
  EXPECT_FALSE(FdInput::create_file(dir / "missing" / "b.bin"));
}

}  // namespace
