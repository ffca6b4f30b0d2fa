#pragma once
// The application's reader of the still service's answers (capture_helper/still_format.hpp): the
// bytes come in whatever pieces the pipe gives, and every answer is checked before it is used.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::media::capture {

struct StillAnswer {
  bool ok = false;
  std::string payload;
};

// Longest failure text kept; the rest of a longer one is read and dropped.
inline constexpr std::size_t kStillFailureTextLimit = 64 * 1024;

// "ok <length>" or "failed <length>" (no line feed): whether it succeeded, and the length. Refuses
// anything else: other words, signs, leading zeros, more than ten digits, more than 32 bits.
Result<std::pair<bool, std::size_t>> parse_still_header(std::string_view line);

class StillAnswerReader {
 public:
  // Largest successful payload accepted for the next answer; a longer one is refused with the
  // one-shot run's text and its bytes are skipped, so the answers after it still line up.
  void expect(std::size_t payload_limit) { limit_ = payload_limit; }
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole answer; none while more bytes are needed. An error for a refused answer, or
  // for a stream that no longer reads as answers (broken() is true then and stays true).
  std::optional<Result<StillAnswer>> next();
  bool broken() const { return broken_; }
  // Bytes held while an answer is incomplete.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t limit_ = 0;
  std::size_t skip_ = 0;  // payload bytes still to drop: a refused answer, the rest of a long failure text
  bool broken_ = false;
};

}  // namespace varo::media::capture
