#include "capture_helper/encode/capture_outputs.hpp"

namespace lumo::capture {

CaptureOutputs::CaptureOutputs(CaptureOutputsConfig config, RecordWriter& writer, Hooks hooks)
    : config_(std::move(config)),
      writer_(writer),
      hooks_(std::move(hooks)),
      chosen_({config_.codec, config_.adapter_index, config_.mft_index, config_.source}, hooks_.diagnostics) {
  h264_ = chosen_.selection.recordKind == kRecordH264;
  original_ = OriginalOutput(true, config_.outputs.size());
  workers_ = CreateRunWorkers(chosen_, true, config_.outputs, writer_, hooks_, first_unit_,
                              [this](std::size_t layer, std::exception_ptr failure) { OnFailure(layer, failure); });
}

CaptureOutputs::~CaptureOutputs() { Stop(); }

void CaptureOutputs::OnFailure(std::size_t layer, std::exception_ptr failure) {
  const auto line = OutputUnavailableLine(layer, failure);
  if (!line.empty()) hooks_.diagnostics(line);
  if (layer != original_ && writer_.WriteErrorRecord(static_cast<std::uint8_t>(layer), FailureTextOf(failure)) >= 0)
    return;
  {
    std::lock_guard lock(fatal_mutex_);
    if (fatal_) return;
    fatal_ = failure;
  }
  if (hooks_.fatal) hooks_.fatal();
}

std::exception_ptr CaptureOutputs::fatal_failure() const {
  std::lock_guard lock(fatal_mutex_);
  return fatal_;
}

void CaptureOutputs::Dispatch(const SourcePicturePtr& picture, std::uint64_t frame_interval) {
  const HRESULT result = writer_.WriteRecord(kRecordFrameBegin, 0, static_cast<std::uint64_t>(picture->timestamp),
                                             frame_interval, nullptr, 0, 0, 0, 0);
  ThrowIfFailed(result, "capture-frame-begin");
  for (auto& w : workers_) w->Offer(picture);
}

bool CaptureOutputs::Apply(char letter, std::int32_t layer, std::uint32_t value) {
  std::size_t refused = 0;
  const DiagnosticSink count = [&](std::string_view line) {
    ++refused;
    hooks_.diagnostics(line);
  };
  const bool switched_on = ApplyControlCommand(workers_, letter, layer, value, count);
  if (letter == 'A') return switched_on;
  return refused == 0;
}

void CaptureOutputs::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w->RequestStop();
  for (auto& w : workers_) w->Join();
}

}  // namespace lumo::capture
