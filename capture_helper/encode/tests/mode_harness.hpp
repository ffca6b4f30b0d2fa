#pragma once
// Runs a video mode in-process with its standard input and output on pipes.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/encode/tests/memory_writer.hpp"
#include "capture_helper/video_modes.hpp"

namespace lumo::capture::testing {

struct ModeRun {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  std::thread reader;
  std::vector<std::uint8_t> output;
  std::string failure = "none";
  mutable std::mutex output_mutex;
  std::condition_variable output_grew;
  bool output_ended = false;

  ModeRun() {
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    reader = std::thread([this] {
      std::uint8_t buf[65536];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(output_mutex);
        output.insert(output.end(), buf, buf + n);
        output_grew.notify_all();
      }
      std::lock_guard lock(output_mutex);
      output_ended = true;
      output_grew.notify_all();
    });
  }
  // Waits until what the mode wrote so far satisfies `done`; false when the output ended or the
  // bound passed first. The bound is for a mode that hangs: on a busy machine frames come late,
  // so a test's script steps on what was written, never on the clock.
  bool WaitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(output_mutex);
    while (true) {
      if (done(RecordsLocked())) return true;
      if (output_ended) return false;
      if (output_grew.wait_until(lock, until) == std::cv_status::timeout) return done(RecordsLocked());
    }
  }
  static std::vector<std::uint8_t> Control(const std::string& text) {
    RecordHeader h;
    h.kind = kControl;
    h.length = static_cast<std::uint32_t>(text.size());
    return EncodeRecord(h, text);
  }
  bool Send(const std::vector<std::uint8_t>& bytes) {
    return ::write(in[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void CloseInput() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Runs the mode with (input fd, output fd) and collects what it wrote; `failure` becomes
  // the failure's stage, or its text when it has none.
  void Run(const std::function<Outcome<>(int, int)>& mode) {
    const auto result = mode(in[0], out[1]);
    if (!result) failure = result.error().Classified() ? result.error().stage : result.error().detail;
    ::close(out[1]);
    reader.join();
    ::close(in[0]);
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
  }
  std::vector<Record> Records() const {
    std::lock_guard lock(output_mutex);
    return RecordsLocked();
  }
  std::vector<Record> RecordsLocked() const {
    std::vector<Record> records;
    for (std::size_t pos = 0; pos + kHeaderSize <= output.size();) {
      const auto h = DecodeHeader(output.data() + pos);
      if (pos + kHeaderSize + h.length > output.size()) break;  // a record still being written
      const auto* p = output.data() + pos + kHeaderSize;
      records.push_back({h.kind, h.flag, h.layer, h.timestamp, h.duration, h.width, h.height, {p, p + h.length}});
      pos += kHeaderSize + h.length;
    }
    return records;
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> s;
    for (const auto& r : Records())
      if (r.kind == kStatus) s.emplace_back(r.payload.begin(), r.payload.end());
    return s;
  }
  std::vector<std::vector<std::uint8_t>> Units(std::uint8_t kind, int layer) const {
    std::vector<std::vector<std::uint8_t>> u;
    for (const auto& r : Records())
      if (r.kind == kind && r.layer == layer) u.push_back(r.payload);
    return u;
  }
};

}  // namespace lumo::capture::testing
