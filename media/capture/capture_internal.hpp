#pragma once
// What the one-shot and the streaming runs of the capture helper share when starting it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::media::capture::detail {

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

}  // namespace varo::media::capture::detail

namespace varo::media::capture {
struct CaptureSource;
}

namespace varo::media::capture::detail {

// "采集组件返回失败（<key>）：" and the start of the helper's error text (else of its output).
std::string helper_failure_text(std::string_view key, std::string_view err, std::string_view out);
// The one-shot preview's arguments for a source; its kind must be "window" or "display".
Result<std::vector<std::string>> preview_args(const CaptureSource& source, std::uint32_t width, std::uint32_t height);
// The helper's still preview, refused unless it starts as a bitmap does.
Result<std::string> checked_bitmap(std::string bytes);

}  // namespace varo::media::capture::detail

namespace varo::media::capture {
using detail::checked_bitmap;
using detail::helper_failure_text;
using detail::helper_spec;
using detail::preview_args;
using detail::start_error_reason;
using detail::take_output_pipes;
}  // namespace varo::media::capture
