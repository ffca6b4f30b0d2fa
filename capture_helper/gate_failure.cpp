#include "capture_helper/gate_failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace lumo::capture {

HRESULT HresultFromErrno(int err) {
  switch (err) {
    case 0: return E_FAIL_;
    case EPERM:
    case EACCES: return HresultFromWin32(win32::access_denied);
    case ESRCH:
    case EINVAL: return HresultFromWin32(win32::invalid_parameter);
    case ENOENT: return HresultFromWin32(2);
    case EBADF: return HresultFromWin32(win32::invalid_handle);
    case ENOMEM: return HresultFromWin32(win32::outofmemory);
    case EPIPE: return HresultFromWin32(win32::no_data);
    case ENOSPC: return HresultFromWin32(win32::disk_full);
    case EIO: return HresultFromWin32(win32::io_device);
    case ETIMEDOUT: return HresultFromWin32(win32::timeout);
    case ECANCELED: return HresultFromWin32(win32::operation_aborted);
    case ENOTSUP: return HresultFromWin32(win32::not_supported);
    default: return HresultFromWin32(win32::gen_failure);
  }
}

void ThrowGateFailure(const std::string& stage, const std::string& detail) {
  throw GateFailure(stage, detail, 0);
}

void ThrowIfFailed(HRESULT result, const std::string& stage) {
  if (result >= 0) return;
  throw GateFailure(stage, "Windows API returned a failing HRESULT", result);
}

std::string HresultText(HRESULT result) {
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(result));
}

}  // namespace lumo::capture
