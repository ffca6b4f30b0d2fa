/*
 * Locates and reads profile.cfg, switches the read-only flag of a file and tells whether the game
 * is running. Reading comes in two layers: raw bytes under a size cap, and text made from them by
 * a UTF-8 check and the removal of NULs. Changes to the flag are confirmed by querying it again.
 */
#include "gamefiles/profile_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "gamefiles/save_path.hpp"
#include "platform/file_attributes.hpp"
#include "platform/process_list.hpp"

namespace varo::profile_cfg {

namespace fs = std::filesystem;

Result<fs::path> profile_cfg_path() {
  fs::path dir = VARO_TRY(varo_save_path::active_save_dir());
  return dir / "profile" / "profile.cfg";
}

// The function-local static is built once, on first use, so the returned reference stays valid
// between calls.
const atomic_file::Options& profile_write_options() {
  static const atomic_file::Options options{.through_link = true};
  return options;
}

Result<std::string> read_bytes_capped(const fs::path& file, std::string_view label) {
  auto bytes = io::read_regular_file(file.c_str(), kMaxProfileBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error().too_large)
    return fail(fmt::format("{} 超过 {} MB，疑似异常文件，拒绝读取（可用备份恢复）。", label, 1));
  if (bytes.error().not_regular) return fail(fmt::format("读取 {} 失败：不是普通文件", label));
  return fail(fmt::format("读取 {} 失败：{}", label, text::errno_text(bytes.error().error)));
}

Result<std::string> text_from_bytes(std::string_view bytes, std::string_view label) {
  if (!text::is_valid_utf8(bytes)) return fail(fmt::format("读取 {} 失败：{}", label, "内容不是有效的 UTF-8 文本"));
  std::string out;
  out.reserve(bytes.size());
  // Drops NUL characters, so "a\0b" becomes "ab" and the text can be shorter than the file. This
  // cannot split a character, since a zero byte never occurs inside a multi-byte UTF-8 sequence.
  for (char c : bytes)
    if (c != '\0') out.push_back(c);
  return out;
}

Result<std::string> read_text_capped(const fs::path& file, std::string_view label) {
  const std::string bytes = VARO_TRY(read_bytes_capped(file, label));
  return text_from_bytes(bytes, label);
}

// A failed query is reported as not read-only.
bool is_readonly(const fs::path& file) { return platform::file_attributes::is_readonly(file).value_or(false); }

Status clear_readonly(const fs::path& file) {
  if (auto r = platform::file_attributes::set_readonly(file, false); !r)
    return fail(fmt::format("清除只读属性失败：{}", r.error()));
  if (platform::file_attributes::is_readonly(file).value_or(false))
    return fail("清除只读属性未生效（文件可能被占用），未写入。请关闭占用该文件的程序后重试。");
  return {};
}

Status set_readonly(const fs::path& file) {
  if (auto r = platform::file_attributes::set_readonly(file, true); !r)
    return fail(fmt::format("设置只读属性失败：{}", r.error()));
  // A failed query counts as not read-only, so it is an error here, whereas the matching test in
  // clear_readonly lets it pass.
  if (!platform::file_attributes::is_readonly(file).value_or(false))
    return fail("设置只读属性未生效（文件可能被占用），文件仍可被覆写。");
  return {};
}

bool process_running(std::string_view image_name) { return platform::process_list::process_running(image_name); }

bool game_running() { return process_running("r5varo.exe") || process_running("r5varo_dx12.exe"); }

}  // namespace varo::profile_cfg
