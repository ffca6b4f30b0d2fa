#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture_helper/encode/output_worker.hpp"
#include "capture_helper/encode/tests/memory_writer.hpp"
#include "capture_helper/encode/tests/test_support.hpp"
#include "capture_helper/protocol/protocol.hpp"

namespace lumo::capture {
namespace {

using Workers = std::vector<std::unique_ptr<OutputWorker>>;

struct OutputRun {
  std::vector<Adapter> adapters = EnumerateAdapters();
  DeviceContext context;
  VideoEncoderSelection selection;
  testing::MemoryWriter writer;
  std::atomic<int> units_seen{0};
  std::mutex failures_mutex;
  std::vector<std::pair<std::size_t, Failure>> failures;
  Workers workers;

  OutputRun(const std::string& codec, std::vector<VideoProfile> outputs) {
    EncoderRequest request{codec, 0, 0, outputs.size() >= 2 ? outputs[1] : outputs[0]};
    selection = VARO_MUST(SelectVideoEncoder(request, adapters, context, [](std::string_view) {}));
    OutputWorkersSetup s;
    s.outputs = std::move(outputs);
    s.adapter = &adapters.front();
    s.context = &context;
    s.writer = &writer;
    s.selection = &selection;
    s.on_unit = [this](const EncodedAccessUnit&) -> Outcome<> {
      ++units_seen;
      return {};
    };
    s.on_failure = [this](std::size_t layer, const Failure& f) {
      std::lock_guard lock(failures_mutex);
      failures.emplace_back(layer, f);
    };
    workers = CreateOutputWorkers(std::move(s));
  }
  ~OutputRun() {
    for (auto& w : workers) w->RequestStop();
    for (auto& w : workers) w->Join();
  }
  void Dispatch(int from, int count, std::uint32_t w = 1280, std::uint32_t h = 720) {
    for (int i = from; i < from + count; ++i) {
      auto p = testing::PatternPicture(w, h, i);
      for (auto& worker : workers) worker->Offer(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      Settle();
    }
  }
  // Every worker has taken up what it was offered, so the checks count what each output made of
  // every picture, however busy the machine.
  void Settle() {
    ASSERT_TRUE(testing::WaitUntilIdle([this] {
      for (auto& w : workers)
        if (!w->idle()) return false;
      return true;
    }));
  }
};

TEST(OutputWorkers, ThirdOutputWaitsForItsSwitchAndOnlyTheOriginalReportsUnits) {
  OutputRun run("vp8", {{640, 360, 30, 600'000, 1}, {1280, 720, 30, 2'000'000, 1}, {320, 180, 30, 300'000, 1}});
  run.Dispatch(0, 10);
  EXPECT_FALSE(run.writer.Of(kVp8, 0).empty());
  EXPECT_FALSE(run.writer.Of(kVp8, 1).empty());
  EXPECT_TRUE(run.writer.Of(kVp8, 2).empty());
  EXPECT_EQ(run.units_seen.load(), static_cast<int>(run.writer.Of(kVp8, 1).size()));
  EXPECT_TRUE(VARO_MUST(SwitchOutput(run.workers, 2, true)));
  EXPECT_FALSE(VARO_MUST(SwitchOutput(run.workers, 2, true)));  // already on
  run.Dispatch(10, 6);
  const auto third = run.writer.Of(kVp8, 2);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.front().flag, 1);
  EXPECT_EQ(third.front().width, 320);
  const auto first = run.writer.Of(kVp8, 0).front();
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 360);
}

TEST(OutputWorkers, SwitchingOffStopsRecordsAndSwitchingOnStartsWithAKeyFrame) {
  OutputRun run("vp8", {{640, 360, 30, 600'000, 1}, {1280, 720, 30, 2'000'000, 1}});
  run.Dispatch(0, 8);
  EXPECT_FALSE(VARO_MUST(SwitchOutput(run.workers, 0, false)));
  run.Settle();
  const auto before = run.writer.Of(kVp8, 0).size();
  run.Dispatch(8, 6);
  EXPECT_EQ(run.writer.Of(kVp8, 0).size(), before);
  EXPECT_TRUE(VARO_MUST(SwitchOutput(run.workers, 0, true)));
  run.Dispatch(14, 6);
  const auto records = run.writer.Of(kVp8, 0);
  ASSERT_GT(records.size(), before);
  EXPECT_EQ(records[before].flag, 1);
}

TEST(OutputWorkers, H264OriginalOutputUsesTheProbedEncoder) {
  OutputRun run("h264", {{1280, 720, 30, 3'000'000, 1}});
  run.Dispatch(0, 12);
  const auto units = run.writer.Of(kH264, 0);
  ASSERT_GE(units.size(), 4u);
  EXPECT_EQ(units.front().flag, 1);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (const auto& u : units) payloads.push_back(u.payload);
  const auto decoded = testing::DecodeH264(payloads);
  EXPECT_EQ(decoded.frames, static_cast<int>(units.size()));
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
}

TEST(OutputWorkers, AFailingOutputIsIsolated) {
  // The original output keeps the probed encoder; the other one must build its own, and
  // every further encoder of this adapter refuses to start.
  OutputRun run("h264", {{640, 360, 30, 800'000, 1}, {1280, 720, 30, 3'000'000, 1}});
  SetEncoderCatalogForTesting([](const Adapter&) {
    auto a = X264Activation();
    a.device_aware = false;
    return std::vector<EncoderActivation>{a};
  });
  run.Dispatch(0, 10);
  SetEncoderCatalogForTesting({});
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].first, 0u);
  EXPECT_EQ(OutputFailureText(run.failures[0].second), "mft-d3d11-aware-readback");
  EXPECT_EQ(OutputUnavailableLine(0, run.failures[0].second),
            "result=output-encoder-unavailable layer=0 stage=mft-d3d11-aware-readback detail=hardware MFT is not "
            "D3D11-aware");
  EXPECT_TRUE(run.workers[0]->failed());
  EXPECT_FALSE(run.writer.Of(kH264, 1).empty());
  EXPECT_FALSE(VARO_MUST(SwitchOutput(run.workers, 0, false)));  // a failed output no longer switches
}

TEST(OutputWorkers, OutOfRangeControlIsRefusedWithOneLineAndTheRunGoesOn) {
  OutputRun run("vp8", {{640, 360, 30, 600'000, 1}, {1280, 720, 30, 2'000'000, 1}});
  std::vector<std::string> lines;
  DiagnosticSink sink = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_FALSE(ApplyControlCommand(run.workers, 'K', 3, 0, sink));
  EXPECT_FALSE(ApplyControlCommand(run.workers, 'B', 0, 999, sink));
  EXPECT_FALSE(ApplyControlCommand(run.workers, 'B', 0, 600'001, sink));
  EXPECT_FALSE(ApplyControlCommand(run.workers, 'A', 5, 1, sink));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "result=control-command-refused command=K layer=3 stage=control-layer detail=output layer is unavailable");
  EXPECT_EQ(lines[1],
            "result=control-command-refused command=B layer=0 stage=control-bitrate detail=Output bitrate exceeds its "
            "codec bounds");
  ApplyControlCommand(run.workers, 'K', -1, 0, sink);
  ApplyControlCommand(run.workers, 'B', 0, 300'000, sink);
  EXPECT_EQ(lines.size(), 4u);
  run.Dispatch(0, 5);
  EXPECT_FALSE(run.writer.Of(kVp8, 1).empty());

  // The underlying operations still refuse as the protocol states.
  const auto bitrate = SetOutputBitrate(run.workers, 1, 999);
  ASSERT_FALSE(bitrate);
  EXPECT_FALSE(bitrate.error().Classified());
  EXPECT_EQ(testing::StageOf(RequestKeyFrames(run.workers, 2)), "control-layer");
}

// Writes like the helper's record writer: a stopped writer gives up at its next step,
// and an interrupted write is retried only while the writer runs.
class PipeWriter final : public RecordWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  HRESULT WriteRecord(std::uint8_t, std::uint8_t, std::uint64_t, std::uint64_t, const void* payload, std::size_t length,
                      std::uint8_t, std::uint16_t, std::uint16_t) override {
    const auto* p = static_cast<const std::uint8_t*>(payload);
    while (length > 0) {
      if (stopped.load()) return HresultFromWin32(win32::kOperationAborted);
      const ssize_t n = ::write(fd_, p, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return static_cast<HRESULT>(0x8007001Du);
      p += n;
      length -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  HRESULT WriteErrorRecord(std::uint8_t, std::string_view) override { return 0; }
  std::atomic<bool> stopped{false};

 private:
  int fd_;
};

TEST(OutputWorkers, StopEndsAWriteBlockedOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Fill the pipe: the parent has stopped reading.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::vector<std::uint8_t> chunk(4096);
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);

  auto device = std::make_shared<GraphicsDevice>();
  PipeWriter writer(fds[1]);
  OutputWorker::Setup setup;
  setup.profile = {320, 180, 30, 300'000, 1};
  setup.device = device;
  setup.writer = &writer;
  setup.enabled = true;
  std::atomic<bool> failed{false};
  setup.on_failure = [&](const Failure&) { failed = true; };
  OutputWorker worker(std::move(setup));
  worker.Offer(testing::PatternPicture(320, 180, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker is now blocked in write

  writer.stopped = true;
  worker.RequestStop();
  worker.Join();
  EXPECT_FALSE(failed.load());  // a stop is not an output failure
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OutputWorkers, EncodeSizeNeverEnlargesAndKeepsTheAspect) {
  struct Case {
    std::uint32_t ow, oh, pw, ph, ew, eh;
  } cases[] = {{1280, 720, 2560, 1440, 1280, 720},
               {1280, 1024, 2560, 1440, 1280, 720},
               {1280, 720, 640, 360, 640, 360},
               {64, 64, 1, 4000, 2, 64}};
  for (const auto& c : cases) EXPECT_EQ(EncodeSize(c.ow, c.oh, c.pw, c.ph), std::make_pair(c.ew, c.eh));
}

}  // namespace
}  // namespace lumo::capture
