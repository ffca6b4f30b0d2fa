#pragma once
// The helper's one failure type and the HRESULT-style codes that its reports carry.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumo::capture {

using HRESULT = std::int32_t;

constexpr HRESULT hr(std::uint32_t value) { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK_ = 0;
inline constexpr HRESULT E_FAIL_ = hr(0x80004005u);
inline constexpr HRESULT E_INVALIDARG_ = hr(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY_ = hr(0x8007000Eu);
inline constexpr HRESULT E_UNEXPECTED_ = hr(0x8000FFFFu);

// Win32 error codes that the helper's failures are reported with.
namespace win32 {
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t outofmemory = 14;
inline constexpr std::uint32_t write_fault = 29;
inline constexpr std::uint32_t gen_failure = 31;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t no_data = 232;
inline constexpr std::uint32_t wait_timeout = 258;
inline constexpr std::uint32_t partial_copy = 299;
inline constexpr std::uint32_t operation_aborted = 995;
inline constexpr std::uint32_t io_device = 1117;
inline constexpr std::uint32_t process_aborted = 1067;
inline constexpr std::uint32_t not_found = 1168;
inline constexpr std::uint32_t invalid_window_handle = 1400;
inline constexpr std::uint32_t timeout = 1460;
inline constexpr std::uint32_t invalid_monitor_handle = 1461;
}  // namespace win32

// Win32 error code to HRESULT, the standard way (0x8007xxxx).
constexpr HRESULT HresultFromWin32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// errno to the nearest Win32 error, as an HRESULT.
HRESULT HresultFromErrno(int err);

class GateFailure : public std::runtime_error {
 public:
  GateFailure(std::string stage, const std::string& detail, HRESULT result)
      : std::runtime_error(detail), stage_(std::move(stage)), hresult_(result) {}
  const std::string& stage() const noexcept { return stage_; }
  HRESULT hresult() const noexcept { return hresult_; }

 private:
  std::string stage_;
  HRESULT hresult_;
};

[[noreturn]] void ThrowGateFailure(const std::string& stage, const std::string& detail);
void ThrowIfFailed(HRESULT result, const std::string& stage);

// "0x" plus 8 lower-case hexadecimal digits.
std::string HresultText(HRESULT result);

}  // namespace lumo::capture
