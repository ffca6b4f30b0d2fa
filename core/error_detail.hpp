#pragma once
// A failure told in Chinese first, with the words of the library that reported it (libcurl, the
// JSON reader, Beast, the C library) on a line of their own that starts with the mark: the page
// shows the text without such lines and folds them under "详情"; the log keeps the whole text.
// The line ends with a line break, so a caller may still put words before or after the text
// ("保存失败：" + it, it + "（重试仍失败）") and the sentence reads on around it.
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace varo::text {

inline constexpr std::string_view kDetailMark = "\n详情：";

// The sentence alone when the detail is empty or says nothing more; the detail on one line.
std::string with_detail(std::string_view sentence, std::string_view detail);
// The text without its detail lines.
std::string without_detail(std::string_view text);

// errno_text / error_code_text with the C library's own words behind the mark ("磁盘空间不足"
// and "No space left on device").
std::string errno_text_with_detail(int err);
std::string error_code_text_with_detail(const std::error_code& ec);
// A socket's failure as Asio or Beast report it: a system error as above; one of the libraries'
// own ("The WebSocket message exceeded the locally configured limit") as "连接出错" with their
// words behind the mark.
std::string socket_error_text_with_detail(const boost::system::error_code& ec);

}  // namespace varo::text
