#include <gtest/gtest.h>

#include "platform/hotkey_text.hpp"

using varo::hotkey::HotkeyBinding;
using varo::hotkey::parse;

namespace {

TEST(HotkeyParse, Accepted) {
  const std::pair<const char*, HotkeyBinding> cases[] = {
      {"Ctrl+Alt+S", {0x4003, 0x53}},
      {" ctrl + shift + f10 ", {0x4006, 0x79}},
      {"Win+1", {0x4008, 0x31}},
      {"Ctrl++S", {0x4002, 0x53}},
      {"Ctrl+Ctrl+S", {0x4002, 0x53}},
      {"Alt+F", {0x4001, 0x46}},
      {"Alt+f01", {0x4001, 0x70}},
      {"Alt+F24", {0x4001, 0x87}},
      {"control+a", {0x4002, 0x41}},
      {"CONTROL+A", {0x4002, 0x41}},
      {"Meta+Super+Shift+Z", {0x400C, 0x5A}},
      {"Ctrl+Alt+F10", {0x4003, 0x79}},
      {"Ctrl+Alt+G", {0x4003, 0x47}},
      {"Ctrl\u3000+\u00A0S", {0x4002, 0x53}},
  };
  for (const auto& [text, want] : cases) {
    auto b = parse(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, want) << text;
  }
}

TEST(HotkeyParse, Rejected) {
  for (const char* text :
       {"S",        "F10",        "Ctrl",        "",        "Ctrl+",   "+S",      "S+Ctrl",           "Ctrl+S+S",
        "Ctrl+Alt", "Ctrl+Space", "Ctrl+Esc",    "Alt+F25", "Alt+F0",  "Alt+F1a", "Alt+F99999999999", "Option+A",
        "Cmd+A",    "AltGr+A",    "Ctrl\uFF0BS", "Ｃtrl+S", "Ctrl+Ｓ", "Ctrl+ß"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

}  // namespace
