#include "app/watchdog_switch.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"

namespace varo::watchdog {

const state_file::Kind kStateFile{"watchdog-state.json", "心跳监测开关文件", "watchdog", 64u << 10};
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kFile = "watchdog-state.json";

// Strict reader: one object (or a one-element array holding the boolean), whitespace around it,
// nothing after; "enabled" given twice is an error. Any error reads as on.
struct Reader : json::json_sax_t {
  int depth = 0;
  bool top_is_array = false;
  bool expect_enabled_value = false;
  bool seen_enabled = false;
  bool duplicate = false;
  std::optional<bool> enabled;
  std::size_t array_elements = 0;
  bool bad = false;

  bool value_at_top_array() {
    if (depth == 1 && top_is_array) ++array_elements;
    return true;
  }
  bool take_scalar(std::optional<bool> b) {
    if (depth == 1 && top_is_array) {
      ++array_elements;
      if (b) enabled = *b;
      else bad = true;
      return true;
    }
    if (depth == 1 && expect_enabled_value) {
      expect_enabled_value = false;
      if (b) enabled = *b;
      else bad = true;
    }
    return true;
  }
  bool null() override { return take_scalar(std::nullopt); }
  bool boolean(bool v) override { return take_scalar(v); }
  bool number_integer(number_integer_t) override { return take_scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return take_scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return take_scalar(std::nullopt); }
  bool string(string_t&) override { return take_scalar(std::nullopt); }
  bool binary(binary_t&) override { return take_scalar(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth == 1) take_scalar(std::nullopt);
    if (depth == 0) top_is_array = false;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1 && !top_is_array) {
      if (k == "enabled") {
        if (seen_enabled) duplicate = true;
        seen_enabled = true;
        expect_enabled_value = true;
      } else {
        expect_enabled_value = false;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1) take_scalar(std::nullopt);
    if (depth == 0) top_is_array = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    bad = true;
    return false;
  }
};

}  // namespace

std::optional<bool> read_enabled(std::string_view text) {
  // A byte-order mark or any other stray byte makes the document invalid.
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Reader r;
  bool ok = json::sax_parse(text.begin(), text.end(), &r, json::input_format_t::json, true);
  if (!ok || r.bad || r.duplicate) return std::nullopt;
  if (r.top_is_array && r.array_elements != 1) return std::nullopt;
  return r.enabled.value_or(true);
}

bool parse_enabled(std::string_view text) { return read_enabled(text).value_or(true); }

bool state() {
  auto dir = paths::app_local_dir();
  if (!dir) return true;
  const fs::path file = *dir / kFile;
  // What is no regular file is set aside by the reader, or no switch could ever be written again;
  // a damaged text is set aside too, with a line, and reads as on until the next switch.
  const auto read = state_file::read(kStateFile, file);
  if (!read.has_text()) return true;
  if (auto enabled = read_enabled(read.text)) return *enabled;
  ignore_failure(state_file::set_aside(kStateFile, file, read.text.empty() ? "文件为空" : "内容不是心跳监测开关"),
                 "watchdog", "the switch reads as on either way; set_aside logged where it went or why it stayed");
  return true;
}

Status set_enabled(bool enabled) {
  auto stored = [&]() -> Status {
    const auto dir = paths::app_local_dir();
    if (!dir) return fail("找不到本机的应用数据目录");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    return atomic_file::write_file_atomic(*dir / kFile, enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  }();
  if (!stored) {
    // The switch stays as it was: saying it changed would leave the user believing the opposite
    // of what the watchdog does.
    const std::string line =
        fmt::format("心跳监测开关未能保存，仍按原设置{}：{}", state() ? "开启" : "关闭", stored.error());
    applog::log("warn", "watchdog", line);
    return fail(line);
  }
  applog::log("info", "watchdog", enabled ? "心跳监测已开启（常规 5 分钟/越阈 60 秒密集）" : "心跳监测已关闭");
  return {};
}

json state_json(bool enabled) { return json{{"enabled", enabled}}; }

}  // namespace varo::watchdog
