#include "capture_helper/entry.hpp"

#include <unistd.h>

#include <exception>

#include "capture_helper/audio.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/preview.hpp"
#include "capture_helper/probe.hpp"
#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"
#include "capture_helper/protocol/protocol.hpp"
#include "capture_helper/still_service.hpp"
#include "capture_helper/video_modes.hpp"
#include "capture_helper/video_session.hpp"

namespace lumo::capture {

namespace {

void WriteReport(const std::string& text) {
  // Drop the last line feed: WriteDiagnosticLine adds it, and the report goes out in one write.
  WriteDiagnosticLine(std::string_view(text).substr(0, text.size() - 1));
}

// The one mode of this run; its failure travels back as a value.
Outcome<int> RunMode(const ProductArguments& a) {
  switch (a.mode) {
    case Mode::List: return ListSources();
    case Mode::ListMicrophones: return ListMicrophones();
    case Mode::Probe: VARO_TRY(WriteCapabilities()); return 0;
    // Standard output is binary on this system already; nothing to switch.
    case Mode::PreviewStream: return RunPreviewStream(a);
    case Mode::Preview: VARO_TRY(RunPreview(a)); return 0;
    case Mode::CaptureAudio:
    case Mode::CaptureMicrophone: VARO_TRY(RunAudioCapture(a)); return 0;
    case Mode::CaptureVideo: VARO_TRY(RunVideoCaptureSession(a)); return 0;
    case Mode::EncodedVideo: VARO_TRY(RunEncodedVideoMode(a)); return 0;
    case Mode::StillService: return RunStillService();
  }
  return 2;
}

Outcome<int> ParseAndRun(const std::vector<std::string>& args) {
  return RunMode(VARO_TRY(ParseProductArguments(args)));
}

}  // namespace

int RunMain(const std::vector<std::string>& args) {
  Outcome<int> result = 0;
  // Nothing of ours throws; what a library throws still ends in the failure report.
  try {
    result = ParseAndRun(args);
  } catch (const std::exception& e) {
    WriteReport(FailureReport("unclassified", e.what(), 0, true));
    return 3;
  } catch (...) {
    WriteReport(FailureReport("unclassified", "", 0, true));
    return 3;
  }
  if (result) return *result;
  const Failure& f = result.error();
  WriteReport(FailureReport(f.StageText(), f.detail, f.code, true));
  return f.Classified() ? 2 : 3;
}

}  // namespace lumo::capture
