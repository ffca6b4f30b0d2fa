#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace varo;

TEST(Text, ConsoleOutputDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 文本", "plain 文本"},
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},  // valid UTF-8 with its mark is taken as it is
      {std::string("\xFF\xFE" "a\0b\0", 6), "ab"},
      {std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {"\xD5\xD2\xB2\xBB\xB5\xBD", "找不到"},  // GBK
      {"\xFF\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(text::decode_console_output(in), out);
}

TEST(Text, LossyUtf8ReplacesEveryInvalidSequence) {
  EXPECT_EQ(text::lossy_utf8("a\xC0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_TRUE(text::is_valid_utf8("中文"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a lone surrogate
}
