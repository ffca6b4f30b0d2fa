#pragma once
// The two video modes where they meet the encoding side: "--capture-video" (the session in
// video_session.cpp captures; this starts its outputs) and "--encoded-video" (encoded
// pictures on standard input, re-encoded into the derived outputs).

#include <functional>
#include <memory>

#include "capture_helper/encode/capture_outputs.hpp"
#include "capture_helper/encode/encoded_video.hpp"
#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/protocol.hpp"

namespace lumo::capture {

// The run's one record writer, seen by the encoding side.
class ProtocolRecordWriter final : public RecordWriter {
 public:
  explicit ProtocolRecordWriter(ProtocolWriter& writer) : writer_(writer) {}
  HRESULT WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t timestamp, std::uint64_t duration,
                      const void* payload, std::size_t length, std::uint8_t layer, std::uint16_t width,
                      std::uint16_t height) override {
    return writer_.WriteRecord(kind, flag, timestamp, duration, payload, length, layer, width, height);
  }
  HRESULT WriteErrorRecord(std::uint8_t layer, std::string_view text) override {
    return writer_.WriteErrorRecord(layer, text);
  }

 private:
  ProtocolWriter& writer_;
};

// The "starting" status fields of the chosen encoder.
StartingStatusInfo StartingInfoFor(const Adapter& adapter, const VideoEncoderSelection& selection,
                                   std::uint32_t mft_index);

// The output side of "--capture-video": chooses the encoder (writing the chosen indices
// back into `args`), writes the "starting" status, starts the workers, and writes the
// "active" status with the original output's first unit. `fatal` wakes the capture loop.
Outcome<std::unique_ptr<CaptureOutputs>> StartCaptureOutputs(ProductArguments& args, ProtocolWriter& writer,
                                                             ProtocolRecordWriter& records,
                                                             std::function<void()> fatal);

// The whole "--encoded-video" mode: returns after "Q" or the end of standard input, or with
// the failure to report.
Outcome<> RunEncodedVideoMode(ProductArguments args, int input_fd = 0, int output_fd = 1);

}  // namespace lumo::capture
