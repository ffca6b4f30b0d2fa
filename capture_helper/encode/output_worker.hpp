#pragma once
// One worker thread per output: it takes the newest shared picture (a slot of depth one),
// converts it to NV12 at the size its encoder asks for, encodes it and writes the record.
// Outputs obey control commands per layer and fail one by one without stopping the others.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_helper/encode/encoder_selection.hpp"

namespace lumo::capture {

// One captured or decoded picture, shared read-only by every output.
struct SourcePicture {
  std::shared_ptr<const void> owner;  // keeps the pixels of `view` alive
  ImageView view;
  std::int32_t color_space = kColorSpaceRgbFull709;
  std::uint32_t width = 0;  // visible content size
  std::uint32_t height = 0;
  std::uint32_t presentation_width = 0;
  std::uint32_t presentation_height = 0;
  std::int64_t timestamp = 0;  // 100-ns units
};
using SourcePicturePtr = std::shared_ptr<const SourcePicture>;

// Where records go: the run's one record writer on standard output.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual HRESULT WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t timestamp, std::uint64_t duration,
                              const void* payload, std::size_t length, std::uint8_t layer, std::uint16_t width,
                              std::uint16_t height) = 0;
  virtual HRESULT WriteErrorRecord(std::uint8_t layer, std::string_view text) = 0;
};

// The original output's units; a failure here fails that output.
using UnitCallback = std::function<Outcome<>(const EncodedAccessUnit&)>;
using FailureCallback = std::function<void(std::size_t layer, const Failure& failure)>;

class OutputWorker {
 public:
  struct Setup {
    std::uint8_t layer = 0;
    VideoProfile profile;
    std::uint8_t record_kind = kVp8;
    std::shared_ptr<GraphicsDevice> device;
    RecordWriter* writer = nullptr;
    EncoderFactory factory;                 // H.264 only
    std::unique_ptr<VideoEncoder> initial;  // the probed encoder, original output only
    bool enabled = false;
    UnitCallback on_unit;  // the original output's units only
    std::function<void(const Failure&)> on_failure;
  };

  explicit OutputWorker(Setup setup);
  ~OutputWorker();
  OutputWorker(const OutputWorker&) = delete;
  OutputWorker& operator=(const OutputWorker&) = delete;

  // Puts the picture into the pending slot when the output takes pictures; false otherwise.
  bool Offer(const SourcePicturePtr& picture);
  // Returns true only when this call switched the output on.
  bool Switch(bool on);
  void RequestKeyFrame();
  // Refused ("Output bitrate exceeds its codec bounds") outside the output's bounds.
  Outcome<> SetBitrate(std::uint32_t bitrate);
  // Stop: the pending picture is dropped and a write blocked on standard output is
  // interrupted, so a writer that was stopped lets the thread go.
  void RequestStop();
  // Waits in slices of one output frame, interrupting blocked writes after each slice.
  void Join();

  std::uint8_t layer() const { return setup_.layer; }
  bool failed() const;
  // No picture waits in the slot and none is being encoded: whatever was offered has been
  // written or dropped.
  bool idle() const;

 private:
  void Run();
  void Loop();
  // True when the output goes on after this failure (a failure of a picture the output no
  // longer wants); false when it has failed.
  bool Survives(std::uint32_t generation, const Failure& failure);
  Outcome<> EncodeOne(const SourcePicturePtr& picture, std::uint32_t generation, std::uint32_t bitrate, bool key,
                      std::uint32_t missed);
  void DropEncoder();
  void CancelBlockingIo();

  Setup setup_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t bitrate_bound_;
  SourcePicturePtr pending_;
  std::uint32_t missed_ = 0;  // pictures replaced in the slot before the worker took them
  std::uint32_t current_bitrate_;
  std::uint32_t generation_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  bool reset_requested_ = false;
  bool key_frame_requested_ = true;
  bool finished_ = false;
  bool encoding_ = false;
  std::condition_variable finished_cv_;

  // Worker-thread state.
  std::optional<AdaptiveEncoder> encoder_;
  std::uint32_t encoder_generation_ = 0;
  std::unique_ptr<class VideoProcessorConverter> converter_;
  std::uint32_t converter_width_ = 0, converter_height_ = 0;

  std::thread thread_;
};

struct OutputWorkersSetup {
  bool capture_mode = true;  // "--capture-video"; otherwise "--encoded-video"
  std::vector<VideoProfile> outputs;
  const Adapter* adapter = nullptr;
  const DeviceContext* context = nullptr;
  std::uint32_t mft_index = 0;
  RecordWriter* writer = nullptr;
  VideoEncoderSelection* selection = nullptr;
  UnitCallback on_unit;
  FailureCallback on_failure;
};

// The layer whose failure ends a capture run: 1 with two or more outputs, else 0.
std::size_t OriginalOutput(bool capture_mode, std::size_t output_count);

std::vector<std::unique_ptr<OutputWorker>> CreateOutputWorkers(OutputWorkersSetup setup);

// The status moments and diagnostics a video run hands back to its entry.
struct OutputRunHooks {
  // After the encoder choice, before any worker exists: write the "starting" status.
  std::function<Outcome<>(const EncoderRequest& chosen, const Adapter& adapter, const VideoEncoderSelection& selection)>
      starting;
  // The first unit of the original output: write the "active" status (runs once).
  std::function<Outcome<>(const EncodedAccessUnit& first, bool h264)> active;
  DiagnosticSink diagnostics = WriteDiagnosticLine;
};

// Workers for the chosen encoder; the first unit of the original output reaches
// `hooks.active` once (guarded by `first_unit`).
Outcome<std::vector<std::unique_ptr<OutputWorker>>> CreateRunWorkers(ChosenEncoder& chosen, bool capture_mode,
                                                                     const std::vector<VideoProfile>& outputs,
                                                                     RecordWriter& writer, const OutputRunHooks& hooks,
                                                                     std::atomic<bool>& first_unit,
                                                                     FailureCallback on_failure);

// The encode size: the presentation size scaled down (never up) into the output, even.
std::pair<std::uint32_t, std::uint32_t> EncodeSize(std::uint32_t output_width, std::uint32_t output_height,
                                                   std::uint32_t presentation_width, std::uint32_t presentation_height);

// Control commands on the outputs, refused as the protocol specifies: "control-layer" for a
// layer the run does not have, a failure without a stage for a bitrate outside the output's
// bounds.
Outcome<bool> SwitchOutput(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer, bool on);
Outcome<> RequestKeyFrames(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer);
Outcome<> SetOutputBitrate(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer,
                           std::uint32_t bitrate);

// Applies one "A", "B" or "K" command. A command that names a layer the run does not have,
// or a bitrate outside the output's bounds, is refused with one report line and the run
// goes on. Returns whether an output was switched on.
bool ApplyControlCommand(std::vector<std::unique_ptr<OutputWorker>>& workers, char letter, std::int32_t layer,
                         std::uint32_t value, const DiagnosticSink& diagnostics = WriteDiagnosticLine);

}  // namespace lumo::capture
