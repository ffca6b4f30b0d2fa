/*
 * Reads, edits and restores the VideoConfig block of the game's videoconfig.txt. Reading, writing,
 * restoring and status each resolve the path anew from the active save directory, so no state is
 * kept between calls. A write runs in a fixed order: bounded read, first-time backup, parse, merge
 * of the settings, clearing of the read-only flag, atomic replace, then a read back that compares
 * the changed keys. Restore sends the backup's bytes through the same atomic writer once they have
 * parsed.
 */
#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/keyvalues.hpp"
#include "core/text.hpp"
#include "gamecfg/bodies.hpp"
#include "gamefiles/missing_hint.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/save_path.hpp"

namespace varo::gamecfg {

namespace fs = std::filesystem;
using videoconfig::VdfObject;

namespace {

// 2 * 1024 * 1024 bytes. The error text in read_limited passes its own literal 2 for the
// megabytes, so change both together.
constexpr std::uintmax_t kMaxVideoconfigBytes = 2097152;
constexpr const char* kBlock = "VideoConfig";

bool file_exists(const fs::path& p) {
  // stat follows symbolic links and succeeds on directories too, and any failure of it counts as
  // absent. Whether the path is a regular file is settled later, by read_limited.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> videoconfig_path() {
  fs::path dir = VARO_TRY(varo_save_path::active_save_dir());
  return dir / "local" / "videoconfig.txt";
}

Result<std::string> read_limited(const fs::path& file, std::string_view label) {
  // The game's own file: never waited on (a FIFO under its name), refused by size unread.
  auto bytes = io::read_regular_file(file.c_str(), kMaxVideoconfigBytes);
  if (!bytes && bytes.error().too_large)
    return fail(fmt::format("{} 超过 {} MB，疑似异常文件，拒绝读取（可用备份恢复）。", label, 2));
  if (!bytes && bytes.error().not_regular) return fail(fmt::format("读取 {} 失败：不是普通文件", label));
  if (!bytes) return fail(fmt::format("读取 {} 失败：{}", label, text::errno_text(bytes.error().error)));
  if (!text::is_valid_utf8(*bytes)) return fail(fmt::format("读取 {} 失败：内容不是有效的 UTF-8 文本", label));
  return std::move(*bytes);
}

std::string number_text(double value) {
  char buf[512];
  // Fixed notation without a precision gives the shortest digits that read back to the same
  // double, and no exponent: 1920.0 becomes "1920", 0.5 becomes "0.5". The largest doubles need
  // 309 digits before the point, hence the wide buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

Status check_setting(std::string_view key, std::string_view value) {
  if (text::trim_unicode(key).empty()) return fail("存在空键名的画面设置");
  // Quotes and line breaks are refused in keys and values alike. An empty value passes; a key of
  // nothing but whitespace does not.
  auto bad = [](std::string_view s) { return s.find_first_of("\"\r\n") != std::string_view::npos; };
  if (bad(key) || bad(value)) return fail(fmt::format("画面设置 {} 的键或值含引号/换行，拒绝写入", key));
  return {};
}

Result<json> read_videoconfig() {
  const fs::path path = VARO_TRY(videoconfig_path());
  if (!file_exists(path))
    return fail(fmt::format("未找到 videoconfig.txt：{}\n{}", path.string(), varo_save_path::missing_file_hint(path)));
  const std::string text = VARO_TRY(read_limited(path, "videoconfig.txt"));
  auto tree = videoconfig::parse_vdf(text);
  if (!tree) return fail(fmt::format("解析 videoconfig.txt 失败：{}", tree.error()));
  // A file without the block reads as an empty object, while write_videoconfig treats the same
  // file as an error.
  if (!tree->contains(kBlock)) return json::object();
  return (*tree)[kBlock];
}

Result<json> write_videoconfig(const json& settings) {
  const fs::path path = VARO_TRY(videoconfig_path());
  if (!file_exists(path)) return fail(fmt::format("未找到 videoconfig.txt：{}", path.string()));
  // Read before the backup, so that what is no regular file is refused as the read refuses it.
  const std::string text = VARO_TRY(read_limited(path, "videoconfig.txt"));
  const fs::path backup = backup_path(path);
  // Made only when no backup exists, so later writes keep the earliest copy instead of replacing
  // it with an already edited file.
  if (!file_exists(backup)) {
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::none, ec);
    if (ec) return fail(fmt::format("备份失败：{}", text::error_code_text_with_detail(ec)));
  }
  auto tree = videoconfig::parse_vdf(text);
  if (!tree) return fail(fmt::format("解析 videoconfig.txt 失败：{}", tree.error()));
  if (!tree->contains(kBlock) || !(*tree)[kBlock].is_object())
    return fail("videoconfig.txt 结构异常（缺少 VideoConfig 块）");
  VdfObject& block = (*tree)[kBlock];

  // Holds the exact text stored for each accepted setting, for the comparison after the write.
  std::vector<std::pair<std::string, std::string>> changed;
  if (settings.is_object()) {
    std::map<std::string, const json*> sorted;
    // The map holds pointers into settings, which outlives it. Going through it in key order also
    // fixes which bad setting is reported first.
    for (const auto& [k, v] : settings.items()) sorted[k] = &v;
    for (const auto& [key, v] : sorted) {
      std::string value;
      if (v->is_string()) value = v->get<std::string>();
      else if (v->is_number()) value = number_text(v->get<double>());
      else continue;
      // A refusal here returns while the edits exist only in the tree in memory, so
      // videoconfig.txt is still unchanged.
      VARO_TRY(check_setting(key, value));
      block[key] = value;
      changed.emplace_back(key, value);
    }
  }
  // Members set here went in at the end; the writer puts every block back in key order.
  VARO_TRY(profile_cfg::clear_readonly(path));
  if (auto w = atomic_file::write_file_atomic(path, videoconfig::write_vdf(*tree)); !w)
    return fail(fmt::format("写入 videoconfig.txt 失败：{}", w.error()));

  const std::string back = VARO_TRY(read_limited(path, "写后读回内容"));
  auto reread = videoconfig::parse_vdf(back);
  if (!reread) return fail(fmt::format("写后读回校验失败（磁盘内容解析异常，可用备份恢复）：{}", reread.error()));
  // Points into reread. A null pointer fails the check below for the first changed key.
  const VdfObject* reread_block = reread->contains(kBlock) ? &(*reread)[kBlock] : nullptr;
  for (const auto& [key, value] : changed) {
    // The tests run left to right, so a key is indexed only once the block is known to be an
    // object that contains it.
    const bool ok = reread_block && reread_block->is_object() && reread_block->contains(key) &&
                    (*reread_block)[key].is_string() && (*reread_block)[key].get<std::string>() == value;
    if (!ok) return fail(fmt::format("写后读回校验失败：字段 {} 未正确写入（可用备份恢复：{}）", key, backup.string()));
  }
  return json(fmt::format(
      "已保存（首次备份：{}）\n提示：修改永久生效，下次启动游戏即应用；若游戏内重新调整设置会覆盖本次修改。",
      backup.string()));
}

Result<json> restore_videoconfig() {
  const fs::path path = VARO_TRY(videoconfig_path());
  const fs::path backup = backup_path(path);
  if (!file_exists(backup)) return fail("没有可恢复的备份");
  const std::string bytes = VARO_TRY(read_limited(backup, "备份"));
  // The parse is only a check and its tree is dropped; the raw backup bytes are what gets written,
  // so their formatting and order survive.
  if (auto tree = videoconfig::parse_vdf(bytes); !tree)
    return fail(fmt::format("备份内容损坏，已中止恢复：{}", tree.error()));
  // A missing videoconfig.txt does not stop a restore; there is just no flag to clear.
  if (file_exists(path)) VARO_TRY(profile_cfg::clear_readonly(path));
  // Through the writer rather than a copy in place: a crash halfway leaves the old file, not half
  // of the backup.
  if (auto w = atomic_file::write_file_atomic(path, bytes); !w) return fail(fmt::format("恢复失败：{}", w.error()));
  return json("已从备份恢复");
}

json videoconfig_status() {
  auto path = videoconfig_path();
  json out;
  // An unresolved path is reported as exists false with an empty path, not as an error. The short
  // circuit keeps *path from being read in that case.
  out["exists"] = path && file_exists(*path);
  out["path"] = path ? text::lossy_utf8(path->string()) : std::string();
  out["readonly"] = path && file_exists(*path) && profile_cfg::is_readonly(*path);
  return out;
}

}  // namespace varo::gamecfg
