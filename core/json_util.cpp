#include "core/json_util.hpp"

#include <fstream>
#include <iterator>

namespace varo::jsonutil {
namespace fs = std::filesystem;

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

Result<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("无法打开文件：" + file.string());
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("读取文件失败：" + file.string());
  return s;
}

ReadResult read_file(const fs::path& file, bool quarantine) {
  ReadResult r;
  std::error_code ec;
  if (!fs::exists(file, ec)) return r;
  auto text = read_text(file);
  if (!text) {
    r.outcome = ReadOutcome::Unreadable;
    r.error = text.error();
    return r;
  }
  try {
    r.value = json::parse(*text);
    r.outcome = ReadOutcome::Parsed;
  } catch (const json::exception& e) {
    r.outcome = ReadOutcome::Corrupt;
    r.error = e.what();
    if (quarantine) r.moved_to = atomic_file::quarantine_corrupt(file);
  }
  return r;
}

Status write_file(const fs::path& file, const json& value, const atomic_file::Options& options) {
  return atomic_file::write_file_atomic(file, pretty(value), options);
}

}  // namespace varo::jsonutil
