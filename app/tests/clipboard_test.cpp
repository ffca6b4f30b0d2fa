/*
 * Checks that writing text to the clipboard counts as done only after it has been read back and
 * matches. A fake backend stands in for the system clipboard and can be told to fail at a chosen
 * point. The last test installs the fake as the process-wide backend and goes through the command
 * a page would call.
 */
#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

#include "app/tests/sys_test_env.hpp"

namespace varo::clipboard {
namespace {

// A clipboard that behaves like the system one, with knobs for the ways the real one fails.
struct FakeClipboard : Backend {
  std::optional<std::string> content;
  int owner_calls = 0;
  // A write goes to the owner twice: call 1 puts the text, call 2 reads it back. A value of 1
  // therefore blocks the write itself, and 2 only the check after it.
  int unreachable_from_call = 0;  // 1-based; 0: always reachable
  bool refuse_put = false;
  std::optional<std::string> replaced_by;  // another program's text right after our write
  bool cut_at_nul = true;                  // text readers stop at U+0000

  bool run_on_owner(const std::function<void()>& job) override {
    ++owner_calls;
    // Returns without running the job, so an unreachable clipboard keeps its old content.
    if (unreachable_from_call && owner_calls >= unreachable_from_call) return false;
    job();
    return true;
  }
  bool put_text(const std::string& utf8) override {
    if (refuse_put) return false;
    content = replaced_by ? *replaced_by : utf8;
    return true;
  }
  std::optional<std::string> get_text() override {
    if (!content) return std::nullopt;
    // Going through `c_str` cuts the text at the first zero byte, as a text reader would.
    return cut_at_nul ? std::string(content->c_str()) : *content;
  }
};

TEST(Clipboard, WriteAndVerifyOutcomes) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(FakeClipboard&)> setup;
    std::optional<std::string_view> error;
    // Checked on failure too: an error does not mean the clipboard is unchanged. After a busy
    // read-back, "x" stays there.
    std::optional<std::string> left_on_clipboard;
  } cases[] = {
      {"chinese and emoji", "复制成功 ✅ 😀", [](FakeClipboard&) {}, std::nullopt, "复制成功 ✅ 😀"},
      {"empty leaves clipboard alone", "", [](FakeClipboard& f) { f.content = "old"; }, kEmpty, "old"},
      {"cannot reach the clipboard", "x",
       [](FakeClipboard& f) {
         f.unreachable_from_call = 1;
         f.content = "old";
       },
       kBusy, "old"},
      {"refused", "x", [](FakeClipboard& f) { f.refuse_put = true; }, kWriteFailed, std::nullopt},
      {"busy at read-back keeps the write", "x", [](FakeClipboard& f) { f.unreachable_from_call = 2; }, kBusy, "x"},
      {"replaced by another program", "x", [](FakeClipboard& f) { f.replaced_by = "y"; }, kMismatch, "y"},
      {"embedded NUL reads back shorter", std::string("a\0b", 3), [](FakeClipboard&) {}, kMismatch,
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard f;
    c.setup(f);
    auto r = write_text(f, c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(f.content, c.left_on_clipboard);
  }
}

TEST(Clipboard, NoTextAtReadBack) {
  // The put succeeds, but the read finds no text at all, which has its own error apart from a
  // mismatch.
  struct Vanishing : FakeClipboard {
    std::optional<std::string> get_text() override { return std::nullopt; }
  } f;
  auto r = write_text(f, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoText);
}

TEST(Clipboard, CommandAnswersNullOrTheErrorText) {
  auto fake = std::make_shared<FakeClipboard>();
  // The test keeps its own pointer to the fake, so it can look at what the command wrote.
  set_backend(fake);
  auto ok = systest::call("clipboard_write_text", {{"text", "排名第 1 🏆"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(fake->content, "排名第 1 🏆");
  auto empty = systest::call("clipboard_write_text", {{"text", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "要复制的内容为空");
  // Takes the fake out again, so later tests do not write into it.
  set_backend(nullptr);
}

}  // namespace
}  // namespace varo::clipboard
