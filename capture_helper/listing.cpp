#include "capture_helper/listing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "capture_helper/process_identity.hpp"
#include "capture_helper/protocol/protocol.hpp"
#include "capture_helper/pulse.hpp"
#include "core/text.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture {

namespace x11 = varo::platform::x11;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kMaxMicrophones = 64;

bool WriteStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Control bytes escaped, UTF-8 kept as it is.
std::string Dump(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void SortSources(std::vector<CaptureSource>& sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const CaptureSource& a, const CaptureSource& b) {
    if (a.kind != b.kind) return a.kind == 1;
    if (a.kind == 1 && a.primary != b.primary) return a.primary;
    return a.title < b.title;  // byte order; a prefix sorts first
  });
}

std::string SourcesJson(const std::vector<CaptureSource>& sources) {
  Json list = Json::array();
  for (const auto& s : sources) {
    if (s.kind == 1) {
      list.push_back(Json{{"kind", "display"}, {"sourceId", std::to_string(s.source_id)}, {"title", s.title}});
    } else {
      list.push_back(Json{{"kind", "window"},
                          {"sourceId", std::to_string(s.source_id)},
                          {"pid", s.pid},
                          {"creationTime", std::to_string(s.creation_time)},
                          {"title", s.title}});
    }
  }
  return Dump(list);
}

std::string MicrophonesJson(const std::vector<MicrophoneDevice>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(Json{{"id", d.id}, {"label", d.label}});
  return Dump(list);
}

// A failed listing writes no failure report, but its one line on standard error is the reason the
// user is shown after "采集组件返回失败（--list）：".
int ListFailed(std::string_view reason) {
  WriteDiagnosticLine(reason);
  return 2;
}

varo::Result<std::string> SourcesListing(x11::Connection& x) {
  const auto monitors = x11::list_monitors(x);
  if (!monitors) return varo::fail("读取显示器列表失败：" + monitors.error());
  std::vector<CaptureSource> list;
  for (const auto& m : *monitors) {
    if (list.size() >= kMaxSources) break;
    if (m.name.empty()) continue;
    list.push_back(CaptureSource{1, m.id, 0, 0, m.name, m.primary});
  }
  const auto windows = x11::client_windows_top_first(x);
  if (!windows) return varo::fail("读取窗口列表失败");
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto w : *windows) {
    if (list.size() >= kMaxSources) break;
    if (!x11::window_shown(x, w) || x11::window_owned(x, w) || x11::window_is_tool_like(x, w)) continue;
    const std::string title = x11::window_title(x, w);
    const auto units = varo::text::utf16_length(title);
    if (units < 1 || units > 512) continue;
    const auto pid = x11::window_owner_pid(x, w);
    if (!pid || *pid == 0 || *pid == self) continue;
    const auto ct = ReadProcessCreationTime(*pid);
    if (ct.error < 0 || ct.value == 0) continue;
    list.push_back(CaptureSource{0, w, *pid, ct.value, title, false});
  }
  SortSources(list);
  return SourcesJson(list);
}

int ListSources() {
  auto display = x11::Connection::open();
  if (!display) return ListFailed(display.error());
  const auto listing = SourcesListing(**display);
  if (!listing) return ListFailed(listing.error());
  return WriteStdout(*listing) ? 0 : ListFailed("写出源列表失败");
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
    devices.push_back(
        MicrophoneDevice{s.name, varo::text::is_valid_utf8(s.description) ? s.description : std::string()});
  }
  return WriteStdout(MicrophonesJson(devices)) ? 0 : 2;
}

HRESULT VerifyMonitor(x11::Connection& display, std::uint64_t monitor) {
  if (monitor == 0) return kEInvalidArg;
  if (!x11::find_monitor(display, monitor)) return HresultFromWin32(win32::kInvalidMonitorHandle);
  return 0;
}

HRESULT VerifyWindowIdentity(x11::Connection& display, std::uint64_t window, std::uint64_t pid,
                             std::uint64_t creation_time) {
  if (window == 0) return kEInvalidArg;
  const HRESULT invalid_window = HresultFromWin32(win32::kInvalidWindowHandle);
  if (window > 0xFFFFFFFFull) return invalid_window;
  const auto w = static_cast<std::uint32_t>(window);
  if (!x11::window_exists(display, w)) return invalid_window;
  const auto owner = x11::window_owner_pid(display, w);
  if (!owner || *owner != pid) return invalid_window;
  if (pid == 0 || creation_time == 0) return kEInvalidArg;
  return VerifyProcessCreationTime(pid, creation_time);
}

}  // namespace lumo::capture
