#include "capture_helper/encode/encoded_video.hpp"

#include <algorithm>

namespace lumo::capture {

VideoProfile EncodedSourceProfile(const std::vector<VideoProfile>& outputs) {
  VideoProfile source{0, 0, 0, 0, outputs.empty() ? 1 : outputs.front().preference};
  for (const auto& o : outputs) {
    source.width = std::max(source.width, o.width);
    source.height = std::max(source.height, o.height);
    source.fps = std::max(source.fps, o.fps);
    source.bitrate = std::max(source.bitrate, o.bitrate);
  }
  return source;
}

EncodedVideoSession::EncodedVideoSession(EncodedVideoConfig config, RecordWriter& writer, Hooks hooks)
    : config_(std::move(config)), writer_(writer), hooks_(std::move(hooks)) {
  source_ = EncodedSourceProfile(config_.outputs);
  chosen_ = std::make_unique<ChosenEncoder>(
      EncoderRequest{config_.codec, config_.adapter_index, config_.mft_index, source_}, hooks_.diagnostics);
  h264_ = config_.codec == "h264";
  workers_ = CreateRunWorkers(*chosen_, false, config_.outputs, writer_, hooks_, first_unit_,
                              [this](std::size_t layer, std::exception_ptr failure) {
                                const auto line = OutputUnavailableLine(layer, failure);
                                if (!line.empty()) hooks_.diagnostics(line);
                                writer_.WriteErrorRecord(static_cast<std::uint8_t>(layer), FailureTextOf(failure));
                                if (++unavailable_ == config_.outputs.size() && hooks_.all_outputs_failed)
                                  hooks_.all_outputs_failed();
                              });
  if (h264_) h264_decoder_ = std::make_unique<H264Decoder>(chosen_->context.device);
  else vp8_decoder_ = std::make_unique<Vp8Decoder>(chosen_->context.device);
}

EncodedVideoSession::~EncodedVideoSession() { Stop(); }

void EncodedVideoSession::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w->RequestStop();
  for (auto& w : workers_) w->Join();
  h264_decoder_.reset();
  vp8_decoder_.reset();
}

void EncodedVideoSession::CheckOutputs() const {
  if (unavailable_.load() >= config_.outputs.size())
    ThrowGateFailure("encoded-outputs", "all derived outputs are unavailable");
}

bool EncodedVideoSession::HandleControl(char letter, std::int32_t layer, std::uint32_t value) {
  if (letter == 'Q') return false;
  ApplyControlCommand(workers_, letter, layer, value, hooks_.diagnostics);
  return true;
}

void EncodedVideoSession::HandlePicture(const EncodedInput& input) {
  CheckOutputs();
  const std::uint8_t expected = h264_ ? kRecordH264 : kRecordVp8;
  if (input.kind != expected) ThrowGateFailure("encoded-input-codec", "encoded source codec changed");
  auto deliver = [this](DecodedPicture&& p) { Deliver(std::move(p)); };
  if (h264_) h264_decoder_->DecodeAccessUnit(input, deliver);
  else vp8_decoder_->Decode(input, deliver);
}

void EncodedVideoSession::Deliver(DecodedPicture&& p) {
  if ((last_timestamp_ && p.timestamp <= *last_timestamp_) || p.width < static_cast<std::uint32_t>(source_.width) ||
      p.height < static_cast<std::uint32_t>(source_.height))
    ThrowGateFailure("encoded-input-output", "decoded frame changed the source timeline or output bounds");
  auto picture = std::make_shared<SourcePicture>();
  TexturePtr texture = std::move(p.texture);
  picture->view = ViewOf(*texture);
  picture->owner = texture;
  picture->color_space = p.color_space;
  picture->width = picture->presentation_width = p.width;
  picture->height = picture->presentation_height = p.height;
  picture->timestamp = p.timestamp;
  const HRESULT result = writer_.WriteRecord(kRecordFrameBegin, 0, static_cast<std::uint64_t>(p.timestamp),
                                             static_cast<std::uint64_t>(p.duration), nullptr, 0, 0, 0, 0);
  ThrowIfFailed(result, "decoded-frame-begin");
  for (auto& w : workers_) w->Offer(picture);
  last_timestamp_ = p.timestamp;
}

}  // namespace lumo::capture
