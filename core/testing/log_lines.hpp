#pragma once
// What the program wrote to its main log during the running test (the writer is waited for first),
// for tests that judge a behaviour by the lines it leaves. A test program runs all its tests in one
// process when it is not run a test at a time: a count over the whole file would then take in the
// lines of the tests before, so each test reads from where the log stood when it began.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "core/applog.hpp"

namespace varo::testing {

namespace detail {
// The main log's size when the running test began.
inline std::atomic<std::uint64_t> g_test_log_start{0};

inline std::uint64_t main_log_size() {
  const auto dir = applog::writer_logs_dir();
  if (!dir) return 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*dir / applog::kMainFile, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}
}  // namespace detail

// Called as each test begins (by the test programs' main): its lines start here. The lines queued
// by the test before are written first, so that they stay that test's.
inline void mark_test_start() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  detail::g_test_log_start.store(detail::main_log_size());
}

inline std::string main_log_text() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  const auto dir = applog::writer_logs_dir();
  if (!dir) return {};
  std::ifstream in(*dir / applog::kMainFile, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file shorter than at the test's start was begun again (rotated, or written by the test
  // itself): all of it is the test's.
  const std::uint64_t start = detail::g_test_log_start.load();
  if (start <= text.size()) text.erase(0, static_cast<std::size_t>(start));
  return text;
}

// How many times `needle` occurs in the main log since the running test began.
inline std::size_t main_log_count(std::string_view needle) {
  const std::string text = main_log_text();
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace varo::testing
