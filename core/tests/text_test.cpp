#include <gtest/gtest.h>

#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include "core/atomic_file.hpp"

#include "core/error_detail.hpp"
#include "core/http_status.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;

TEST(Text, ConsoleOutputDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 文本", "plain 文本"},
      {"\xEF\xBB\xBF"
       "abc",
       "\xEF\xBB\xBF"
       "abc"},  // valid UTF-8 with its mark is taken as it is
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       "ab"},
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

// The ASCII trim keeps a no-break space; the Unicode one takes it (and an ideographic space)
// off. Invalid bytes are text to both, never white space.
TEST(Text, AsciiAndUnicodeTrimsDiffer) {
  struct Case {
    std::string in, ascii, unicode;
  };
  const Case cases[] = {
      {" \t a b \r\n", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      {" \xE2\x80 ", "\xE2\x80", "\xE2\x80"},
      {"\xE3\x80\x80", "\xE3\x80\x80", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << c.in;
  }
}

// Counting walks treat a broken sequence as one character, so a cut never splits a valid one.
TEST(Text, CharacterWalks) {
  EXPECT_EQ(text::char_count("中文ab"), 4u);
  EXPECT_EQ(text::char_count("a\xE2\x80"
                             "b"),
            3u);
  EXPECT_EQ(text::first_chars("中文ab", 1), "中");
  EXPECT_EQ(text::first_chars("a\xE2\x80"
                              "b",
                              2),
            "a\xE2\x80");
  EXPECT_EQ(text::utf16_length("x\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(text::utf16_length("\xF0"
                               "abc"),
            4u);
  EXPECT_TRUE(text::has_control_char("a\x7F"));
  EXPECT_TRUE(text::has_control_char("a\xC2\x85"));
  EXPECT_FALSE(text::has_control_char("普通 text"));
  const auto tokens = text::split_unicode_ws(
      " a\xE3\x80\x80"
      "b  c\n");
  EXPECT_EQ(tokens, (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(ErrnoText, CommonNumbersReadInChineseOthersByNumber) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "文件或目录不存在"}, {EACCES, "权限不足，拒绝访问"}, {ENOSPC, "磁盘空间不足"},
      {EPIPE, "对方已关闭连接"},    {ECONNREFUSED, "连接被拒绝"},   {0x7654, "系统错误（错误码 30292）"},
  };
  for (const auto& c : cases) EXPECT_EQ(varo::text::errno_text(c.err), c.text) << c.err;
  EXPECT_EQ(varo::text::error_code_text(std::error_code(ENOENT, std::system_category())), "文件或目录不存在");
  EXPECT_EQ(varo::text::error_code_text(std::make_error_code(std::errc::permission_denied)), "权限不足，拒绝访问");
  // A category of its own keeps its message.
  EXPECT_EQ(varo::text::error_code_text(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

TEST(DetailText, TheLibraryWordsFollowTheSentenceBehindTheMark) {
  struct Case {
    std::string_view sentence, detail, text;
  } cases[] = {
      {"保存失败：磁盘空间不足", "No space left on device", "保存失败：磁盘空间不足\n详情：No space left on device\n"},
      {"找不到服务器", "  Could not resolve host: x \n", "找不到服务器\n详情：Could not resolve host: x\n"},
      {"解析失败", "line one\nline two", "解析失败\n详情：line one line two\n"},
      {"读取失败", "", "读取失败"},
      {"same", " same ", "same"},
  };
  for (const auto& c : cases) {
    const std::string t = varo::text::with_detail(c.sentence, c.detail);
    EXPECT_EQ(t, c.text);
    EXPECT_EQ(varo::text::without_detail(t), c.sentence);
    // Words put before and after the text read on around the detail line.
    EXPECT_EQ(varo::text::without_detail("外层：" + t + "（重试仍失败）"),
              "外层：" + std::string(c.sentence) + "（重试仍失败）");
  }
  EXPECT_EQ(varo::text::without_detail(varo::text::with_detail("a", "x") + varo::text::with_detail("；b", "y")),
            "a；b");
  EXPECT_EQ(varo::text::errno_text_with_detail(ENOSPC),
            std::string("磁盘空间不足\n详情：") + std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(varo::text::error_code_text_with_detail(std::error_code(EACCES, std::system_category())),
            std::string("权限不足，拒绝访问\n详情：") + std::strerror(EACCES) + "\n");
}

// A socket's errors: the system's in Chinese, Asio's and Beast's own behind the mark alone.
TEST(DetailText, SocketErrorsSayInChineseWhatBecameOfTheConnection) {
  const struct {
    boost::system::error_code ec;
    std::string sentence;
  } cases[] = {
      {boost::asio::error::connection_reset, "连接被对方重置"},
      {boost::system::errc::make_error_code(boost::system::errc::no_space_on_device), "磁盘空间不足"},
      {boost::beast::websocket::error::message_too_big, "连接出错"},
      {boost::asio::error::eof, "连接出错"},
  };
  for (const auto& c : cases) {
    const std::string t = varo::text::socket_error_text_with_detail(c.ec);
    EXPECT_EQ(t, c.sentence + "\n详情：" + c.ec.message() + "\n") << c.ec.message();
  }
}

TEST(ErrnoText, AtomicWriteIntoAFileNamedAsFolderSaysSoInChinese) {
  varo::testing::TempDir dir;
  auto blocker = dir.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  auto r = varo::atomic_file::write_file_atomic(blocker / "settings.json", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("不是文件夹"), std::string::npos) << r.error();
}

// Every failure text that names an HTTP status goes through this one table: a registered code
// shows its standard phrase, a code that only some servers and proxies use shows none.
TEST(HttpStatusText, RegisteredCodesShowTheirStandardPhrase) {
  const std::pair<unsigned, std::string> cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {404, "404 Not Found"},
      {406, "406 Not Acceptable"},
      {416, "416 Range Not Satisfiable"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {418, "418 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {477, "477 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {70000, "70000 <unknown status code>"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(text::http_status_text(status), want) << status;
  EXPECT_EQ(text::http_reason_phrase(404), "Not Found");
  EXPECT_FALSE(text::http_reason_phrase(599));
}
