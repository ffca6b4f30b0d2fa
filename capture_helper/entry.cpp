#include "capture_helper/entry.hpp"

#include <unistd.h>

#include <exception>

#include "capture_helper/arguments.hpp"
#include "capture_helper/audio.hpp"
#include "capture_helper/gate_failure.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/preview.hpp"
#include "capture_helper/probe.hpp"
#include "capture_helper/protocol.hpp"
#include "capture_helper/video_capture.hpp"

namespace lumo::capture {

std::string FailureReport(const std::string& stage, const std::string& detail, int hresult, bool with_detail) {
  std::string text = "result=window-capture-failed\nstage=" + stage + "\n";
  if (with_detail) text += "detail=" + (detail.empty() ? std::string("Unknown exception") : detail) + "\n";
  if (hresult < 0) text += "hresult=" + HresultText(hresult) + "\n";
  return text;
}

namespace {

void WriteReport(const std::string& text) {
  // Drop the last line feed: WriteDiagnosticLine adds it, and the report goes out in one write.
  WriteDiagnosticLine(std::string_view(text).substr(0, text.size() - 1));
}

int RunMode(const ProductArguments& a) {
  switch (a.mode) {
    case Mode::List: return ListSources();
    case Mode::ListMicrophones: return ListMicrophones();
    case Mode::Probe: WriteCapabilities(); return 0;
    default: break;
  }
  // Standard output is binary on this system already; nothing to switch.
  switch (a.mode) {
    case Mode::PreviewStream: return RunPreviewStream(a);
    case Mode::Preview: ThrowIfFailed(RunPreview(a), "capture-preview"); return 0;
    case Mode::CaptureAudio:
    case Mode::CaptureMicrophone: ThrowIfFailed(RunAudioCapture(a), "process-audio-capture"); return 0;
    case Mode::CaptureVideo: RunVideoCapture(a); return 0;
    case Mode::EncodedVideo: RunEncodedVideo(a); return 0;
    default: return 2;
  }
}

}  // namespace

int RunMain(const std::vector<std::string>& args) {
  try {
    return RunMode(ParseProductArguments(args));
  } catch (const GateFailure& f) {
    WriteReport(FailureReport(f.stage(), f.what(), f.hresult(), true));
    return 2;
  } catch (const std::exception& e) {
    WriteReport(FailureReport("unclassified", e.what(), 0, true));
    return 3;
  } catch (...) {
    WriteReport(FailureReport("unclassified", "", 0, true));
    return 3;
  }
}

}  // namespace lumo::capture
