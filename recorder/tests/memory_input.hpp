#pragma once
// An encoder input that keeps what it is given, for tests: it can pretend the process has ended
// or that its pipe is broken.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder/encoder_input.hpp"

namespace varo::recorder::test_support {

class MemoryInput final : public EncoderInput {
 public:
  std::optional<std::string> exited_tail() override {
    std::lock_guard lk(mu);
    return exited;
  }
  Status write(std::span<const std::uint8_t> b) override {
    std::lock_guard lk(mu);
    ++writes;
    if (write_error) return fail(*write_error);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> taken() {
    std::lock_guard lk(mu);
    return bytes;
  }

  std::mutex mu;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> exited;
  std::optional<std::string> write_error;
  int writes = 0;
};

}  // namespace varo::recorder::test_support
