#pragma once
// The body of "--encoded-video": encoded pictures arrive as records on standard input,
// are decoded on the chosen adapter and re-encoded into the derived outputs by the same
// output workers as a capture run. The record reading and the status documents belong to
// the run's entry; this session takes parsed records and hands status moments back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/encode/h264_decoder.hpp"
#include "capture_helper/encode/output_worker.hpp"

namespace lumo::capture {

struct EncodedVideoConfig {
  std::string codec = "h264";  // "h264" or "vp8": input and output codec
  std::uint32_t adapter_index = 0;
  std::uint32_t mft_index = 0;
  std::vector<VideoProfile> outputs;  // each carries the run's preference
};

// The source profile of an encoded run: the per-field maximum of its outputs.
VideoProfile EncodedSourceProfile(const std::vector<VideoProfile>& outputs);

class EncodedVideoSession {
 public:
  struct Hooks : OutputRunHooks {
    // Every output has failed: cancel the blocking read of standard input.
    std::function<void()> all_outputs_failed;
  };

  // Chooses the encoder (writing the "starting" status through the hooks), starts the workers
  // and opens the decoder.
  static Outcome<std::unique_ptr<EncodedVideoSession>> Start(EncodedVideoConfig config, RecordWriter& writer,
                                                             Hooks hooks);
  ~EncodedVideoSession();
  EncodedVideoSession(const EncodedVideoSession&) = delete;
  EncodedVideoSession& operator=(const EncodedVideoSession&) = delete;

  // One picture record (kind 2 or 4). Every refused input ends the run, as the mode specifies.
  Outcome<> HandlePicture(const EncodedInput& input);
  // One control command; returns false for "Q" (the run stops).
  bool HandleControl(char letter, std::int32_t layer, std::uint32_t value);
  // "encoded-outputs" once every output has failed.
  Outcome<> CheckOutputs() const;
  // Tells every output to stop (a failure from here on is not theirs); Stop also waits for them.
  void RequestStop();
  void Stop();

  std::size_t output_count() const { return workers_.size(); }

 private:
  EncodedVideoSession(EncodedVideoConfig config, RecordWriter& writer, Hooks hooks);
  Outcome<> Deliver(DecodedPicture&& picture);

  EncodedVideoConfig config_;
  RecordWriter& writer_;
  Hooks hooks_;
  bool h264_ = false;
  VideoProfile source_;
  std::unique_ptr<ChosenEncoder> chosen_;
  std::atomic<std::uint64_t> unavailable_{0};
  std::atomic<bool> first_unit_{false};
  std::vector<std::unique_ptr<OutputWorker>> workers_;
  std::unique_ptr<H264Decoder> h264_decoder_;
  std::unique_ptr<Vp8Decoder> vp8_decoder_;
  std::optional<std::int64_t> last_timestamp_;
  bool stopped_ = false;
};

}  // namespace lumo::capture
