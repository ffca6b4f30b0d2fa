#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "core/testing/temp_dir.hpp"
#include "platform/process_control.hpp"

using namespace varo::platform;

// Only the stand-in values of this test's own process are touched: they change nothing.
TEST(ProcessStandIns, DefaultsSurviveADamagedRecordFile) {
  varo::testing::TempDir dir;
  process_control::set_standin_dir(dir.path());
  const auto self = process_control::open(static_cast<std::uint32_t>(::getpid()), false);
  ASSERT_TRUE(self);
  EXPECT_EQ(process_control::page_priority(*self), 5);
  EXPECT_EQ(process_control::gpu_priority_class(*self), 2);
  ASSERT_TRUE(process_control::set_page_priority(*self, 3));
  EXPECT_EQ(process_control::page_priority(*self), 3);
  for (const char* junk : {"{not json", R"({"1:2": "x", "abc": {"page": 1}})", R"([1, 2])",
                           R"({"%KEY%": {"page": "7", "gpu": 99999999999}})",
                           // Damaged thread originals read as none, never as values to write.
                           R"({"%KEY%": {"nice": {"seen": 3, "threads": {"x": 1}}, "io": {"seen": "2"}}})",
                           R"({"%KEY%": {"affinity": {"seen": 1, "threads": {"0": 1, "12": "a"}}, "policy": []}})"}) {
    std::string text = junk;
    if (auto at = text.find("%KEY%"); at != std::string::npos)
      text.replace(at, 5, std::to_string(self->pid) + ":" + std::to_string(self->creation));
    varo::testing::write_file(dir / "process-standin.json", text);
    EXPECT_EQ(process_control::page_priority(*self), 5) << junk;
    EXPECT_EQ(process_control::gpu_priority_class(*self), 2) << junk;
    ASSERT_TRUE(process_control::set_gpu_priority_class(*self, 4)) << junk;
    EXPECT_EQ(process_control::gpu_priority_class(*self), 4);
  }
  // Another instance under the same pid sees none of it.
  const process_control::ProcessRef other{self->pid, self->creation + 1};
  EXPECT_EQ(process_control::page_priority(other).error(), ESRCH);
  EXPECT_EQ(process_control::open(0x3FFFFFFF, false).error(), ESRCH);
}
