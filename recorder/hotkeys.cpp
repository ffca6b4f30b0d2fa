#include "recorder/hotkeys.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"

namespace varo::recorder {

namespace {
namespace hk = platform::hotkey;
void log(std::string_view level, const std::string& text) { applog::log(level, "recorder", text); }
std::atomic<std::int64_t> g_wait_ns{2'000'000'000};
constexpr int kStopId = 1, kPauseId = 2;
}  // namespace

void HotkeyHandle::stop() const {
  stop_->store(true);
  wake_->wake();
}

void hotkey_loop(HotkeyThreadArgs args) {
  HotkeyRegistration reg;
  auto listener = hk::Listener::open(args.wake);
  if (!listener) {
    log("warn", fmt::format("热键线程无法连接显示服务器：{}", listener.error()));
    reg = {1, hk::kErrorNoDisplay, 1, hk::kErrorNoDisplay};
  } else {
    if (auto e = (*listener)->register_hotkey(kStopId, args.stop_hotkey); e != 0)
      reg.stop_failed = 1, reg.stop_error = e;
    if (auto e = (*listener)->register_hotkey(kPauseId, args.pause_hotkey); e != 0)
      reg.pause_failed = 1, reg.pause_error = e;
  }
  if (reg.stop_failed) log("warn", fmt::format("停止热键注册失败（可能被其他软件占用，err={}）", reg.stop_error));
  if (reg.pause_failed) log("warn", fmt::format("暂停热键注册失败（可能被其他软件占用，err={}）", reg.pause_error));
  args.results.send(reg);
  args.results.reset();
  if (!listener) return;
  while (!args.stop->load()) {
    const auto m = (*listener)->next();
    if (m.kind == hk::Listener::Message::Kind::Closed) break;
    if (m.kind == hk::Listener::Message::Kind::Wake) continue;
    if (app_exiting()) break;
    if (m.id == kStopId) args.presses.send(false);
    if (m.id == kPauseId) args.presses.send(true);
  }
  (*listener)->unregister(kStopId);
  (*listener)->unregister(kPauseId);
}

HotkeySetup setup_hotkeys(const SessionSettings& settings, const HotkeyParser& parse, RecorderShared& shared) {
  HotkeySetup out;
  std::optional<std::string> problem;
  std::optional<hk::Combo> stop_key, pause_key;
  if (parse) stop_key = parse(settings.hotkey_stop);
  if (!stop_key) {
    problem = fmt::format("停止热键「{}」无法解析（需修饰键+字母/数字/F1-F24）", settings.hotkey_stop);
  } else {
    pause_key = parse(settings.hotkey_pause);
    if (!pause_key) problem = fmt::format("暂停热键「{}」无法解析（需修饰键+字母/数字/F1-F24）", settings.hotkey_pause);
  }
  async::Receiver<HotkeyRegistration> results;
  if (!problem) {
    auto waker = hk::Waker::create();
    if (!waker) {
      problem = fmt::format("启动热键线程失败：{}", waker.error());
    } else {
      auto [res_tx, res_rx] = async::make_channel<HotkeyRegistration>();
      auto [press_tx, press_rx] = async::make_channel<bool>();
      auto stop = std::make_shared<std::atomic<bool>>(false);
      HotkeyThreadArgs args{res_tx, press_tx, *waker, stop, *stop_key, *pause_key};
      res_tx.reset();
      press_tx.reset();
      auto t = threads::spawn("varo-rec-hotkey", [args = std::move(args)]() mutable { hotkey_loop(std::move(args)); });
      if (!t) {
        problem = "启动热键线程失败：系统拒绝创建线程";
      } else {
        t->detach();
        out.handle.emplace(*waker, stop);
        out.presses = std::move(press_rx);
        results = std::move(res_rx);
      }
    }
  }
  if (problem) {
    log("warn", fmt::format("热键启动失败（仍可用界面控制）：{}", *problem));
    session::set_hotkey_warning(shared, fmt::format("全局热键不可用（{}）——录制期间请用界面上的停止按钮", *problem));
    return out;
  }
  auto reg = results.wait_for(std::chrono::nanoseconds(g_wait_ns.load()));
  if (!reg) {
    log("warn", "热键线程 2 秒未回传注册结果，按「未确认」处理并提示用户");
    reg = HotkeyRegistration{1, 0, 1, 0};
  }
  if (!reg->stop_failed && !reg->pause_failed) {
    session::set_hotkey_warning(shared, std::nullopt);
    return out;
  }
  std::string list;
  if (reg->stop_failed) list = fmt::format("停止热键「{}」", settings.hotkey_stop);
  if (reg->pause_failed) list += (list.empty() ? "" : "、") + fmt::format("暂停热键「{}」", settings.hotkey_pause);
  auto w = fmt::format(
      "{}未生效（可能被其他软件占用，常见是输入法或游戏加速器）——录制期间请用界面上的停止按钮，或换一个组合键后重新开始录制",
      list);
  log("warn", fmt::format("热键未生效（仍可用界面控制）：{}", w));
  session::set_hotkey_warning(shared, std::move(w));
  return out;
}

#ifdef VARO_TEST_BUILD
void hotkey_testing::set_registration_wait(std::chrono::nanoseconds limit) { g_wait_ns.store(limit.count()); }
#endif

}  // namespace varo::recorder
