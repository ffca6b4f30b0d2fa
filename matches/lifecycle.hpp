#pragma once
// Headless match recognition entry point (placeholder until match recognition lands).
#include <cstdio>
#include <string>

namespace varo::matches {
// Recognises one result-screen image and returns the process exit code.
inline int run_headless_recognition(const std::string& image_path) {
  std::fprintf(stderr, "无头识别尚未实现：%s\n", image_path.c_str());
  return 1;
}
}  // namespace varo::matches
