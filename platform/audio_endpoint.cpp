#include "platform/audio_endpoint.hpp"

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error_detail.hpp"
#include "core/library.hpp"

namespace varo::platform::audio_endpoint {

namespace {

// libpulse and the nine libraries it brings (sound file formats, its own common code) are loaded
// with the first look at the default device, when a capture with sound starts, not at exec: linked
// into the program they were relocated at every start before the window could open. Local: they
// stay out of the program's global scope.
struct Pulse {
  decltype(&::pa_mainloop_new) mainloop_new = nullptr;
  decltype(&::pa_mainloop_free) mainloop_free = nullptr;
  decltype(&::pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&::pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&::pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&::pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&::pa_context_new) context_new = nullptr;
  decltype(&::pa_context_unref) context_unref = nullptr;
  decltype(&::pa_context_connect) context_connect = nullptr;
  decltype(&::pa_context_disconnect) context_disconnect = nullptr;
  decltype(&::pa_context_errno) context_errno = nullptr;
  decltype(&::pa_context_get_state) context_get_state = nullptr;
  decltype(&::pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&::pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name = nullptr;
  decltype(&::pa_operation_unref) operation_unref = nullptr;
  decltype(&::pa_strerror) strerror = nullptr;
};

Result<Pulse> open_pulse() {
  Pulse p;
  auto lib = VARO_TRY(library::Library::open(VARO_PULSE_SONAME, "声音服务器库"));
  lib.bind(p.mainloop_new, "pa_mainloop_new");
  lib.bind(p.mainloop_free, "pa_mainloop_free");
  lib.bind(p.mainloop_get_api, "pa_mainloop_get_api");
  lib.bind(p.mainloop_prepare, "pa_mainloop_prepare");
  lib.bind(p.mainloop_poll, "pa_mainloop_poll");
  lib.bind(p.mainloop_dispatch, "pa_mainloop_dispatch");
  lib.bind(p.context_new, "pa_context_new");
  lib.bind(p.context_unref, "pa_context_unref");
  lib.bind(p.context_connect, "pa_context_connect");
  lib.bind(p.context_disconnect, "pa_context_disconnect");
  lib.bind(p.context_errno, "pa_context_errno");
  lib.bind(p.context_get_state, "pa_context_get_state");
  lib.bind(p.context_set_state_callback, "pa_context_set_state_callback");
  lib.bind(p.context_get_server_info, "pa_context_get_server_info");
  lib.bind(p.context_get_sink_info_by_name, "pa_context_get_sink_info_by_name");
  lib.bind(p.operation_unref, "pa_operation_unref");
  lib.bind(p.strerror, "pa_strerror");
  VARO_TRY(lib.complete());
  return p;
}

constinit library::OnFirstUse<Pulse> g_pulse{open_pulse};

struct Query {
  const Pulse& pa;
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
      pa.context_disconnect(context);
      pa.context_unref(context);
    }
    if (loop) pa.mainloop_free(loop);
  }
};

void on_state(pa_context* c, void* user) {
  auto* q = static_cast<Query*>(user);
  switch (q->pa.context_get_state(c)) {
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

// libpulse's own words go behind the mark: "Connection refused" means nothing to a player.
std::string context_error(Query& q) {
  return text::with_detail("声音服务器（PulseAudio）没有应答", q.pa.strerror(q.pa.context_errno(q.context)));
}

}  // namespace

std::expected<Endpoint, Error> default_render_endpoint(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  const auto lib = g_pulse.get();
  if (!lib) return std::unexpected(Error{Step::Connect, lib.error()});
  const Pulse& pa = **lib;
  Query q{pa};
  q.loop = pa.mainloop_new();
  if (!q.loop)
    return std::unexpected(Error{Step::Connect, text::with_detail("无法准备声音服务器连接", "pa_mainloop_new")});
  q.context = pa.context_new(pa.mainloop_get_api(q.loop), "varo-vodorez");
  if (!q.context)
    return std::unexpected(Error{Step::Connect, text::with_detail("无法准备声音服务器连接", "pa_context_new")});
  pa.context_set_state_callback(q.context, on_state, &q);
  if (pa.context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(Error{Step::Connect, context_error(q)});

  // Runs the loop until `done` or the deadline; false on time-out or a dead connection.
  auto run_until = [&](auto done) {
    while (!done()) {
      if (q.failed || clock::now() >= deadline) return false;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      pa.mainloop_prepare(q.loop, static_cast<int>(std::min<long long>(left.count(), 100'000)));
      pa.mainloop_poll(q.loop);
      pa.mainloop_dispatch(q.loop);
    }
    return true;
  };

  if (!run_until([&] { return q.ready; }))
    return std::unexpected(Error{Step::Connect, q.failed ? context_error(q) : "连接声音服务器超时"});

  pa_operation* op = pa.context_get_server_info(q.context, on_server, &q);
  if (!op) return std::unexpected(Error{Step::DefaultDevice, context_error(q)});
  bool ok = run_until([&] { return q.server_done; });
  pa.operation_unref(op);
  if (!ok) return std::unexpected(Error{Step::DefaultDevice, q.failed ? context_error(q) : "查询超时"});
  if (!q.default_sink || q.default_sink->empty())
    return std::unexpected(Error{Step::DefaultDevice, "没有默认播放设备"});

  op = pa.context_get_sink_info_by_name(q.context, q.default_sink->c_str(), on_sink, &q);
  if (!op) return std::unexpected(Error{Step::DeviceProperties, context_error(q)});
  ok = run_until([&] { return q.sink_done; });
  pa.operation_unref(op);
  if (!ok || !q.endpoint)
    return std::unexpected(Error{Step::DeviceProperties, q.failed ? context_error(q) : "读取设备信息失败"});
  return *q.endpoint;
}

}  // namespace varo::platform::audio_endpoint
