#pragma once
// The share's own (in-process) capture path. For now: the explanations of the numeric error codes
// that capture failures end in.
#include <optional>
#include <string_view>

namespace varo::media::capture::self_capture {

// The code as a failure report writes it ("0x80070005", "88890004", …) → a Chinese explanation
// with a remedy, or none for codes without one.
std::optional<std::string_view> hresult_hint(std::string_view code);

}  // namespace varo::media::capture::self_capture
