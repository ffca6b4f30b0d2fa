#pragma once
// The helper's failures as values: the failure report's stage, its detail and the HRESULT-style
// code, carried in an expected-style Outcome up to the mode's entry, which writes the report.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace lumo::capture {

using HRESULT = std::int32_t;

constexpr HRESULT Hresult(std::uint32_t value) { return static_cast<HRESULT>(value); }

inline constexpr HRESULT kEFail = Hresult(0x80004005u);
inline constexpr HRESULT kEInvalidArg = Hresult(0x80070057u);
inline constexpr HRESULT kEOutOfMemory = Hresult(0x8007000Eu);
inline constexpr HRESULT kEUnexpected = Hresult(0x8000FFFFu);

// Win32 error codes that the helper's failures are reported with.
namespace win32 {
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kOutofmemory = 14;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kPartialCopy = 299;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kInvalidMonitorHandle = 1461;
}  // namespace win32

// Win32 error code to HRESULT, the standard way (0x8007xxxx).
constexpr HRESULT HresultFromWin32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// errno to the nearest Win32 error, as an HRESULT.
HRESULT HresultFromErrno(int err);

// One failure. A failure outside the report's stages (a malformed control text, a refused
// bitrate, a decoder's own refusal) has no stage: its report reads "stage=unclassified".
struct Failure {
  std::string stage;
  std::string detail;
  HRESULT code = 0;

  bool Classified() const { return !stage.empty(); }
  // The report's stage.
  std::string StageText() const { return stage.empty() ? std::string("unclassified") : stage; }
};

// A value or the failure that stopped it; dropping one unread does not compile.
template <class T = void>
using Outcome = varo::Expected<T, Failure>;

// A failure of `stage`; without a code its report has no "hresult=" line.
inline std::unexpected<Failure> Fail(std::string stage, std::string detail, HRESULT code = 0) {
  return std::unexpected(Failure{std::move(stage), std::move(detail), code});
}
// A failure outside the report's stages.
inline std::unexpected<Failure> FailPlain(std::string detail) {
  return std::unexpected(Failure{{}, std::move(detail), 0});
}
// The detail of a failure told by its code alone. The code keeps the Windows form the reader of
// the report expects; what failed here is a Linux call (a system call, PulseAudio, X, a codec).
inline constexpr const char* kFailingCode = "system or library call failed with the code below";
// A failing code of a step: kFailingCode at `stage`; success otherwise.
Outcome<> Check(HRESULT result, std::string_view stage);

// "0x" plus 8 lower-case hexadecimal digits.
std::string HresultText(HRESULT result);

// The failure report's lines, each ending in a line feed: what a failed run writes on standard
// error, and what the still service answers a failed request with.
std::string FailureReport(const std::string& stage, const std::string& detail, int hresult, bool with_detail);

}  // namespace lumo::capture
