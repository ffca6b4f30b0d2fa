#pragma once
// What the one-shot and the streaming runs of the capture helper share when starting it.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::share::capture::detail {

// The helper with its arguments; a bare file name means the one in the current folder, not PATH.
inline process::Spec helper_spec(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  process::Spec spec;
  spec.program = exe.has_parent_path() ? exe : std::filesystem::path(".") / exe;
  spec.args = args;
  return spec;
}

// The system's part of a start failure from core/process ("启动进程失败：<reason>").
inline std::string start_error_reason(std::string error) {
  constexpr std::string_view prefix = "启动进程失败：";
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return error;
}

// Takes the read ends of standard output and error from the child (the caller closes them).
inline Result<std::pair<int, int>> take_output_pipes(process::Child& child, const char* no_output_text) {
  int out = child.release_stdout();
  if (out < 0) return fail(no_output_text);
  int err = child.release_stderr();
  if (err < 0) {
    ::close(out);
    return fail("无法读取采集组件日志");
  }
  return std::pair{out, err};
}

}  // namespace varo::share::capture::detail

namespace varo::share::capture {
using detail::helper_spec;
using detail::start_error_reason;
using detail::take_output_pipes;
}  // namespace varo::share::capture
