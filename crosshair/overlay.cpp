#include "crosshair/overlay.hpp"

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/shutdown.hpp"
#include "core/text.hpp"
#include "platform/shell.hpp"

namespace varo::crosshair {

namespace {

void log(std::string_view level, const std::string& message) { applog::log(level, "crosshair", message); }

std::optional<std::string> copy_of(const Guarded<std::optional<std::string>>& field) {
  return field.get().value_or(std::nullopt);
}

std::string lower_folded(const std::string& exe) { return fold_game_name(text::ascii_lower(exe)); }

}  // namespace

std::shared_ptr<CrosshairState> crosshair_state(commands::AppHandle& app) {
  return app.states().get<CrosshairState>(kStateType);
}

// ---- the window -------------------------------------------------------------------------------

Status ensure_overlay(commands::AppHandle& app) {
  log("info", "ensure_overlay：进入");
  auto state = crosshair_state(app);
  shell::Shell* sh = app.shell();
  if (!state) return fail("准星状态尚未就绪");
  if (sh && sh->has_window(kOverlayLabel)) {
    ignore_failure(sh->set_always_on_top(kOverlayLabel, true), "crosshair",
                   "the overlay shows all the same, perhaps behind the game");
    ignore_failure(sh->set_cursor_passthrough(kOverlayLabel, true), "crosshair",
                   "checked again each time the overlay shows");
    ensure_click_through(app, "ensure-existing");
    return {};
  }
  if (!state->desktop) return fail("枚举显示器失败：无法连接显示服务器");
  auto monitor = state->desktop->primary_monitor();
  if (!monitor) return fail(fmt::format("枚举显示器失败：{}", monitor.error()));
  if (!*monitor) return fail("未找到主显示器");
  if (!sh) return fail("创建准星窗口失败：没有窗口系统");
  const DesktopMonitor& m = **monitor;

  shell::WindowSpec spec;
  spec.label = kOverlayLabel;
  spec.url = std::string(shell::kAppOrigin) + "/overlay.html";
  spec.title = kOverlayTitle;
  spec.width = m.width;
  spec.height = m.height;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.resizable = false;
  spec.closable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.skip_pager = true;
  spec.focused = false;
  spec.accept_focus = false;
  shell::bypass_loopback_proxy(spec);
  // Cleared before the page exists: a page that reports ready while the window is still being set
  // up must not have its report wiped afterwards (the crosshair would then never show).
  state->overlay_ready = false;
  if (auto created = sh->create_window(spec); !created)
    return fail(fmt::format("创建准星窗口失败：{}", created.error()));
  ignore_failure(sh->set_position(kOverlayLabel, m.x, m.y), "crosshair",
                 "the overlay keeps the shell's place until the next change of the screen");
  ignore_failure(sh->set_inner_size(kOverlayLabel, shell::Size{m.width, m.height}), "crosshair",
                 "the overlay keeps the shell's size until the next change of the screen");
  ignore_failure(sh->set_cursor_passthrough(kOverlayLabel, true), "crosshair",
                 "checked again each time the overlay shows");
  ensure_click_through(app, "create");
  log("info", "ensure_overlay：窗口已创建");
  static std::atomic<bool> told{false};
  if (!state->desktop->composited() && !told.exchange(true))
    log("info", "未检测到合成管理器：准星窗口按页面已绘制的像素裁剪外形，半透明像素显示为不透明");
  return {};
}

void remove_overlay(commands::AppHandle& app) {
  log("info", "remove_overlay：进入");
  if (shell::Shell* sh = app.shell(); sh && sh->has_window(kOverlayLabel))
    ignore_failure(sh->destroy_window(kOverlayLabel), "crosshair",
                   "closing is idempotent: a window that is gone is closed");
  if (auto state = crosshair_state(app)) state->overlay_ready = false;
}

void ensure_click_through(commands::AppHandle& app, std::string_view tag) {
  auto state = crosshair_state(app);
  shell::Shell* sh = app.shell();
  if (!state || !state->desktop || !sh) return;
  Desktop& desktop = *state->desktop;
  std::uint32_t window = 0;
  if (auto handle = sh->native_handle(kOverlayLabel)) {
    window = static_cast<std::uint32_t>(*handle);
  } else {
    const auto found = desktop.windows_titled(kOverlayTitle);
    if (found.empty()) {
      log("warn", fmt::format("穿透样式校验（{}）：hwnd() 失败（{}）且 FindWindow 未命中，跳过", tag, handle.error()));
      return;
    }
    log("info", fmt::format("穿透样式校验（{}）：hwnd() 失败（{}），已回退 FindWindow 命中", tag, handle.error()));
    window = found.front();
  }
  const auto old_style = desktop.overlay_style(window);
  if (!old_style) return;
  const std::uint32_t wanted = *old_style | kStyleLayered | kStyleTransparent;
  if (wanted == *old_style) return;
  ignore_failure(desktop.add_overlay_style(window, wanted), "crosshair", "checked again each time the overlay shows");
  log("info", fmt::format("补写点击穿透样式（{}）：0x{:X} → 0x{:X}", tag, *old_style, wanted));
  // The see-through part of the style on a window without an ARGB visual is its shape cut to the
  // painted pixels: once the page draws, it is cut anew.
  if (!(*old_style & kStyleLayered) && state->overlay_ready) reshape_overlay(app);
}

void sync_overlay_visibility(commands::AppHandle& app, CrosshairState& state, const CrosshairConfig& config,
                             const std::optional<std::string>& exe) {
  const bool want = config.shows_for(exe);
  shell::Shell* sh = app.shell();
  if (!sh || !sh->has_window(kOverlayLabel)) return;
  const auto visible = sh->is_visible(kOverlayLabel);
  const bool hidden = !visible || !*visible;
  if (want && !state.overlay_ready) return;
  if (want && hidden) {
    ignore_failure(sh->show(kOverlayLabel), "crosshair", "the next change of the foreground tries again");
    ignore_failure(sh->set_always_on_top(kOverlayLabel, true), "crosshair",
                   "the overlay shows all the same, perhaps behind the game");
    ignore_failure(sh->set_cursor_passthrough(kOverlayLabel, true), "crosshair",
                   "checked again each time the overlay shows");
    ensure_click_through(app, "show-ingame");
  } else if (!want && !hidden) {
    ignore_failure(sh->hide(kOverlayLabel), "crosshair", "the next change of the foreground tries again");
  }
}

CrosshairConfig overlay_config(CrosshairState& state, const CrosshairConfig& config) {
  CrosshairConfig out = config.clone();
  const auto exe = copy_of(state.foreground_exe);
  const auto resolution = copy_of(state.resolution);
  if (!exe) return out;
  auto it = out.perGame.find(lower_folded(*exe));
  if (it == out.perGame.end()) return out;
  const PerGameEntry entry = it->second;
  if (resolution && !entry.savedAtResolution.empty() && !text::iequals_ascii(*resolution, entry.savedAtResolution))
    return out;
  for (const auto& p : out.presets)
    if (p.id == entry.presetId) {
      out.activePresetId = entry.presetId;
      break;
    }
  out.offsetX = entry.offsetX;
  out.offsetY = entry.offsetY;
  return out;
}

Status emit_config(commands::AppHandle&, std::string_view label, const CrosshairConfig& config) {
  try {
    events::emit_to(label, "crosshair-config", to_json(config));
  } catch (const std::exception& e) {
    return fail(text::with_detail("发送准星配置失败", e.what()));
  }
  return {};
}

void reshape_overlay(commands::AppHandle& app) {
  if (shell::Shell* sh = app.shell(); sh && sh->has_window(kOverlayLabel))
    ignore_failure(sh->shape_to_painted(kOverlayLabel), "crosshair",
                   "an unshaped overlay still draws; the next change shapes it again");
}

void broadcast_config(commands::AppHandle& app, CrosshairState& state, const CrosshairConfig& config) {
  ignore_failure(emit_config(app, kOverlayLabel, overlay_config(state, config)), "crosshair",
                 "the overlay reads the whole setting again at its next change");
  ignore_failure(emit_config(app, "main", config), "crosshair",
                 "the page reads the whole setting again when it next asks");
  reshape_overlay(app);
}

// ---- held-back saves --------------------------------------------------------------------------

std::optional<std::string> saves_held(CrosshairState& state) {
  auto held = state.held.get().value_or(std::nullopt);
  if (!held) return std::nullopt;
  struct stat st {};
  const bool same = ::stat(held->path.c_str(), &st) == 0 && st.st_dev == held->dev && st.st_ino == held->ino;
  if (same) return held->text;
  ignore_failure(state.held.set(std::nullopt), "crosshair", "a poisoned hold is read again from its file next time");
  log("info", fmt::format("无法保留的原配置文件已不在 {}，恢复写盘", held->path.string()));
  return std::nullopt;
}

Status persist_checked(CrosshairState& state, const CrosshairConfig& config) {
  if (auto text = saves_held(state)) return fail(*text);
  return persist_config(config);
}

// ---- applying a configuration -----------------------------------------------------------------

Result<CrosshairConfig> apply_config(commands::AppHandle& app, CrosshairState& state, CrosshairConfig next) {
  if (app_exiting()) return fail("正在退出，本次修改未保存");
  log("info", fmt::format("apply_config：收到 enabled={} preset={}", next.enabled, next.activePresetId));
  // One commit at a time: two overlapping ones could otherwise leave crosshair.json holding one
  // configuration and `config` the other.
  std::lock_guard commit(state.commit);
  next.normalize();
  if (next.overlay_wanted()) {
    VARO_TRY(ensure_overlay(app));
  } else {
    remove_overlay(app);
  }
  VARO_TRY(persist_checked(state, next));
  log("info", fmt::format("apply_config：已写盘 enabled={}", next.enabled));
  sync_overlay_visibility(app, state, next, copy_of(state.foreground_exe));
  if (state.hotkeys) refresh_hotkeys(*state.hotkeys, next);
  broadcast_config(app, state, next);
  ignore_failure(state.config.set(next.clone()), "crosshair",
                 "the setting is on disk already; a poisoned copy is read from there at the next start");
  return next;
}

}  // namespace varo::crosshair
