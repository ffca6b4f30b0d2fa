#include "platform/audio_endpoint.hpp"

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>

namespace varo::platform::audio_endpoint {

namespace {

struct Query {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool ready = false;
  bool failed = false;
  std::optional<std::string> default_sink;
  bool server_done = false;
  std::optional<Endpoint> endpoint;
  bool sink_done = false;

  ~Query() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

void on_state(pa_context* c, void* user) {
  auto* q = static_cast<Query*>(user);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: q->ready = true; break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: q->failed = true; break;
    default: break;
  }
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* q = static_cast<Query*>(user);
  if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
  q->server_done = true;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol) {
    q->sink_done = true;
    return;
  }
  if (info) q->endpoint = Endpoint{info->name ? info->name : "", info->description ? info->description : ""};
}

std::string context_error(Query& q) { return pa_strerror(pa_context_errno(q.context)); }

}  // namespace

std::expected<Endpoint, Error> default_render_endpoint(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  Query q;
  q.loop = pa_mainloop_new();
  if (!q.loop) return std::unexpected(Error{Step::Connect, "pa_mainloop_new"});
  q.context = pa_context_new(pa_mainloop_get_api(q.loop), "varo-vodorez");
  if (!q.context) return std::unexpected(Error{Step::Connect, "pa_context_new"});
  pa_context_set_state_callback(q.context, on_state, &q);
  if (pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(Error{Step::Connect, context_error(q)});

  // Runs the loop until `done` or the deadline; false on time-out or a dead connection.
  auto run_until = [&](auto done) {
    while (!done()) {
      if (q.failed || clock::now() >= deadline) return false;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      pa_mainloop_prepare(q.loop, static_cast<int>(std::min<long long>(left.count(), 100'000)));
      pa_mainloop_poll(q.loop);
      pa_mainloop_dispatch(q.loop);
    }
    return true;
  };

  if (!run_until([&] { return q.ready; }))
    return std::unexpected(Error{Step::Connect, q.failed ? context_error(q) : "连接声音服务器超时"});

  pa_operation* op = pa_context_get_server_info(q.context, on_server, &q);
  if (!op) return std::unexpected(Error{Step::DefaultDevice, context_error(q)});
  bool ok = run_until([&] { return q.server_done; });
  pa_operation_unref(op);
  if (!ok) return std::unexpected(Error{Step::DefaultDevice, q.failed ? context_error(q) : "查询超时"});
  if (!q.default_sink || q.default_sink->empty())
    return std::unexpected(Error{Step::DefaultDevice, "没有默认播放设备"});

  op = pa_context_get_sink_info_by_name(q.context, q.default_sink->c_str(), on_sink, &q);
  if (!op) return std::unexpected(Error{Step::DeviceProperties, context_error(q)});
  ok = run_until([&] { return q.sink_done; });
  pa_operation_unref(op);
  if (!ok || !q.endpoint)
    return std::unexpected(Error{Step::DeviceProperties, q.failed ? context_error(q) : "读取设备信息失败"});
  return *q.endpoint;
}

}  // namespace varo::platform::audio_endpoint
