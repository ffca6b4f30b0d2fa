#pragma once
// The output side of a "--capture-video" run: encoder choice, output workers, frame
// dispatch with its frame-begin record, control commands and the per-output failure
// policy. The capture session owns the frames, the pacing and the main loop; it hands
// each accepted frame to Dispatch and each control command to Apply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/encode/output_worker.hpp"

namespace lumo::capture {

struct CaptureOutputsConfig {
  std::string codec = "auto";
  std::uint32_t adapter_index = 0;
  std::uint32_t mft_index = 0;
  VideoProfile source;
  std::vector<VideoProfile> outputs;
};

class CaptureOutputs {
 public:
  struct Hooks : OutputRunHooks {
    // The run must end: the original output failed or a failure could not be reported.
    std::function<void()> fatal;
  };

  // Chooses the encoder (writing the "starting" status through the hooks) and starts the workers.
  static Outcome<std::unique_ptr<CaptureOutputs>> Start(CaptureOutputsConfig config, RecordWriter& writer, Hooks hooks);
  ~CaptureOutputs();
  CaptureOutputs(const CaptureOutputs&) = delete;
  CaptureOutputs& operator=(const CaptureOutputs&) = delete;

  // Writes the frame-begin record ("capture-frame-begin") and offers the picture to every
  // output that takes pictures.
  Outcome<> Dispatch(const SourcePicturePtr& picture, std::uint64_t frame_interval);
  // Applies "A", "B" or "K"; returns whether the last frame should be repeated ("A" that
  // switched an output on, or an accepted "B" or "K"). Refused commands only report.
  bool Apply(char letter, std::int32_t layer, std::uint32_t value);
  // Every output has written or dropped what it was offered.
  bool idle() const;
  // The failure that ends the run, if any.
  std::optional<Failure> fatal_failure() const;
  // Tells every output to stop (a failure from here on is not theirs); Stop also waits for them.
  void RequestStop();
  void Stop();

  const DeviceContext& context() const { return chosen_->context; }
  bool h264() const { return h264_; }

 private:
  CaptureOutputs(CaptureOutputsConfig config, RecordWriter& writer, Hooks hooks);
  void OnFailure(std::size_t layer, const Failure& failure);

  CaptureOutputsConfig config_;
  RecordWriter& writer_;
  Hooks hooks_;
  std::unique_ptr<ChosenEncoder> chosen_;
  bool h264_ = false;
  std::size_t original_ = 0;
  std::atomic<bool> first_unit_{false};
  mutable std::mutex fatal_mutex_;
  std::optional<Failure> fatal_;
  std::vector<std::unique_ptr<OutputWorker>> workers_;
  bool stopped_ = false;
};

}  // namespace lumo::capture
