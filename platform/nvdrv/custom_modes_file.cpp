#include "platform/nvdrv/custom_modes_file.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"

namespace varo::platform::nvdrv {

const state_file::Kind kCustomModesFile{"custom-modes.json",
                                        "自定义分辨率文件",
                                        "nv_custom_res",
                                        jsonutil::kMaxStateFileBytes,
                                        state_file::Aside::Suffix,
                                        "custom-modes.json 无法读取（{0}），已移至 {1}；未恢复其中的自定义分辨率",
                                        "custom-modes.json 无法读取（{0}），也无法移开：{1}"};

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxModes = 256;

Result<std::uint64_t> field(const ojson& o, const char* key, std::uint64_t max) {
  auto it = o.find(key);
  if (it == o.end()) return fail(fmt::format("缺少字段 {}", key));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) return fail(fmt::format("字段 {} 无效", key));
  return it->get<std::uint64_t>();
}

Result<bool> flag(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return fail(fmt::format("字段 {} 无效", key));
  return it->get<bool>();
}

Result<std::string> text_field(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return fail(fmt::format("字段 {} 无效", key));
  std::string s = it->get<std::string>();
  if (s.empty() || s.size() > 255) return fail(fmt::format("字段 {} 无效", key));
  return s;
}

}  // namespace

Result<std::vector<SavedMode>> parse_custom_modes(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const ojson& root = doc.value;
  if (!root.is_object()) return fail("不是对象");
  if (VARO_TRY(field(root, "version", 1)) != 1) return fail("版本不受支持");
  auto it = root.find("modes");
  if (it == root.end() || !it->is_array()) return fail("缺少 modes");
  if (it->size() > kMaxModes) return fail("模式过多");
  std::vector<SavedMode> out;
  for (const auto& m : *it) {
    if (!m.is_object()) return fail("模式不是对象");
    SavedMode s;
    s.output = VARO_TRY(text_field(m, "output"));
    s.name = VARO_TRY(text_field(m, "name"));
    s.refresh = static_cast<std::uint32_t>(VARO_TRY(field(m, "refresh", 1000)));
    auto& t = s.timing;
    t.width = static_cast<std::uint32_t>(VARO_TRY(field(m, "width", 0xFFFF)));
    t.height = static_cast<std::uint32_t>(VARO_TRY(field(m, "height", 0xFFFF)));
    t.hsync_start = static_cast<std::uint32_t>(VARO_TRY(field(m, "hsync_start", 0xFFFF)));
    t.hsync_end = static_cast<std::uint32_t>(VARO_TRY(field(m, "hsync_end", 0xFFFF)));
    t.htotal = static_cast<std::uint32_t>(VARO_TRY(field(m, "htotal", 0xFFFF)));
    t.vsync_start = static_cast<std::uint32_t>(VARO_TRY(field(m, "vsync_start", 0xFFFF)));
    t.vsync_end = static_cast<std::uint32_t>(VARO_TRY(field(m, "vsync_end", 0xFFFF)));
    t.vtotal = static_cast<std::uint32_t>(VARO_TRY(field(m, "vtotal", 0xFFFF)));
    t.dot_clock_hz = VARO_TRY(field(m, "dot_clock", 0xFFFFFFFFull));
    t.hsync_positive = VARO_TRY(flag(m, "hsync_positive"));
    t.vsync_positive = VARO_TRY(flag(m, "vsync_positive"));
    // A timing whose parts do not nest is no mode a server could show.
    if (t.width == 0 || t.height == 0 || t.dot_clock_hz == 0 ||
        !(t.width <= t.hsync_start && t.hsync_start <= t.hsync_end && t.hsync_end <= t.htotal) ||
        !(t.height <= t.vsync_start && t.vsync_start <= t.vsync_end && t.vsync_end <= t.vtotal))
      return fail("时序无效");
    out.push_back(std::move(s));
  }
  return out;
}

std::string render_custom_modes(const std::vector<SavedMode>& modes) {
  ojson root = ojson::object();
  root["version"] = 1;
  ojson list = ojson::array();
  for (const auto& s : modes) {
    ojson m = ojson::object();
    m["output"] = s.output;
    m["name"] = s.name;
    m["width"] = s.timing.width;
    m["height"] = s.timing.height;
    m["refresh"] = s.refresh;
    m["dot_clock"] = s.timing.dot_clock_hz;
    m["hsync_start"] = s.timing.hsync_start;
    m["hsync_end"] = s.timing.hsync_end;
    m["htotal"] = s.timing.htotal;
    m["vsync_start"] = s.timing.vsync_start;
    m["vsync_end"] = s.timing.vsync_end;
    m["vtotal"] = s.timing.vtotal;
    m["hsync_positive"] = s.timing.hsync_positive;
    m["vsync_positive"] = s.timing.vsync_positive;
    list.push_back(std::move(m));
  }
  root["modes"] = std::move(list);
  return root.dump(2);
}

std::filesystem::path custom_modes_path() {
  auto dir = paths::app_local_dir();
  return dir ? *dir / "custom-modes.json" : std::filesystem::path();
}

Result<std::vector<SavedMode>> load_custom_modes(const std::filesystem::path& file) {
  // What the reader refuses or what does not parse is set aside and said in the log there, and
  // the next save writes a new file: only a thing that could not be moved stays a failure.
  auto read = state_file::read(kCustomModesFile, file);
  if (read.outcome == state_file::Read::Outcome::Refused) return fail("读取 custom-modes.json 失败：" + read.why);
  if (!read.has_text()) return std::vector<SavedMode>{};
  auto parsed = parse_custom_modes(read.text);
  if (!parsed) {
    const bool moved =
        state_file::set_aside(kCustomModesFile, file, "内容不是有效的自定义分辨率记录", parsed.error()).has_value();
    if (!moved) return fail("读取 custom-modes.json 失败：内容不是有效的自定义分辨率记录");
    return std::vector<SavedMode>{};
  }
  return parsed;
}

Status save_custom_modes(const std::filesystem::path& file, const std::vector<SavedMode>& modes) {
  if (file.empty()) return fail("无法定位应用数据目录：未设置 LOCALAPPDATA 或 XDG 数据目录");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return atomic_file::write_file_atomic(file, render_custom_modes(modes));
}

}  // namespace varo::platform::nvdrv
