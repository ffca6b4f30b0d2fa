#pragma once
// The helper's side of the elevation files: reading and checking a request, writing a result. The
// records are the client's (one definition for both sides).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/elevation/client.hpp"

namespace varo::performance::elevation::helper {

using ::varo::elevation::client::ElevatedActionResult;
using ::varo::elevation::client::ElevatedResultEnvelope;
using ::varo::elevation::client::RequestFile;

// The fixed actions, in the order whose position the stop-after-failure rule uses.
enum class ElevatedAction : std::uint8_t {
  MaintenancePause,
  MaintenanceRestore,
  UsbSelectiveSuspendDisable,
  UsbSelectiveSuspendRestore,
  NicEeeDisable,
  NicEeeRestore,
  RouteMetricAuto,
  RouteMetricRestore,
  CaptureServiceRepair,
};
inline constexpr std::array<std::string_view, 9> kActionIds = {"maintenance_pause",
                                                               "maintenance_restore",
                                                               "usb_selective_suspend_disable",
                                                               "usb_selective_suspend_restore",
                                                               "nic_eee_disable",
                                                               "nic_eee_restore",
                                                               "route_metric_auto",
                                                               "route_metric_restore",
                                                               "capture_service_repair"};
std::optional<ElevatedAction> action_from_id(std::string_view id);
std::string_view action_id(ElevatedAction action);
bool is_restore(ElevatedAction action);

// Largest request the helper reads; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// How old a request may be.
inline constexpr std::uint64_t kMaxRequestAgeMs = 120'000;

// The parser's description of the fault (member, line and column) on failure.
Result<RequestFile> parse_request(std::string_view text);
// The value checks, in order, first failure wins; `now_unix_ms` none = the clock lies before 1970.
Status validate_request(const RequestFile& request, std::optional<std::uint64_t> now_unix_ms);
Status validate_request(const RequestFile& request);
Result<std::string> serialize_result(const ElevatedResultEnvelope& envelope);

bool is_request_name(std::string_view file_name);
// The requestId a failure result takes from the request file's name ("" when it does not fit).
std::string request_id_from_name(std::string_view file_name);

}  // namespace varo::performance::elevation::helper
