/*
 * Turns presses of one key combination into save commands for the running replay session. The
 * starter parses the combination and spawns a listener thread, which registers it and answers
 * once; only after a success is a pump thread started, which sends one command for each press it
 * receives. Both threads are detached, so they end through shared state: a stop flag with a waker
 * for the listener, the closing of the press channel for the pump.
 */
#include "replay/save_hotkey.hpp"

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"
#include "platform/hotkey_text.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;
namespace hk = platform::hotkey;

namespace {
constexpr int kHotkeyId = 11;
}  // namespace

void hotkey_loop(HotkeyArgs args) {
  auto listener = hk::Listener::open(args.wake);
  std::uint32_t code = listener ? (*listener)->register_hotkey(kHotkeyId, args.combo) : hk::kErrorNoDisplay;
  if (code != 0) {
    args.result.send(code == hk::kErrorNoKey ? std::string("热键注册失败（当前键盘布局没有这个键，请换一个组合键）")
                     : code == hk::kErrorNoDisplay
                         ? std::string("热键注册失败（没有可用的图形桌面）")
                         : fmt::format("热键注册失败（可能被其他软件占用，错误码 {}）", code));
    return;
  }
  args.result.send(std::nullopt);
  args.result.reset();
  while (!args.stop->load()) {
    const auto m = (*listener)->next();
    if (m.kind == hk::Listener::Message::Kind::Closed) break;
    // Other messages go back to the loop condition, where a stop flag set before a wake-up is
    // seen.
    if (m.kind != hk::Listener::Message::Kind::Hotkey) continue;
    if (app_exiting()) break;
    args.presses.send(std::monostate{});
  }
  (*listener)->unregister(kHotkeyId);
}

void hotkey_pump(async::Receiver<std::monostate> presses, async::Sender<ReplayCommand> commands) {
  for (;;) {
    auto press = presses.wait_for(std::chrono::hours(24));
    // An empty result is either a day without a press or a closed channel; only the latter ends
    // the pump.
    if (!press) {
      if (presses.senders_gone()) return;
      continue;
    }
    if (app_exiting()) return;
    ignore_failure(commands.send(ReplayCommand::save()), "replay",
                   "the session has ended; a press without one saves nothing");
  }
}

SaveHotkey start_save_hotkey(SessionInputs& in) {
  std::optional<std::string> reason;
  SaveHotkey held;
  const auto combo = hotkey::parse(in.settings.hotkeySave);
  if (!combo) {
    reason = fmt::format("热键「{}」无法解析（需修饰键+字母/数字/F1-F24）", in.settings.hotkeySave);
  } else if (auto waker = hk::Waker::create(); !waker) {
    reason = fmt::format("启动热键线程失败：{}", waker.error());
  } else {
    auto [res_tx, res_rx] = async::make_channel<HotkeyResult>();
    auto [press_tx, press_rx] = async::make_channel<std::monostate>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto args = std::make_shared<HotkeyArgs>(
        HotkeyArgs{res_tx, press_tx, *waker, stop, {combo->modifiers, combo->virtual_key}});
    res_tx.reset();
    press_tx.reset();
    auto t = threads::spawn("varo-replay-hotkey", [args] { hotkey_loop(std::move(*args)); });
    args.reset();
    if (!t) {
      reason = "启动热键线程失败：系统拒绝创建线程";
    } else {
      t->detach();
      auto result = res_rx.wait_for(5s);
      // The result has two layers: no outer value means no answer came, an outer value holding
      // text is a failed registration, and an outer value holding nothing is success.
      if (!result) {
        reason = "热键注册超时";
      } else if (*result) {
        reason = **result;
      } else {
        in.shared->set_hotkey(in.settings.hotkeySave, true);
        // Filled in on success only; after a failure the flag stays null and end() does nothing.
        held.stop = stop;
        held.wake = *waker;
        auto pump_rx = std::make_shared<async::Receiver<std::monostate>>(std::move(press_rx));
        if (auto p = threads::spawn("varo-replay-hotkey-pump",
                                    [pump_rx, tx = in.pump_sender] { hotkey_pump(std::move(*pump_rx), tx); }))
          p->detach();
      }
      if (reason) {
        // The thread ends by itself after a failed registration; a late success is stopped here.
        stop->store(true);
        (*waker)->wake();
      }
    }
  }
  // Drops the session's own sender on every path, after a started pump took its copy. While it
  // lived, serve_command could not see that all senders had gone.
  in.pump_sender.reset();
  if (reason) {
    in.shared->set_hotkey(in.settings.hotkeySave, false);
    in.shared->set_error(fmt::format("{}（可在界面点「保存回放」代替）", *reason));
    log("warn", fmt::format("回放热键注册失败：{}", *reason));
  }
  return held;
}

}  // namespace varo::replay::session
