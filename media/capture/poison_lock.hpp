#pragma once
// The capture client's lock helper. Its text helpers (ASCII comparisons, Unicode white space)
// are the common ones in core/text.hpp.
#include <exception>

#include "core/text.hpp"

namespace varo::media::capture {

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

}  // namespace varo::media::capture
