#include "recorder/workers.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/shutdown.hpp"
#include "media/encode/children.hpp"

namespace varo::recorder::session {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_limits_mu;
StopLimits g_limits;

void warn(const std::string& text) { applog::log("warn", "recorder", text); }
}  // namespace

StopLimits stop_limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

std::optional<WorkerHandle> spawn_worker(std::string name, std::function<void()> body) {
  auto state = std::make_shared<WorkerHandle::State>();
  auto t = threads::spawn(std::move(name), [state, body = std::move(body)] {
    const bool ok = fatal::run_guarded(body);
    if (!ok) state->panicked.store(true);
    state->finished.store(true);
  });
  if (!t) return std::nullopt;
  return WorkerHandle{std::move(*t), std::move(state)};
}

bool stop_writer(std::atomic<bool>& stop, async::Receiver<std::monostate>& done, std::uint32_t encoder_pid) {
  const StopLimits l = stop_limits();
  stop.store(true);
  if (done.wait_for(l.writer_first)) return false;
  warn("写线程 3 秒未退出（编码器可能停止消费 stdin），强制结束编码进程");
  if (encoder_pid != 0) media::encode::children::kill_process_tree(encoder_pid);
  if (!done.wait_for(l.writer_after_kill)) warn("写线程在强制结束后仍未归还句柄，继续按已落盘内容收尾");
  return true;
}

void join_with_deadline(const std::string& label, WorkerHandle handle, Clock::time_point deadline,
                        std::vector<std::string>& warnings) {
  while (!handle.finished()) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  if (handle.finished()) {
    handle.thread.join();
    if (handle.state->panicked.load()) {
      auto text = fmt::format("{}异常终止（线程 panic）", label);
      warn(text);
      warnings.push_back(std::move(text));
    }
    return;
  }
  auto text = fmt::format("{}在收尾期限内未退出，已停止等待；残留资源可能需要重启应用才能释放", label);
  warn(text);
  warnings.push_back(std::move(text));
  handle.thread.detach();
}

std::vector<std::string> join_workers(std::atomic<bool>& capture_stop, std::optional<WorkerHandle> capture,
                                      std::atomic<bool>& audio_stop, std::vector<WorkerHandle> feeders) {
  capture_stop.store(true);
  audio_stop.store(true);
  const auto deadline = Clock::now() + stop_limits().join;
  std::vector<std::string> warnings;
  if (capture) join_with_deadline("采集线程", std::move(*capture), deadline, warnings);
  int n = 0;
  for (auto& f : feeders) join_with_deadline(fmt::format("音频线程 {}", ++n), std::move(f), deadline, warnings);
  return warnings;
}

#ifdef VARO_TEST_BUILD
void testing::set_stop_limits(StopLimits limits) {
  std::lock_guard lk(g_limits_mu);
  g_limits = limits;
}
#endif

}  // namespace varo::recorder::session
