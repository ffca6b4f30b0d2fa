// Audio runs of the capture helper, and following the system's default playback device.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/poison_lock.hpp"
#include "platform/audio_endpoint.hpp"

namespace varo::media::capture {

// Replaces the device under bound_mutex, the lock the watcher thread takes to compare ids. An
// empty value leaves the watcher with nothing to compare against, so it reports no switch until a
// device is bound again.
void set_bound_device(DefaultDeviceWatch& watch, std::optional<RenderEndpoint> device) {
  std::lock_guard lock(watch.bound_mutex);
  watch.bound = std::move(device);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::capture";

// Guards g_endpoint_query. The hook is called with this mutex held, so it must not call
// set_endpoint_query itself: the mutex is not recursive.
std::mutex g_hook_mutex;
std::function<Result<RenderEndpoint>()> g_endpoint_query;
// Atomic because a running watcher reads it at the start of each pass; a new period counts from
// the next sleep on.
std::atomic<long long> g_watch_period_ms{1000};

}  // namespace

// A window target with pid 42 and creation time 7 gives "--capture-audio window 42 7". The two
// numbers are passed for "display" as well, so the argument count stays the same.
std::vector<std::string> process_audio_args(const AudioTarget& target) {
  return {"--capture-audio", target.window ? "window" : "display", std::to_string(target.pid),
          std::to_string(target.creation_time)};
}

std::vector<std::string> microphone_args(const std::optional<std::string>& device_id) {
  std::vector<std::string> args{"--capture-microphone"};
  if (device_id) {
    auto id = text::trim_unicode(*device_id);
    // An id of nothing but white space counts as no choice: "--device" is left out rather than
    // passed with an empty value.
    if (!id.empty()) {
      args.emplace_back("--device");
      args.emplace_back(id);
    }
  }
  return args;
}

Result<HelperStream> start_process_audio(const fs::path& exe, const AudioTarget& target) {
  auto run = VARO_TRY(spawn_helper(exe, process_audio_args(target)));
  if (target.window) {
    VARO_LOG("info", kModule, "音频采集目标：目标进程树的声音（PID {}）", target.pid);
  } else if (auto t = threads::spawn("share-audio-endpoint-query", [] { log_default_endpoint(); })) {
    // The query can take up to two seconds, so it runs detached and the stream is returned at
    // once. If the thread cannot start, only the log line is lost.
    t->detach();
  }
  return run;
}

Result<HelperStream> start_microphone(const fs::path& exe, const std::optional<std::string>& device_id) {
  // An old installed copy may lack microphone capture and would give a silent track.
  if (auto installed = installed_runtime_path(); installed && same_path(exe, *installed)) {
    // The listing serves as the test for microphone support. It runs for the installed copy alone,
    // so another executable starts without this extra run.
    if (auto list = list_microphones(exe); !list)
      return fail(fmt::format(
          "采集组件不支持麦克风，已停止启用以避免静音麦克风轨：{}；请更新采集组件或用 {} 指定新版 lumo-capture 程序",
          list.error(), kExeEnv));
  }
  return spawn_helper(exe, microphone_args(device_id));
}

Result<RenderEndpoint> query_render_endpoint() {
  {
    std::lock_guard lock(g_hook_mutex);
    if (g_endpoint_query) {
      auto hook = g_endpoint_query;
      return hook();
    }
  }
  namespace ae = platform::audio_endpoint;
  auto r = ae::default_render_endpoint();
  if (r) return RenderEndpoint{r->id, r->name};
  switch (r.error().step) {
    case ae::Step::Connect: return fail(fmt::format("创建设备枚举器失败：{}", r.error().detail));
    case ae::Step::DefaultDevice: return fail(fmt::format("查询默认播放设备失败：{}", r.error().detail));
    case ae::Step::DeviceProperties: return fail(fmt::format("打开设备属性存储失败：{}", r.error().detail));
  }
  return fail("查询默认播放设备失败");
}

Result<RenderEndpoint> query_default_render_device() {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<RenderEndpoint>> result;
  };
  // Held by both the caller and the query thread, so a late answer after the timeout still finds a
  // live mutex and result to write to.
  auto shared = std::make_shared<Shared>();
  auto t = threads::spawn("share-audio-device-query", [shared] {
    // Runs before the lock is taken: a hanging query holding the mutex would keep the caller from
    // returning at its timeout.
    auto r = query_render_endpoint();
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(r);
    shared->cv.notify_all();
  });
  if (!t) return fail("无法启动查询线程");
  // A query that hangs is left to finish on its own; its late answer is dropped.
  t->detach();
  std::unique_lock lock(shared->mutex);
  // The predicate also covers an answer stored before the wait began, whose notification nobody
  // received.
  if (!shared->cv.wait_for(lock, 2s, [&] { return shared->result.has_value(); })) return fail("查询超时");
  return std::move(*shared->result);
}

void log_default_endpoint() {
  auto r = query_default_render_device();
  if (r) VARO_LOG("info", kModule, "音频采集绑定默认播放设备：{}（切换默认设备会自动重绑）", r->name);
  else VARO_LOG("info", kModule, "音频采集绑定默认播放设备：查询失败（{}）", r.error());
}

// Polls the default device and sends an event when its id differs from the bound one. The watcher
// never updates `bound` itself: until set_bound_device records the new device, the event is
// repeated once the three-second limit has passed.
void default_device_watch_thread(std::shared_ptr<DefaultDeviceWatch> watch, AudioPumpSender events) {
  // The sound server needs no per-thread set-up here, so the watcher always runs.
  while (!watch->stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_watch_period_ms.load()));
    // Checked again because stop may be set during the sleep; without it one more query and event
    // could follow the request to stop.
    if (watch->stop.load()) break;
    auto current = query_render_endpoint();
    if (!current) continue;

    {
      std::lock_guard lock(watch->bound_mutex);
      if (watch->bound_poisoned || !watch->bound || watch->bound->id == current->id) continue;
    }
    {
      std::lock_guard lock(watch->switch_mutex);
      auto now = std::chrono::steady_clock::now();
      // Whole seconds are compared, so 2.9 s counts as 2 and is skipped, while 3.0 s passes. A
      // skipped pass leaves last_switch alone, so a steady difference cannot postpone its own
      // event.
      if (watch->last_switch && std::chrono::duration_cast<std::chrono::seconds>(now - *watch->last_switch) < 3s)
        continue;
      watch->last_switch = now;
    }
    std::string old_name = "?";
    {
      // The lock was released after the comparison, so the binding may have been cleared since;
      // the log then shows "?".
      std::lock_guard lock(watch->bound_mutex);
      if (!watch->bound_poisoned && watch->bound) old_name = watch->bound->name;
    }
    VARO_LOG("info", kModule, "默认播放设备已切换：{} → {}，重拉音频采集绑定新设备", old_name, current->name);
    if (events) events(AudioPumpEvent{});
  }
  events = nullptr;
}

#ifdef VARO_TEST_BUILD
void testing::set_endpoint_query(std::function<Result<RenderEndpoint>()> query) {
  std::lock_guard lock(g_hook_mutex);
  g_endpoint_query = std::move(query);
}
void testing::set_watch_period(std::chrono::milliseconds period) { g_watch_period_ms.store(period.count()); }
#endif

}  // namespace varo::media::capture
