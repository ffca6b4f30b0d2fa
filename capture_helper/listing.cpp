#include "capture_helper/listing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "capture_helper/arguments.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/pulse.hpp"
#include "capture_helper/text.hpp"
#include "capture_helper/x11_display.hpp"

namespace lumo::capture {
namespace {
constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kMaxMicrophones = 64;

bool WriteStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
}  // namespace

void SortSources(std::vector<CaptureSource>& sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const CaptureSource& a, const CaptureSource& b) {
    if (a.kind != b.kind) return a.kind == 1;
    if (a.kind == 1 && a.primary != b.primary) return a.primary;
    return a.title < b.title;  // byte order; a prefix sorts first
  });
}

std::string SourcesJson(const std::vector<CaptureSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    if (i) out += ',';
    if (s.kind == 1) {
      out += fmt::format(R"({{"kind":"display","sourceId":"{}","title":{}}})", s.source_id, JsonEscape(s.title));
    } else {
      out += fmt::format(R"({{"kind":"window","sourceId":"{}","pid":{},"creationTime":"{}","title":{}}})",
                         s.source_id, s.pid, s.creation_time, JsonEscape(s.title));
    }
  }
  return out + "]";
}

std::string MicrophonesJson(const std::vector<MicrophoneDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"id":{},"label":{}}})", JsonEscape(devices[i].id), JsonEscape(devices[i].label));
  }
  return out + "]";
}

int ListSources() {
  auto display = X11Display::Open();
  if (!display) return 2;
  const auto monitors = display->Monitors();
  if (!monitors) return 2;
  std::vector<CaptureSource> list;
  for (const auto& m : *monitors) {
    if (list.size() >= kMaxSources) break;
    if (m.name.empty()) continue;
    list.push_back(CaptureSource{1, m.id, 0, 0, m.name, m.primary});
  }
  const auto windows = display->ClientWindowsTopFirst();
  if (!windows) return 2;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto w : *windows) {
    if (list.size() >= kMaxSources) break;
    if (!display->WindowShown(w) || display->WindowOwned(w) || display->WindowIsToolLike(w)) continue;
    const std::string title = display->WindowTitle(w);
    const auto units = Utf16Length(title);
    if (units < 1 || units > 512) continue;
    const auto pid = display->WindowOwnerPid(w);
    if (!pid || *pid == 0 || *pid == self) continue;
    const auto ct = ReadProcessCreationTime(*pid);
    if (ct.error < 0 || ct.value == 0) continue;
    list.push_back(CaptureSource{0, w, *pid, ct.value, title, false});
  }
  SortSources(list);
  return WriteStdout(SourcesJson(list)) ? 0 : 2;
}

int ListMicrophones() {
  HRESULT error = 0;
  auto pulse = PulseConnection::Connect(error);
  if (!pulse) return 2;
  const auto sources = pulse->Sources();
  if (!sources) return 2;
  std::vector<MicrophoneDevice> devices;
  std::size_t position = 0;  // positions count capture sources only (monitors are not endpoints)
  for (const auto& s : *sources) {
    if (s.is_monitor) continue;
    if (position++ >= kMaxMicrophones) break;
    if (s.name.empty()) continue;
    // A label that is not valid text prints empty, as the listing's strict conversion does.
    devices.push_back(MicrophoneDevice{s.name, IsValidUtf8(s.description) ? s.description : std::string()});
  }
  return WriteStdout(MicrophonesJson(devices)) ? 0 : 2;
}

HRESULT VerifyMonitor(X11Display& display, std::uint64_t monitor) {
  if (monitor == 0) return E_INVALIDARG_;
  if (!display.FindMonitor(monitor)) return HresultFromWin32(win32::invalid_monitor_handle);
  return 0;
}

HRESULT VerifyWindowIdentity(X11Display& display, std::uint64_t window, std::uint64_t pid,
                             std::uint64_t creation_time) {
  if (window == 0) return E_INVALIDARG_;
  const HRESULT invalid_window = HresultFromWin32(win32::invalid_window_handle);
  if (window > 0xFFFFFFFFull) return invalid_window;
  const auto w = static_cast<xcb_window_t>(window);
  if (!display.WindowExists(w)) return invalid_window;
  const auto owner = display.WindowOwnerPid(w);
  if (!owner || *owner != pid) return invalid_window;
  if (pid == 0 || creation_time == 0) return E_INVALIDARG_;
  return VerifyProcessCreationTime(pid, creation_time);
}

}  // namespace lumo::capture
