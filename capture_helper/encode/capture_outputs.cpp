/*
 * Builds output workers from one encoder choice and fans captured pictures out to them. Dispatch
 * writes a record for the picture and then offers it to the workers, whose failures come back
 * through OnFailure. A failure is either reported in the record stream or kept, behind a mutex, as
 * the one that ends the run.
 */
#include "capture_helper/encode/capture_outputs.hpp"

namespace lumo::capture {

CaptureOutputs::CaptureOutputs(CaptureOutputsConfig config, RecordWriter& writer, Hooks hooks)
    : config_(std::move(config)), writer_(writer), hooks_(std::move(hooks)) {}

Outcome<std::unique_ptr<CaptureOutputs>> CaptureOutputs::Start(CaptureOutputsConfig config, RecordWriter& writer,
                                                               Hooks hooks) {
  std::unique_ptr<CaptureOutputs> outputs(new CaptureOutputs(std::move(config), writer, std::move(hooks)));
  CaptureOutputs& o = *outputs;
  o.chosen_ = VARO_TRY(ChosenEncoder::Choose(
      {o.config_.codec, o.config_.adapter_index, o.config_.mft_index, o.config_.source}, o.hooks_.diagnostics));
  o.h264_ = o.chosen_->selection.record_kind == kH264;
  o.original_ = OriginalOutput(true, o.config_.outputs.size());
  // OnFailure reads original_, so that is set before any worker exists. The callback's reference
  // stays valid because the object is on the heap and only its pointer is returned.
  o.workers_ =
      VARO_TRY(CreateRunWorkers(*o.chosen_, true, o.config_.outputs, o.writer_, o.hooks_, o.first_unit_,
                                [&o](std::size_t layer, const Failure& failure) { o.OnFailure(layer, failure); }));
  return outputs;
}

CaptureOutputs::~CaptureOutputs() { Stop(); }

void CaptureOutputs::OnFailure(std::size_t layer, const Failure& failure) {
  const auto line = OutputUnavailableLine(layer, failure);
  if (!line.empty()) hooks_.diagnostics(line);
  // A derived output's failure ends here once its error record is written; the original's failure,
  // or a record that can't be written, goes on to end the run.
  if (layer != original_ && writer_.WriteErrorRecord(static_cast<std::uint8_t>(layer), OutputFailureText(failure)) >= 0)
    return;
  {
    std::lock_guard lock(fatal_mutex_);
    if (fatal_) return;
    fatal_ = failure;
  }
  // Runs at most once, since later failures return above, and with the mutex released, so the hook
  // may call fatal_failure() without a deadlock.
  if (hooks_.fatal) hooks_.fatal();
}

std::optional<Failure> CaptureOutputs::fatal_failure() const {
  std::lock_guard lock(fatal_mutex_);
  return fatal_;
}

Outcome<> CaptureOutputs::Dispatch(const SourcePicturePtr& picture, std::uint64_t frame_interval) {
  // Written before the first Offer, so it precedes whatever the workers write for this picture; if
  // it fails, no worker gets the picture.
  const HRESULT result = writer_.WriteRecord(kFrameBegin, 0, static_cast<std::uint64_t>(picture->timestamp),
                                             frame_interval, nullptr, 0, 0, 0, 0);
  VARO_TRY(Check(result, "capture-frame-begin"));
  for (auto& w : workers_) w->Offer(picture);
  return {};
}

bool CaptureOutputs::idle() const {
  for (const auto& w : workers_)
    if (!w->idle()) return false;
  return true;
}

bool CaptureOutputs::Apply(char letter, std::int32_t layer, std::uint32_t value) {
  std::size_t refused = 0;
  // A line sent to this sink counts as a refusal, so "B" and "K" succeed only when nothing was
  // reported.
  const DiagnosticSink count = [&](std::string_view line) {
    ++refused;
    hooks_.diagnostics(line);
  };
  const bool switched_on = ApplyControlCommand(workers_, letter, layer, value, count);
  if (letter == 'A') return switched_on;
  return refused == 0;
}

void CaptureOutputs::RequestStop() {
  for (auto& w : workers_) w->RequestStop();
}

void CaptureOutputs::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // All workers are told to stop before the first Join, so they wind down side by side.
  RequestStop();
  for (auto& w : workers_) w->Join();
}

}  // namespace lumo::capture
