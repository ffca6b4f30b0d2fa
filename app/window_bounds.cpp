#include "app/window_bounds.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::app::window_bounds {

const state_file::Kind kStateFile{"window-bounds.json", "窗口大小文件", "window", 64u << 10};

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::atomic<std::uint64_t> LAST_MAIN_RESIZE_MS{0};

std::optional<fs::path> path() {
  auto dir = paths::app_local_dir();
  if (!dir) return std::nullopt;
  return *dir / "window-bounds.json";
}

bool in_range(std::uint32_t v) { return v >= kMin && v <= kMax; }

std::optional<WindowBounds> parse(std::string_view text) {
  int width_seen = 0, height_seen = 0;
  bool repeated = false;
  json doc;
  try {
    doc = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        if (k == "width" && ++width_seen > 1) repeated = true;
        if (k == "height" && ++height_seen > 1) repeated = true;
      }
      return true;
    });
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (repeated) return std::nullopt;
  auto as_u32 = [](const json& v) -> std::optional<std::uint32_t> {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  std::optional<std::uint32_t> w, h;
  if (doc.is_object()) {
    if (!doc.contains("width") || !doc.contains("height")) return std::nullopt;
    w = as_u32(doc["width"]);
    h = as_u32(doc["height"]);
  } else if (doc.is_array() && doc.size() == 2) {
    w = as_u32(doc[0]);
    h = as_u32(doc[1]);
  }
  if (!w || !h) return std::nullopt;
  return WindowBounds{*w, *h};
}

std::string to_json(const WindowBounds& b) { return fmt::format("{{\"width\":{},\"height\":{}}}", b.width, b.height); }

void save(commands::AppHandle& app) {
  auto* sh = app.shell();
  if (!sh || !sh->has_window("main")) return;
  if (auto m = sh->is_minimized("main"); m && *m) return;
  if (auto m = sh->is_maximized("main"); m && *m) return;
  auto size = sh->inner_size("main");
  if (!size) return;
  if (!in_range(size->width) || !in_range(size->height)) return;
  WindowBounds b{size->width, size->height};
  auto warn = [&](const std::string& err) {
    applog::log("warn", "window", fmt::format("窗口大小保存失败：{}（{}×{}）", err, b.width, b.height));
  };
  auto target = path();
  if (!target) return warn("找不到本地应用数据目录");
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return warn(text::error_code_text(ec));
  atomic_file::Options opts;
  opts.names = atomic_file::dotted_names();
  if (auto s = atomic_file::write_file_atomic(*target, to_json(b), opts); !s) warn(s.error());
}

namespace {
runtime::Task<void> save_after_resize(commands::AppHandle* app, std::uint64_t stamp) {
  co_await runtime::sleep_for(kDebounce);
  if (LAST_MAIN_RESIZE_MS.load() == stamp) save(*app);
}
}  // namespace

void on_main_resized(commands::AppHandle& app) {
  auto stamp = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  LAST_MAIN_RESIZE_MS.exchange(stamp);
  runtime::spawn(save_after_resize(&app, stamp));
}

std::optional<WindowBounds> load() {
  const auto p = path();
  if (!p) return std::nullopt;
  const auto file = state_file::read(kStateFile, *p);
  if (!file.has_text()) return std::nullopt;
  auto b = parse(file.text);
  if (!b)
    ignore_failure(state_file::set_aside(kStateFile, *p, "内容不是窗口大小"), "app",
                   "the set-aside says so in the log; the window opens at its default size either way");
  return b;
}

void restore(shell::Shell& sh, std::string_view label) {
  std::optional<WindowBounds> b = load();
  if (b && in_range(b->width) && in_range(b->height)) {
    if (auto mon = sh.current_monitor(label); mon && *mon) {
      b->width = std::min(b->width, (*mon)->work_area.width);
      b->height = std::min(b->height, (*mon)->work_area.height);
    }
    ignore_failure(sh.set_inner_size(label, {b->width, b->height}), "window",
                   "the window keeps its default size, which is usable");
    applog::log("info", "window", fmt::format("已恢复窗口大小 {}×{} 并居中显示", b->width, b->height));
  }
  ignore_failure(sh.center(label), "window", "an uncentred window is still usable");
}

}  // namespace varo::app::window_bounds
