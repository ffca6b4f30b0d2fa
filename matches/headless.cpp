#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/io.hpp"
#include "matches/evidence.hpp"
#include "matches/lifecycle.hpp"
#include "matches/recognize.hpp"

namespace varo::matches {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The whole file, when it is a regular file the decoder can take (its size fits in 32 bits).
Result<std::string> read_screenshot(const std::string& path) {
  CappedRead read = read_capped(path, std::numeric_limits<std::uint32_t>::max());
  switch (read.outcome) {
    case CappedRead::Outcome::Read: return std::move(read.bytes);
    case CappedRead::Outcome::TooLarge: return fail("结算截图文件超过 4 GiB，无法解码");
    case CappedRead::Outcome::NotRegular: return fail("结算截图" + std::string(kNotRegularText));
    case CappedRead::Outcome::Failed: break;
  }
  return fail(os_error(read.error_number));
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

nlohmann::json error_form(const std::string& text) { return nlohmann::json{{"error", text}}; }

}  // namespace

std::string headless_result_text(const std::string& image_path) {
  auto bytes = read_screenshot(image_path);
  if (!bytes) return dump(error_form(bytes.error()));
  if (std::getenv("VARO_MATCH_DEBUG")) {
    auto report = recognize::ocr_diagnostics(*bytes);
    return dump(report ? *report : error_form(report.error()));
  }
  auto result = recognize::recognize_summary(*bytes);
  return dump(result ? recognize::result_json(*result) : error_form(result.error()));
}

int run_headless_recognition(const std::string& image_path) {
  std::string text = headless_result_text(image_path);
  const char* out = std::getenv("VARO_MATCH_RESULT_FILE");
  if (!out) return 0;
  io::UniqueFd fd(::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  int err = fd.get() < 0 ? errno : io::write_all(fd.get(), text.data(), text.size());
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) {
    // The result is lost: say so instead of ending as if it had been written.
    std::fprintf(stderr, "无法写入识别结果文件 %s：%s\n", out, os_error(err).c_str());
    return 1;
  }
  return 0;
}

}  // namespace varo::matches
