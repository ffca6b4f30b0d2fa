#pragma once
// Small helpers of the share commands and the recorder: the capture sources with whether their
// sound can be captured, and the reading of numeric source ids.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/capture/capture_client.hpp"
#include "media/recording_settings.hpp"

namespace varo::media {

struct SourceEntry {
  capture::CaptureSource source;
  bool audioSupported = false;
  // A window of a display server without Composite: only its area of the screen can be captured.
  bool screenAreaOnly = false;
};

// Said beside such a window in the source lists.
inline constexpr std::string_view kScreenAreaOnlyNote =
    "只能采集窗口所在的屏幕区域（X 显示服务器没有 Composite 扩展），挡在它上面的窗口也会被采进去";

// Decimal, or hexadecimal after "0x"/"0X"; one leading "+" allowed; white space around ignored.
std::optional<std::uint64_t> parse_u64_dec_or_hex(std::string_view text);

// A source's sound can be captured: a window's with process audio, a display's with system audio.
bool audio_supported(std::string_view kind, const capture::Capabilities& caps);

// The helper's sources in its order, each with audioSupported.
runtime::Task<Result<std::vector<SourceEntry>>> list_sources();

// A source as a start captures it; a process source never survives resolution: it becomes the
// process's first capturable window, else the primary display.
using ResolvedSource = std::variant<DisplaySource, WindowSource>;
runtime::Task<Result<std::optional<ResolvedSource>>> resolve_source(std::optional<RecorderSource> source);

}  // namespace varo::media
