#pragma once
// A stand-in for the recording engine around the writer thread: a texture queue, the flags, the
// error slot and the completion signal, and the writer running on a thread of its own.
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/mft/tests/pictures.hpp"
#include "recorder/mf_encoder.hpp"
#include "recorder/tests/memory_input.hpp"

namespace varo::recorder::test_support {

class FakeHost final : public WriterHost {
 public:
  Take take_texture(QueuedTexture& out, const std::function<void(const QueuedTexture&)>& while_locked) override {
    std::lock_guard lk(mu);
    if (poisoned) return Take::poisoned;
    if (queue.empty()) return Take::empty;
    out = std::move(queue.front());
    queue.pop_front();
    while_locked(out);
    ++taken;
    return Take::taken;
  }
  bool stop_requested() override { return stop; }
  void request_stop() override { stop = true; }
  bool paused() override { return pause; }
  void set_error(std::string text) override {
    std::lock_guard lk(mu);
    error = std::move(text);
  }
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed() override { return pushed; }
  void write_raw_frames(WriterJob&) override { raw_called = true; }
  void return_encoder(std::unique_ptr<media::encode::EncoderInput> e) override { returned = std::move(e); }
  void signal_done() override { done.set_value(); }
  // The step down asked for, handed out once picture `step_at` has been taken.
  std::optional<media::encode::pace::Settings> take_step() override {
    std::lock_guard lk(mu);
    if (!step || taken <= step_at) return std::nullopt;
    auto s = std::move(step);
    step.reset();
    return s;
  }
  void step_answer(const Status& result) override {
    std::lock_guard lk(mu);
    answer = result;
  }

  void push(QueuedTexture t) {
    std::lock_guard lk(mu);
    queue.push_back(std::move(t));
  }
  std::optional<std::string> error_text() {
    std::lock_guard lk(mu);
    return error;
  }

  std::mutex mu;
  std::deque<QueuedTexture> queue;
  bool poisoned = false;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false}, pause{false};
  std::optional<std::string> error;
  std::shared_ptr<std::atomic<std::uint64_t>> pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> raw_called{false};
  std::unique_ptr<media::encode::EncoderInput> returned;
  std::promise<void> done;
  std::optional<media::encode::pace::Settings> step;
  int step_at = 0;
  std::optional<Status> answer;
};

// Capture time of picture i at `fps`, rounded up so that the 90 kHz times fall on whole ticks.
inline std::int64_t capture_time(int i, std::uint32_t fps) {
  return (static_cast<std::int64_t>(i) * 10'000'000 + fps - 1) / fps;
}

// The writer on its own thread over a FakeHost and a MemoryInput.
class WriterRun {
 public:
  WriterRun(std::uint32_t w, std::uint32_t h, std::uint32_t fps, bool mpegts,
            media::encode::VideoInputKind kind = media::encode::VideoInputKind::h264_stream)
      : w_(w), h_(h), fps_(fps) {
    device = platform::mft::Device::create();
    auto in = std::make_unique<MemoryInput>();
    input = in.get();
    job.encoder = std::move(in);
    job.host = host;
    job.device = device;
    job.width = w;
    job.height = h;
    job.fps = fps;
    job.bitrate = 2'000'000;
    job.mpegts = mpegts;
    job.input_kind = kind;
    // Long enough that a loaded machine never meets them between two pictures or before an
    // encoder's first output; the tests of the time-outs themselves set their own.
    job.timings.frame_wait_polls = 2500;
    job.timings.poisoned_retries = 50;
    job.timings.output_silence = std::chrono::seconds(30);
    job.timings.event_wait = std::chrono::milliseconds(20);
  }
  ~WriterRun() {
    host->stop = true;
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    done_ = host->done.get_future();
    thread_ = std::thread([j = std::move(job)]() mutable { mf_encoder::run(std::move(j)); });
  }
  // Queues picture i with its capture time.
  void push(int i, platform::mft::DeviceRef on = nullptr) {
    host->push({platform::mft::test_pictures::picture(on ? on : device, w_, h_, i), capture_time(i, fps_)});
  }
  // Waits until the queue has been taken down to nothing and `n` pictures were taken.
  bool wait_taken(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (host->taken < n)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }
  // Queues pictures 0 to n-1, runs the writer until it has taken them all, then stops it.
  bool run_through(int n) {
    for (int i = 0; i < n; ++i) push(i);
    start();
    const bool taken = wait_taken(n);
    host->stop = true;
    return wait_done() && taken;
  }
  bool wait_done(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const bool ok = done_.wait_for(limit) == std::future_status::ready;
    if (ok && thread_.joinable()) thread_.join();
    return ok;
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  platform::mft::DeviceRef device;
  MemoryInput* input = nullptr;
  WriterJob job;

 private:
  std::uint32_t w_, h_, fps_;
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace varo::recorder::test_support
