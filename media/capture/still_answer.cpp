#include "media/capture/still_answer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture_helper/still_format.hpp"

namespace varo::media::capture {

namespace {

constexpr std::string_view kUnreadable = "采集组件常驻进程的回答无法识别";

}  // namespace

Result<std::pair<bool, std::size_t>> parse_still_header(std::string_view line) {
  bool ok;
  if (line.starts_with(lumo::still::kOk) && line.substr(lumo::still::kOk.size()).starts_with(' ')) {
    ok = true;
    line.remove_prefix(lumo::still::kOk.size() + 1);
  } else if (line.starts_with(lumo::still::kFailed) && line.substr(lumo::still::kFailed.size()).starts_with(' ')) {
    ok = false;
    line.remove_prefix(lumo::still::kFailed.size() + 1);
  } else {
    return fail(std::string(kUnreadable));
  }
  if (line.empty() || line.size() > 10 || (line.size() > 1 && line[0] == '0')) return fail(std::string(kUnreadable));
  std::uint64_t v = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return fail(std::string(kUnreadable));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFF'FFFFull) return fail(std::string(kUnreadable));
  return std::pair{ok, static_cast<std::size_t>(v)};
}

std::optional<Result<StillAnswer>> StillAnswerReader::next() {
  if (broken_) return Result<StillAnswer>(fail(std::string(kUnreadable)));
  for (;;) {
    const std::size_t dropped = std::min(skip_, buffer_.size());
    buffer_.erase(0, dropped);
    skip_ -= dropped;
    if (skip_) return std::nullopt;
    const auto nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      if (buffer_.size() >= lumo::still::kMaxHeaderLine) break;
      return std::nullopt;
    }
    if (nl + 1 > lumo::still::kMaxHeaderLine) break;
    const auto header = parse_still_header(std::string_view(buffer_).substr(0, nl));
    if (!header) break;
    const auto [ok, length] = *header;
    if (ok && length > limit_) {
      buffer_.erase(0, nl + 1);
      skip_ = length;
      return Result<StillAnswer>(fail(fmt::format("采集组件输出超过 {} 字节上限，已拒绝不完整图像", limit_)));
    }
    // A failure text is kept up to its limit; the rest is dropped as it comes.
    const std::size_t kept = ok ? length : std::min(length, kStillFailureTextLimit);
    if (buffer_.size() - (nl + 1) < kept) return std::nullopt;
    StillAnswer a{ok, buffer_.substr(nl + 1, kept)};
    buffer_.erase(0, nl + 1 + kept);
    skip_ = length - kept;
    return Result<StillAnswer>(std::move(a));
  }
  broken_ = true;
  buffer_.clear();
  return Result<StillAnswer>(fail(std::string(kUnreadable)));
}

}  // namespace varo::media::capture
