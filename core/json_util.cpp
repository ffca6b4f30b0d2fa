#include "core/json_util.hpp"

#include <fmt/format.h>

#include "core/io.hpp"

namespace varo::jsonutil {
namespace fs = std::filesystem;

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

Result<std::string> read_text(const fs::path& file) {
  // Caches and content files: never waited on (a FIFO under the name), refused above the bound
  // instead of read whole. The program's own state files go through state_file::read instead.
  auto bytes = io::read_regular_file(file.c_str(), kMaxStateFileBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error().too_large) return fail(fmt::format("文件超过 {} MB：{}", kMaxStateFileBytes >> 20, file.string()));
  if (bytes.error().not_regular) return fail("不是普通文件：" + file.string());
  if (bytes.error().at_open) return fail("无法打开文件：" + file.string());
  return fail("读取文件失败：" + file.string());
}

ReadResult read_file(const fs::path& file, bool quarantine) {
  ReadResult r;
  std::error_code ec;
  if (!fs::exists(file, ec)) return r;
  auto text = io::read_regular_file(file.c_str(), kMaxStateFileBytes);
  if (!text) {
    const auto& e = text.error();
    if (e.too_large) {
      // Not a settings file at all: read whole it would cost seconds and gigabytes. It goes aside
      // like a damaged one.
      r.outcome = ReadOutcome::Corrupt;
      r.error = fmt::format("文件超过 {} MB：{}", kMaxStateFileBytes >> 20, file.string());
      if (quarantine) r.moved_to = atomic_file::quarantine_corrupt(file);
      return r;
    }
    r.outcome = ReadOutcome::Unreadable;
    // A folder opens but fails its read; a FIFO is refused unread instead of waited on.
    r.error = (e.at_open && !e.not_regular ? "无法打开文件：" : "读取文件失败：") + file.string();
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
