/*
 * Decodes incoming H.264 or VP8 pictures and hands the results to output workers that encode them
 * again. HandlePicture checks the record and passes it to the one open decoder, which returns
 * pictures through Deliver; that checks them, writes a frame-begin record and offers them to the
 * workers. Worker failures are counted in an atomic, which HandlePicture consults before it
 * decodes. Stop ends the workers first and the decoders after them.
 */
#include "capture_helper/encode/encoded_video.hpp"

#include <algorithm>

namespace lumo::capture {

VideoProfile EncodedSourceProfile(const std::vector<VideoProfile>& outputs) {
  // Starts at zero so the maxima come from the outputs alone: 1280x720 at 60 fps and 1920x1080 at
  // 30 fps give 1920x1080 at 60 fps. The preference isn't a maximum but the first output's, or 1
  // for an empty list.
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
    : config_(std::move(config)), writer_(writer), hooks_(std::move(hooks)) {}

Outcome<std::unique_ptr<EncodedVideoSession>> EncodedVideoSession::Start(EncodedVideoConfig config,
                                                                         RecordWriter& writer, Hooks hooks) {
  std::unique_ptr<EncodedVideoSession> session(new EncodedVideoSession(std::move(config), writer, std::move(hooks)));
  EncodedVideoSession& v = *session;
  v.source_ = EncodedSourceProfile(v.config_.outputs);
  v.chosen_ = VARO_TRY(ChosenEncoder::Choose(
      EncoderRequest{v.config_.codec, v.config_.adapter_index, v.config_.mft_index, v.source_}, v.hooks_.diagnostics));
  v.h264_ = v.config_.codec == "h264";
  v.workers_ = VARO_TRY(CreateRunWorkers(
      *v.chosen_, false, v.config_.outputs, v.writer_, v.hooks_, v.first_unit_,
      [&v](std::size_t layer, const Failure& failure) {
        const auto line = OutputUnavailableLine(layer, failure);
        if (!line.empty()) v.hooks_.diagnostics(line);
        // The last failure ends the run, reported or not.
        static_cast<void>(v.writer_.WriteErrorRecord(static_cast<std::uint8_t>(layer), OutputFailureText(failure)));
        // The atomic increment gives each failure its own count, so only one of them can match the
        // size: with 3 outputs, the third.
        if (++v.unavailable_ == v.config_.outputs.size() && v.hooks_.all_outputs_failed) v.hooks_.all_outputs_failed();
      }));
  // The decoder opens on the encoder's device. If that fails, the session is destroyed on return
  // and its destructor stops the workers already created.
  if (v.h264_) v.h264_decoder_ = VARO_TRY(H264Decoder::Open(v.chosen_->context.device));
  else v.vp8_decoder_ = VARO_TRY(Vp8Decoder::Open(v.chosen_->context.device));
  return session;
}

EncodedVideoSession::~EncodedVideoSession() { Stop(); }

void EncodedVideoSession::RequestStop() {
  for (auto& w : workers_) w->RequestStop();
}

void EncodedVideoSession::Stop() {
  if (stopped_) return;
  stopped_ = true;
  RequestStop();
  for (auto& w : workers_) w->Join();
  // Released after the joins, because workers may hold pictures this decoder made until then.
  h264_decoder_.reset();
  vp8_decoder_.reset();
}

Outcome<> EncodedVideoSession::CheckOutputs() const {
  // With no outputs configured this fails at once, as 0 >= 0.
  if (unavailable_.load() >= config_.outputs.size())
    return Fail("encoded-outputs", "all derived outputs are unavailable");
  return {};
}

bool EncodedVideoSession::HandleControl(char letter, std::int32_t layer, std::uint32_t value) {
  if (letter == 'Q') return false;
  // Refusals show up only in the diagnostics; the return value stays true for them.
  ApplyControlCommand(workers_, letter, layer, value, hooks_.diagnostics);
  return true;
}

Outcome<> EncodedVideoSession::HandlePicture(const EncodedInput& input) {
  VARO_TRY(CheckOutputs());
  const std::uint8_t expected = h264_ ? kH264 : kVp8;
  if (input.kind != expected) return Fail("encoded-input-codec", "encoded source codec changed");
  auto deliver = [this](DecodedPicture&& p) { return Deliver(std::move(p)); };
  if (h264_) return h264_decoder_->DecodeAccessUnit(input, deliver);
  return vp8_decoder_->Decode(input, deliver);
}

Outcome<> EncodedVideoSession::Deliver(DecodedPicture&& p) {
  // Timestamps must rise strictly: after 1000, another 1000 is refused and 1001 passes. The first
  // picture has no predecessor to compare with. Pictures larger than the source profile pass;
  // smaller ones don't.
  if ((last_timestamp_ && p.timestamp <= *last_timestamp_) || p.width < static_cast<std::uint32_t>(source_.width) ||
      p.height < static_cast<std::uint32_t>(source_.height))
    return Fail("encoded-input-output", "decoded frame changed the source timeline or output bounds");
  auto picture = std::make_shared<SourcePicture>();
  TexturePtr texture = std::move(p.texture);
  picture->view = ViewOf(*texture);
  // The view is taken from the texture, so the picture owns a share of it for as long as a worker
  // holds the picture.
  picture->owner = texture;
  picture->color_space = p.color_space;
  picture->width = picture->presentation_width = p.width;
  picture->height = picture->presentation_height = p.height;
  picture->timestamp = p.timestamp;
  const HRESULT result = writer_.WriteRecord(kFrameBegin, 0, static_cast<std::uint64_t>(p.timestamp),
                                             static_cast<std::uint64_t>(p.duration), nullptr, 0, 0, 0, 0);
  VARO_TRY(Check(result, "decoded-frame-begin"));
  for (auto& w : workers_) w->Offer(picture);
  // Moves on only after the record is written and the picture offered; a failed write leaves the
  // timeline where it was.
  last_timestamp_ = p.timestamp;
  return {};
}

}  // namespace lumo::capture
