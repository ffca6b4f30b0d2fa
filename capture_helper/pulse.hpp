#pragma once
// A small synchronous client of the PulseAudio server on one pa_mainloop.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

// Audio-client codes the reports use for sound-server failures.
inline constexpr HRESULT kAudioServiceNotRunning = Hresult(0x88890010u);  // AUDCLNT_E_SERVICE_NOT_RUNNING
inline constexpr HRESULT kAudioDeviceInvalidated = Hresult(0x88890004u);  // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr HRESULT kElementNotFound = Hresult(0x80070490u);         // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

struct PulseSource {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  bool is_monitor = false;
};

struct PulseSink {
  std::uint32_t index = 0;
  std::string name;
  std::string monitor_source;
};

struct PulseSinkInput {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::optional<std::uint32_t> pid;
};

struct PulseServerInfo {
  std::string default_sink;
  std::string default_source;
};

class PulseConnection {
 public:
  // Connects within 5 seconds; nullptr with `error` set when the server cannot be reached.
  static std::unique_ptr<PulseConnection> Connect(HRESULT& error);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }
  // One main-loop pass waiting at most `timeout_ms`; false when the connection broke.
  bool Iterate(int timeout_ms);
  bool healthy() const;

  std::optional<std::vector<PulseSource>> Sources();
  std::optional<PulseServerInfo> Server();
  std::optional<PulseSink> SinkByName(const std::string& name);
  std::optional<std::vector<PulseSinkInput>> SinkInputs();

 private:
  PulseConnection() = default;
  bool Pass(int timeout_ms);
  bool Run(pa_operation* op);
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// One record stream in the helper's format (S16LE, 48 kHz, stereo); delivers fragments.
class PulseRecordStream {
 public:
  // data == nullptr with a length marks a hole (silence); `discontinuity` reports an overrun.
  using DataFn = std::function<void(const std::uint8_t* data, std::size_t length)>;

  // `device` empty: the server's default source. `sink_input` set: that input's sound only.
  static std::unique_ptr<PulseRecordStream> Open(PulseConnection& pulse, const std::string& device,
                                                 std::optional<std::uint32_t> sink_input, DataFn on_data,
                                                 HRESULT& error);
  ~PulseRecordStream();
  bool failed() const;
  bool TakeDiscontinuity() {
    const bool d = discontinuity_;
    discontinuity_ = false;
    return d;
  }

 private:
  PulseRecordStream() = default;
  static void OnRead(pa_stream* s, std::size_t length, void* self);
  static void OnOverflow(pa_stream* s, void* self);
  pa_stream* stream_ = nullptr;
  DataFn on_data_;
  bool discontinuity_ = false;
};

}  // namespace lumo::capture
