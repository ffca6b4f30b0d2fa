#pragma once
// The dispatcher's text for an argument the reader refused, built from the reader's line
// ("invalid args `key` for command `name`: …"): the Chinese sentence, that line as its detail.
#include <string>

namespace varo::testing {

inline std::string bridge_error(const std::string& reader_line) {
  const auto open = reader_line.find('`') + 1;
  const std::string key = reader_line.substr(open, reader_line.find('`', open) - open);
  return "程序未能读取界面发来的参数「" + key +
         "」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志\n详情：" + reader_line + "\n";
}

}  // namespace varo::testing
