#pragma once
// Small text helpers of the capture client: ASCII comparisons and Unicode white space, as the
// helper's lines and the registry file are read (UTF-8 checks and repair are in core/text.hpp).
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace varo::share::text {

bool iequals_ascii(std::string_view a, std::string_view b);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);
// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string_view> split_ws(std::string_view text);
// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace varo::share::text

namespace varo::share {

// Marks a lock's state unusable when its holder fails (an exception leaves the guarded scope), the
// way later users of that lock are told that an earlier holder failed inside it.
class PoisonOnFailure {
 public:
  explicit PoisonOnFailure(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnFailure() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnFailure(const PoisonOnFailure&) = delete;
  PoisonOnFailure& operator=(const PoisonOnFailure&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace varo::share
