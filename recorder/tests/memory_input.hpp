#pragma once
// An encoder input that keeps what it is given, for tests: it can pretend the process has ended
// or that its pipe is broken.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/encode/encoder_input.hpp"

namespace varo::recorder::test_support {

class MemoryInput final : public media::encode::EncoderInput {
 public:
  std::optional<std::string> exited_tail() override {
    std::lock_guard lk(mu);
    return exited;
  }
  Status write(std::span<const std::uint8_t> b) override {
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(mu);
    ++writes;
    if (write_error) return fail(*write_error);
    bytes.insert(bytes.end(), b.begin(), b.end());
    if (exit_after_writes && writes >= *exit_after_writes) exited = exit_tail;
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
  // The process "ends" after this many writes, leaving this tail.
  std::optional<int> exit_after_writes;
  std::string exit_tail;
  // While set, a write waits, as one to an encoder that reads slower than the frames come does.
  std::atomic<bool> hold{false};
};

}  // namespace varo::recorder::test_support
