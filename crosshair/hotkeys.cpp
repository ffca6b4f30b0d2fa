#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"
#include "crosshair/overlay.hpp"
#include "platform/hotkey_text.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace varo::crosshair {

namespace {
namespace hk = platform::hotkey;
void log(std::string_view level, const std::string& message) { applog::log(level, "crosshair", message); }
constexpr std::uint32_t kToggleId = 1, kCycleId = 2;
}  // namespace

void push_binding(std::vector<HotkeyBinding>& bindings, std::vector<std::string>& parse_errors, std::uint32_t id,
                  const std::string& text) {
  if (auto b = hotkey::parse(text)) {
    bindings.push_back(HotkeyBinding{text, id, b->modifiers, b->virtual_key});
  } else {
    parse_errors.push_back(fmt::format("{}（无法解析，仅支持修饰键+字母/数字/F1-F24）", text));
  }
}

void HotkeyControl::register_all(hk::Listener& listener) {
  listener.unregister(static_cast<int>(kToggleId));
  listener.unregister(static_cast<int>(kCycleId));
  const auto wanted = bindings.get().value_or(std::vector<HotkeyBinding>{});
  std::vector<std::string> refused, no_key;
  for (const auto& b : wanted) {
    const auto code = listener.register_hotkey(static_cast<int>(b.id), hk::Combo{b.modifiers, b.key});
    if (code == hk::kErrorNoKey) no_key.push_back(b.label);
    else if (code != 0) refused.push_back(b.label);
  }
  ignore_failure(failed.set(std::move(refused)), "crosshair", "a poisoned list only hides which keys were refused");
  ignore_failure(missing.set(std::move(no_key)), "crosshair", "a poisoned list only hides which keys were refused");
}

void refresh_hotkeys(HotkeyControl& control, const CrosshairConfig& config) {
  std::vector<HotkeyBinding> bindings;
  std::vector<std::string> errors;
  push_binding(bindings, errors, kToggleId, config.hotkeys.toggle);
  push_binding(bindings, errors, kCycleId, config.hotkeys.cyclePreset);
  ignore_failure(control.bindings.set(std::move(bindings)), "crosshair",
                 "a poisoned list keeps the keys registered before");
  ignore_failure(control.parse_errors.set(std::move(errors)), "crosshair",
                 "a poisoned list only hides which keys were refused");
  ignore_failure(control.requests.send(RegisterAgain{}), "crosshair",
                 "the hotkey thread has ended; the keys are gone with it");
  if (control.thread_id.load() != 0 && control.waker) control.waker->wake();
}

std::optional<std::string> hotkey_error(const CrosshairState& state) {
  if (!state.hotkeys) return std::string("热键线程未启动");
  const auto parse = state.hotkeys->parse_errors.get().value_or(std::vector<std::string>{});
  const auto refused = state.hotkeys->failed.get().value_or(std::vector<std::string>{});
  const auto missing = state.hotkeys->missing.get().value_or(std::vector<std::string>{});
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "、") + s;
    return out;
  };
  std::vector<std::string> parts;
  if (!parse.empty()) parts.push_back("无法解析：" + join(parse));
  if (!refused.empty()) parts.push_back("注册失败：" + join(refused) + "（可能被其它程序占用）");
  if (!missing.empty()) parts.push_back("注册失败：" + join(missing) + "（当前键盘布局没有这个键）");
  if (parts.empty()) return std::nullopt;
  std::string out = "热键";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "；" : "") + parts[i];
  return out;
}

std::string preset_after(const std::vector<CrosshairPreset>& presets, const std::string& id) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < presets.size(); ++k)
    if (presets[k].id == id) {
      i = k;
      break;
    }
  return presets[(i + 1) % presets.size()].id;
}

void on_hotkey(commands::AppHandle& app, std::uint32_t id) {
  auto state = crosshair_state(app);
  if (!state) return;
  auto copy = state->config.get();
  if (!copy) return;
  if (id == kToggleId) {
    copy->enabled = !copy->enabled;
    if (auto r = apply_config(app, *state, std::move(*copy)); !r)
      log("warn", fmt::format("热键切换失败：{}", r.error()));
    return;
  }
  if (id != kCycleId) return;
  auto exe = state->foreground_exe.get().value_or(std::nullopt);
  if (exe && *exe == kGameDx12Exe) exe = kGameExe;
  if (copy->presets.empty()) return;
  if (auto it = exe ? copy->perGame.find(*exe) : copy->perGame.end(); it != copy->perGame.end()) {
    const bool known = std::any_of(copy->presets.begin(), copy->presets.end(),
                                   [&](const CrosshairPreset& p) { return p.id == it->second.presetId; });
    const std::string current = known ? it->second.presetId : copy->activePresetId;
    it->second.presetId = preset_after(copy->presets, current);
  } else {
    copy->activePresetId = preset_after(copy->presets, copy->activePresetId);
  }
  if (auto r = apply_config(app, *state, std::move(*copy)); !r)
    log("warn", fmt::format("热键切换预设失败：{}", r.error()));
}

void hotkey_loop(commands::AppHandle& app, async::Receiver<RegisterAgain> requests,
                 std::shared_ptr<HotkeyControl> control, std::shared_ptr<hk::Listener> listener,
                 const threads::StopSignal& stop) {
  log("info", "热键线程：已启动");
  control->thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  control->register_all(*listener);
  while (true) {
    std::optional<RegisterAgain> pending;
    while (requests.try_recv(pending) == async::TryRecv::Value) {
      control->register_all(*listener);
      pending.reset();
    }
    const auto m = listener->next();
    if (m.kind == hk::Listener::Message::Kind::Closed || stop.stopped()) break;
    if (m.kind == hk::Listener::Message::Kind::Wake) continue;
    if (app_exiting()) break;
    // No failure of a press may end the thread: the hotkeys would be gone for the rest of the run.
    ignore_failure(fatal::run_guarded([&] { on_hotkey(app, static_cast<std::uint32_t>(m.id)); }), "crosshair",
                   "the guard has logged what failed; the thread waits for the next press");
  }
}

}  // namespace varo::crosshair
