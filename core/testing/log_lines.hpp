#pragma once
// What the program wrote to its main log so far (the writer is waited for first), for tests that
// judge a behaviour by the lines it leaves.
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/applog.hpp"

namespace varo::testing {

inline std::string main_log_text() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  const auto dir = applog::writer_logs_dir();
  if (!dir) return {};
  std::ifstream in(*dir / applog::kMainFile, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many times `needle` occurs in the main log.
inline std::size_t main_log_count(std::string_view needle) {
  const std::string text = main_log_text();
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace varo::testing
