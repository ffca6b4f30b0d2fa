#include "capture_helper/protocol/failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace lumo::capture {

HRESULT HresultFromErrno(int err) {
  switch (err) {
    case 0: return kEFail;
    case EPERM:
    case EACCES: return HresultFromWin32(win32::kAccessDenied);
    case ESRCH:
    case EINVAL: return HresultFromWin32(win32::kInvalidParameter);
    case ENOENT: return HresultFromWin32(2);
    case EBADF: return HresultFromWin32(win32::kInvalidHandle);
    case ENOMEM: return HresultFromWin32(win32::kOutofmemory);
    case EPIPE: return HresultFromWin32(win32::kNoData);
    case ENOSPC: return HresultFromWin32(win32::kDiskFull);
    case EIO: return HresultFromWin32(win32::kIoDevice);
    case ETIMEDOUT: return HresultFromWin32(win32::kTimeout);
    case ECANCELED: return HresultFromWin32(win32::kOperationAborted);
    case ENOTSUP: return HresultFromWin32(win32::kNotSupported);
    default: return HresultFromWin32(win32::kGenFailure);
  }
}

Outcome<> Check(HRESULT result, std::string_view stage) {
  if (result >= 0) return {};
  return Fail(std::string(stage), kFailingCode, result);
}

std::string HresultText(HRESULT result) { return fmt::format("0x{:08x}", static_cast<std::uint32_t>(result)); }

std::string FailureReport(const std::string& stage, const std::string& detail, int hresult, bool with_detail) {
  std::string text = "result=window-capture-failed\nstage=" + stage + "\n";
  if (with_detail) text += "detail=" + (detail.empty() ? std::string("Unknown exception") : detail) + "\n";
  if (hresult < 0) text += "hresult=" + HresultText(hresult) + "\n";
  return text;
}

}  // namespace lumo::capture
