#include <gtest/gtest.h>

#include <string>

#include "core/keyvalues.hpp"

using namespace varo::videoconfig;
using json = nlohmann::ordered_json;

namespace {

TEST(KeyValuesRead, Table) {
  struct Case {
    std::string text;
    json tree;  // null: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"", json::object(), ""},
      {" // only a comment\n/* and a block */", json::object(), ""},
      {"\"a\" \"1\"\n/* unclosed", json{{"a", "1"}}, ""},
      {"\"r\" { \"a\" \"1\" \"a\" \"2\" }", json{{"r", {{"a", "2"}}}}, ""},
      {"\"a\" { \"x\" \"1\" } \"a\" \"x\"", json{{"a", "x"}}, ""},
      {"\"r\" { \"Key\" \"1\" \"key\" \"2\" }", json{{"r", {{"Key", "1"}, {"key", "2"}}}}, ""},
      {"\"a\" x \"b\" 1.5//note\n", json{{"a", "x"}, {"b", "1.5//note"}}, ""},
      {"\"a\" \"v\"// c\n\"b\" \"w\"/*x*/", json{{"a", "v"}, {"b", "w"}}, ""},
      {"\"a\" \"x\\ny\\\"z\\\\\"", json{{"a", "xny\"z\\"}}, ""},
      {"\"a\" \"line\nbreak\r\"", json{{"a", "line\nbreak\r"}}, ""},
      {"\"r\"\r\n{\r\n\t\"a\"\t\t\"1\"\r\n}\r\n", json{{"r", {{"a", "1"}}}}, ""},
      {std::string("\"a\0\" \"b\0c\"", 11), json{{"a", "bc"}}, ""},
      {"\"z\" \"1\" \"VideoConfig\" { }", json{{"VideoConfig", json::object()}, {"z", "1"}}, ""},
      {"\"a\"", nullptr, "VDF: 意外结束"},
      {"\"a\" {", nullptr, "VDF: 块未闭合"},
      {"\"a\" { \"b\" \"c\" ", nullptr, "VDF: 块未闭合"},
      {"\"a\" \"b", nullptr, "VDF: 字符串未闭合"},
      {"\"a\" \"b\\", nullptr, "VDF: 字符串未闭合"},
      {"\"a\" { \"b\" }", nullptr, "VDF: 期望值"},
      {"}", nullptr, "VDF: 期望字符串，遇到字符 '}' (U+007D)"},
      {"key \"v\"", nullptr, "VDF: 期望字符串，遇到字符 'k' (U+006B)"},
      {"\xEF\xBB\xBF\"a\" \"b\"", nullptr, "VDF: 期望字符串，遇到字符 '\\u{feff}' (U+FEFF)"},
      {"\"a\" \"b\" '", nullptr, "VDF: 期望字符串，遇到字符 '\\'' (U+0027)"},
      {"\"a\" \"b\" \t\\", nullptr, "VDF: 期望字符串，遇到字符 '\\\\' (U+005C)"},
      {"\"a\" \"b\" \x01", nullptr, "VDF: 期望字符串，遇到字符 '\\u{1}' (U+0001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_vdf(c.text);
    if (c.tree.is_null()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.tree);
      EXPECT_EQ(r->dump(), c.tree.dump());  // members in ascending byte order
    }
  }
}

TEST(KeyValuesRead, NestingIsBoundedNotRecursive) {
  std::string ok;
  for (std::size_t i = 0; i < kMaxVdfDepth; ++i) ok += "\"k\" {\n";
  for (std::size_t i = 0; i < kMaxVdfDepth; ++i) ok += "}\n";
  EXPECT_TRUE(parse_vdf(ok));
  std::string deeper = "\"k\" {\n" + ok;
  auto r = parse_vdf(deeper + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "VDF: 嵌套层级过深（第 65 行）");
  // 2 MiB of openings, the size callers allow: refused at the bound, never a stack overflow.
  std::string flood = "\"k\" ";
  while (flood.size() < 2 * 1024 * 1024 + 1) flood += "{\"k\"";
  EXPECT_FALSE(parse_vdf(flood));
  EXPECT_FALSE(parse_vdf(std::string(2 * 1024 * 1024 + 1, '{')));
}

TEST(KeyValuesWrite, FixedFormAndRoundTrip) {
  json tree = {{"z", "1"}, {"VideoConfig", {{"setting.b", "2"}, {"setting.a", "x\"y\\z"}, {"n", {{"deep", "d"}}}}}};
  tree["VideoConfig"]["num"] = 5;
  const std::string text = write_vdf(tree);
  EXPECT_EQ(text,
            "\"VideoConfig\"\n{\n \"n\"\n {\n  \"deep\"\t\t\"d\"\n }\n \"num\"\t\t\"\"\n"
            " \"setting.a\"\t\t\"x\\\"y\\\\z\"\n \"setting.b\"\t\t\"2\"\n}\n\"z\"\t\t\"1\"\n");
  auto back = parse_vdf(text);
  ASSERT_TRUE(back);
  tree["VideoConfig"]["num"] = "";
  EXPECT_EQ(nlohmann::json(*back), nlohmann::json(tree));
  EXPECT_EQ(write_vdf(json::array()), "");
  EXPECT_EQ(escape_vdf("a\r\nb\t\"\\"), "a  b\t\\\"\\\\");
}

}  // namespace
