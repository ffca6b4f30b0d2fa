#include "share/session/public_link.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "share/link/tunnel_install.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";
using namespace std::chrono_literals;

// Stops a tunnel on a blocking worker (up to about 3 s) and waits for it.
runtime::Task<void> stop_tunnel(std::optional<tunnel::QuickTunnel> t) {
  if (!t) co_return;
  // A named local, not a temporary of the co_await expression: GCC 12 destroys those twice.
  auto stop = [held = std::make_shared<tunnel::QuickTunnel>(std::move(*t))] { tunnel::kill_tunnel_process(*held); };
  co_await runtime::blocking("隧道停止", std::move(stop));
}

bool ended(const PublicLinkTaskInputs& in, const std::atomic<bool>& aborted) {
  return in.stopped->load() || aborted.load();
}

}  // namespace

PublicLinkTaskInputs public_link_inputs(ShareSession& session, SessionTasks& tasks) {
  return {fmt::format("http://127.0.0.1:{}", session.port), session.loopback_error, session.public_link, session.tunnel,
          tasks.public_link_stopped};
}

void fail_public_link(Guarded<PublicLinkInfo>& info, const std::string& text) {
  VARO_LOG("error", kModule, "公网快速链接未能建立：{}", text);
  info.set(PublicLinkInfo{PublicLinkState::Failed, std::nullopt, text});
}

void spawn_public_link_task(SessionTasks& tasks, PublicLinkTaskInputs inputs) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto handle = async::TaskHandle::spawn(public_link_task(std::move(inputs), aborted));
  if (tasks.public_link_abort) tasks.public_link_abort->store(true);
  tasks.public_link_task.cancel();
  tasks.public_link_task = std::move(handle);
  tasks.public_link_abort = std::move(aborted);
}

runtime::Task<void> public_link_task(PublicLinkTaskInputs in, std::shared_ptr<std::atomic<bool>> aborted) {
  // A stopped session starts nothing.
  if (in.stopped->load()) co_return;
  // A restart takes the old address down before a new one exists.
  auto previous = in.tunnel->with([](std::optional<tunnel::QuickTunnel>& t) { return std::exchange(t, std::nullopt); });
  if (previous && *previous) co_await stop_tunnel(std::move(*previous));
  if (ended(in, *aborted)) co_return;
  // Without the loopback listener the tunnel would have nothing to forward to.
  if (in.failure) {
    fail_public_link(*in.info, *in.failure);
    co_return;
  }
  // The program, found and checked, or downloaded.
  tunnel::Progress no_progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto program = co_await tunnel::download_tunnel_exe("auto", no_progress);
  if (ended(in, *aborted)) co_return;
  if (!program) {
    fail_public_link(*in.info, program.error());
    co_return;
  }
  // The tunnel, with its own retries.
  auto start = [path = *program, origin = in.origin] { return tunnel::start_with_retries(path, origin); };
  auto started = co_await runtime::blocking("隧道", std::move(start));
  if (!started) {
    if (!ended(in, *aborted)) fail_public_link(*in.info, fmt::format("隧道任务异常：{}", started.error()));
    co_return;
  }
  if (!*started) {
    if (!ended(in, *aborted)) fail_public_link(*in.info, started->error());
    co_return;
  }
  std::optional<tunnel::QuickTunnel> fresh(std::move(**started));
  // The session was stopped (or a newer task took over) while the tunnel came up.
  if (in.stopped->load()) {
    VARO_LOG("info", kModule, "[share] 公网链接在停止后才就绪，已直接收掉（不写入会话）");
    co_await stop_tunnel(std::move(fresh));
    co_return;
  }
  if (aborted->load()) {
    co_await stop_tunnel(std::move(fresh));
    co_return;
  }
  // The children registry has known the process since it started.
  // The address itself never reaches the log.
  VARO_LOG("info", kModule, "[share] 公网快速链接就绪：{}（Cloudflare 侧地址生效约需 1 分钟）", "[隧道地址已脱敏]");
  const std::string address = fresh->public_address;
  // Into the slot; an occupant goes first.
  std::optional<tunnel::QuickTunnel> occupant;
  bool stored =
      in.tunnel->with([&](std::optional<tunnel::QuickTunnel>& t) { occupant = std::exchange(t, std::move(fresh)); });
  if (occupant) co_await stop_tunnel(std::move(occupant));
  in.info->set(PublicLinkInfo{PublicLinkState::Ready, address, std::nullopt});
  // A slot that could not take it: the tunnel is not left running unowned.
  if (!stored) co_await stop_tunnel(std::move(fresh));
}

std::optional<tunnel::QuickTunnel> park_tunnel_on_stop(ShareSession& session) {
  if (!session.tunnel) return std::nullopt;
  auto taken =
      session.tunnel->with([](std::optional<tunnel::QuickTunnel>& t) { return std::exchange(t, std::nullopt); });
  if (!taken) {
    VARO_LOG("info", kModule, "[share] 停止时会话隧道槽位不可用（锁失败）");
    return std::nullopt;
  }
  if (!*taken) {
    VARO_LOG("info", kModule, "[share] 停止时会话隧道槽位为空（本会话没有可用隧道，无可驻留）");
    return std::nullopt;
  }
  return std::move(*taken);
}

void stop_session_tunnel(ShareSession& session) {
  if (!session.tunnel) return;
  auto taken =
      session.tunnel->with([](std::optional<tunnel::QuickTunnel>& t) { return std::exchange(t, std::nullopt); });
  if (taken && *taken) tunnel::kill_tunnel_process(**taken);
}

}  // namespace varo::share

namespace varo::share::commands {

namespace {
constexpr const char* kCommandsModule = "varo_vodorez_lib::share::commands";

}  // namespace

std::optional<TakenTunnel> take_tunnel_for_start(bool public_link) {
  if (!public_link) return std::nullopt;
  auto parked = take_resident_tunnel();
  if (!parked) return std::nullopt;
  auto port = origin_port(parked->tunnel.origin);
  for (int i = 0; port && i < 15; ++i) {
    if (port_bindable(*port)) return parked;
    std::this_thread::sleep_for(100ms);
  }
  VARO_LOG("info", kCommandsModule, "[share] 驻留端口 {} 在 1.5 秒内未释放（旧监听仍占用），放弃复用并收掉驻留隧道",
           port.value_or(0));
  tunnel::kill_tunnel_process(parked->tunnel);
  return std::nullopt;
}

}  // namespace varo::share::commands
