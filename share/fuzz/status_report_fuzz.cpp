// Any bytes as a status record of the capture helper: the report never crashes the record it is
// applied to.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "share/session/status_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  varo::Guarded<std::optional<varo::share::VideoCaptureInfo>> info;
  (void)varo::share::apply_status_report(value, info);
  (void)varo::share::apply_status_report(value, info);
  return 0;
}
