#include "capture_helper/video_modes.hpp"

#include <poll.h>
#include <vpx/vpx_codec.h>

#include <atomic>
#include <cerrno>

namespace lumo::capture {

namespace {

Outcome<> WriteStatus(ProtocolWriter& writer, const std::string& document, const char* stage) {
  return Check(writer.WriteRecord(kStatus, 0, 0, 0, document.data(), document.size()), stage);
}

// The status documents of a video run: "starting" after the encoder choice (with the chosen
// indices written back into the arguments), "active" with the first unit. The hooks
// reference `args` and `writer`, which the run owns for as long as its workers live.
OutputRunHooks StatusHooks(ProductArguments& args, ProtocolWriter& writer) {
  OutputRunHooks hooks;
  hooks.starting = [&args, &writer](const EncoderRequest& chosen, const Adapter& adapter,
                                    const VideoEncoderSelection& selection) {
    args.adapter_index = chosen.adapter_index;
    args.mft_index = chosen.mft_index;
    return WriteStatus(writer, BuildStartingStatus(args, StartingInfoFor(adapter, selection, chosen.mft_index)),
                       "capture-status-starting");
  };
  hooks.active = [&args, &writer](const EncodedAccessUnit& unit, bool h264) -> Outcome<> {
    std::optional<std::string> profile;
    if (h264) profile = VARO_TRY(ActiveProfileLevelId(unit.payload));
    return WriteStatus(writer, BuildActiveStatus(args, profile), "capture-status-active");
  };
  hooks.diagnostics = WriteDiagnosticLine;
  return hooks;
}

}  // namespace

StartingStatusInfo StartingInfoFor(const Adapter& adapter, const VideoEncoderSelection& selection,
                                   std::uint32_t mft_index) {
  StartingStatusInfo info;
  info.hardware_only = selection.record_kind == kH264;
  info.adapter_index = adapter.index;
  info.adapter_name = adapter.description.description;
  info.adapter_identity = AdapterIdentityText(adapter.description.luid_high, adapter.description.luid_low);
  if (info.hardware_only && selection.encoder) {
    info.encoder_name = selection.encoder->name;
    info.encoder_identity = selection.encoder->identity;
    info.encoder_index = mft_index;
  } else {
    info.encoder_name = "libvpx VP8";
    info.encoder_identity = std::string("libvpx/") + vpx_codec_version_str();
  }
  return info;
}

Outcome<std::unique_ptr<CaptureOutputs>> StartCaptureOutputs(ProductArguments& args, ProtocolWriter& writer,
                                                             ProtocolRecordWriter& records,
                                                             std::function<void()> fatal) {
  CaptureOutputs::Hooks hooks;
  static_cast<OutputRunHooks&>(hooks) = StatusHooks(args, writer);
  hooks.fatal = std::move(fatal);
  return CaptureOutputs::Start(
      CaptureOutputsConfig{args.codec, args.adapter_index, args.mft_index, args.source, args.outputs}, records, hooks);
}

namespace {

// The record loop of "--encoded-video"; returns after "Q" or the end of input.
Outcome<> ReadEncodedInput(EncodedVideoSession& session, ControlReader& reader, int input_fd,
                           const std::atomic<bool>& all_failed) {
  for (;;) {
    VARO_TRY(session.CheckOutputs());
    // Wait for input in short slices so that the loss of every output ends the wait, as
    // cancelling the blocking read does.
    pollfd p{input_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (all_failed.load())
        return Fail("capture-control-read", kFailingCode, HresultFromWin32(win32::kOperationAborted));
      continue;
    }
    for (auto& rec : VARO_TRY(reader.ReadRecordsBlocking())) {
      if (rec.header.kind == kControl) {
        if (!session.HandleControl(rec.control->letter, rec.control->layer, rec.control->value)) return {};
        continue;
      }
      EncodedInput input{rec.header.kind,  rec.header.flag == 1, rec.header.timestamp,  rec.header.duration,
                         rec.header.width, rec.header.height,    std::move(rec.payload)};
      VARO_TRY(session.HandlePicture(input));
    }
  }
}

}  // namespace

Outcome<> RunEncodedVideoMode(ProductArguments args, int input_fd, int output_fd) {
  ProtocolWriter writer(output_fd);
  ProtocolRecordWriter records(writer);
  std::atomic<bool> all_failed{false};
  EncodedVideoSession::Hooks hooks;
  static_cast<OutputRunHooks&>(hooks) = StatusHooks(args, writer);
  hooks.all_outputs_failed = [&all_failed] { all_failed = true; };
  auto session = VARO_TRY(EncodedVideoSession::Start(
      EncodedVideoConfig{args.codec, args.adapter_index, args.mft_index, args.outputs}, records, hooks));
  ControlReader reader(input_fd);
  auto result = ReadEncodedInput(*session, reader, input_fd, all_failed);
  // The outputs are told first: their writes cut short by the stopped writer are no failures.
  session->RequestStop();
  writer.Stop();
  session->Stop();
  return result;
}

}  // namespace lumo::capture
