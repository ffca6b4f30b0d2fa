#include "capture_helper/pulse.hpp"

#include <chrono>

namespace lumo::capture {
namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

pa_sample_spec HelperSpec() { return pa_sample_spec{PA_SAMPLE_S16LE, 48'000, 2}; }

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::Connect(HRESULT& error) {
  error = kAudioServiceNotRunning;
  std::unique_ptr<PulseConnection> p(new PulseConnection());
  p->loop_ = pa_mainloop_new();
  if (!p->loop_) return nullptr;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "lumo-capture");
  p->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(p->loop_), "lumo-capture", props);
  pa_proplist_free(props);
  if (!p->context_) return nullptr;
  if (pa_context_connect(p->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (true) {
    const auto state = pa_context_get_state(p->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) return nullptr;
    if (!p->Pass(50)) return nullptr;
  }
  error = 0;
  return p;
}

PulseConnection::~PulseConnection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool PulseConnection::healthy() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::Pass(int timeout_ms) {
  if (pa_mainloop_prepare(loop_, timeout_ms * 1000) < 0) return false;
  if (pa_mainloop_poll(loop_) < 0) return false;
  return pa_mainloop_dispatch(loop_) >= 0;
}

bool PulseConnection::Iterate(int timeout_ms) { return Pass(timeout_ms) && healthy(); }

bool PulseConnection::Run(pa_operation* op) {
  if (!op) return false;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!Iterate(100) || std::chrono::steady_clock::now() > deadline) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return false;
    }
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

std::optional<std::vector<PulseSource>> PulseConnection::Sources() {
  std::vector<PulseSource> out;
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* user) {
    if (eol || !i) return;
    static_cast<std::vector<PulseSource>*>(user)->push_back(PulseSource{i->index, i->name ? i->name : "",
                                                                        i->description ? i->description : "",
                                                                        i->monitor_of_sink != PA_INVALID_INDEX});
  };
  if (!Run(pa_context_get_source_info_list(context_, cb, &out))) return std::nullopt;
  return out;
}

std::optional<PulseServerInfo> PulseConnection::Server() {
  PulseServerInfo out;
  auto cb = [](pa_context*, const pa_server_info* i, void* user) {
    if (!i) return;
    auto* o = static_cast<PulseServerInfo*>(user);
    o->default_sink = i->default_sink_name ? i->default_sink_name : "";
    o->default_source = i->default_source_name ? i->default_source_name : "";
  };
  if (!Run(pa_context_get_server_info(context_, cb, &out))) return std::nullopt;
  return out;
}

std::optional<PulseSink> PulseConnection::SinkByName(const std::string& name) {
  std::optional<PulseSink> out;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* user) {
    if (eol || !i) return;
    *static_cast<std::optional<PulseSink>*>(user) =
        PulseSink{i->index, i->name ? i->name : "", i->monitor_source_name ? i->monitor_source_name : ""};
  };
  if (!Run(pa_context_get_sink_info_by_name(context_, name.c_str(), cb, &out))) return std::nullopt;
  return out;
}

std::optional<std::vector<PulseSinkInput>> PulseConnection::SinkInputs() {
  std::vector<PulseSinkInput> out;
  auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
    if (eol || !i) return;
    PulseSinkInput in{i->index, i->sink, std::nullopt};
    if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(pid, &end, 10);
      if (end && *end == '\0' && v > 0 && v <= 0xFFFFFFFFul) in.pid = static_cast<std::uint32_t>(v);
    }
    static_cast<std::vector<PulseSinkInput>*>(user)->push_back(in);
  };
  if (!Run(pa_context_get_sink_input_info_list(context_, cb, &out))) return std::nullopt;
  return out;
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::Open(PulseConnection& pulse, const std::string& device,
                                                           std::optional<std::uint32_t> sink_input, DataFn on_data,
                                                           HRESULT& error) {
  error = kAudioDeviceInvalidated;
  std::unique_ptr<PulseRecordStream> s(new PulseRecordStream());
  s->on_data_ = std::move(on_data);
  const pa_sample_spec format = HelperSpec();
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  s->stream_ = pa_stream_new(pulse.context(), "lumo-capture", &format, &map);
  if (!s->stream_) return nullptr;
  if (sink_input && pa_stream_set_monitor_stream(s->stream_, *sink_input) < 0) return nullptr;
  pa_stream_set_read_callback(s->stream_, &PulseRecordStream::OnRead, s.get());
  pa_stream_set_overflow_callback(s->stream_, &PulseRecordStream::OnOverflow, s.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 1920;  // 10 ms
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (sink_input ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
  if (pa_stream_connect_record(s->stream_, device.empty() ? nullptr : device.c_str(), &attr, flags) < 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (true) {
    const auto state = pa_stream_get_state(s->stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      if (pa_context_errno(pulse.context()) == PA_ERR_NOENTITY) error = kElementNotFound;
      return nullptr;
    }
    if (!pulse.Iterate(50) || std::chrono::steady_clock::now() > deadline) {
      error = pulse.healthy() ? HresultFromWin32(win32::kTimeout) : kAudioServiceNotRunning;
      return nullptr;
    }
  }
  error = 0;
  return s;
}

PulseRecordStream::~PulseRecordStream() {
  if (stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

bool PulseRecordStream::failed() const { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

void PulseRecordStream::OnRead(pa_stream* s, std::size_t, void* self) {
  auto* me = static_cast<PulseRecordStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(s, &data, &length) < 0 || length == 0) return;
    me->on_data_(static_cast<const std::uint8_t*>(data), length);
    pa_stream_drop(s);
  }
}

void PulseRecordStream::OnOverflow(pa_stream*, void* self) {
  static_cast<PulseRecordStream*>(self)->discontinuity_ = true;
}

}  // namespace lumo::capture
