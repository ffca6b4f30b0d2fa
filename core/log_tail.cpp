#include "core/applog.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace varo::applog {
namespace fs = std::filesystem;

std::vector<fs::path> list_log_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    fs::path p = folder / (std::string(kMainFile) + suffix);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) out.push_back(p);
  }
  return out;
}

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
  auto text = jsonutil::read_text(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string read_log_tail(std::uint64_t max_bytes) {
  auto dir = logs_dir();
  if (!dir) return {};
  auto files = list_log_files(*dir);
  std::vector<std::string> kept;
  std::uint64_t total = 0;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto text = read_whole(*it);
    if (!text) continue;
    // A generation cut mid-character by a crash is shown lossily rather than skipped: the last
    // lines before a crash are the ones a reader wants most.
    kept.push_back(text::lossy_utf8(*text));
    total += kept.back().size();
    if (total >= max_bytes) break;
  }
  std::string joined;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) joined += *it;
  if (joined.size() <= max_bytes) return joined;
  std::size_t pos = joined.size() - static_cast<std::size_t>(max_bytes);
  while (pos < joined.size() && (static_cast<unsigned char>(joined[pos]) & 0xC0) == 0x80) ++pos;
  auto lf = joined.find('\n', pos);
  if (lf != std::string::npos) pos = lf + 1;
  return joined.substr(pos);
}

}  // namespace varo::applog
