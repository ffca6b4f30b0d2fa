#pragma once
// The privileged changes the elevated helper makes, one call per requested action. On this system:
// the two update services are the apt timers, USB selective suspend is usbcore's autosuspend, the
// wired adapter's energy saving is its EEE setting (ethtool), and routes carry no fixed metric.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "performance/elevated/request.hpp"

namespace varo::performance::elevation::actions {

using helper::ElevatedAction;
using helper::ElevatedActionResult;

// Reads the state, makes the change, writes one log line (standard error) and reports.
ElevatedActionResult execute(ElevatedAction action);

// "UsoSvc" and "wuauserv" stand for the timers that run the system's updates.
std::string service_unit(const std::string& service);
// The state word as the service manager's query shows it ("RUNNING", "STOPPED", …), "?" when
// unreadable, "?（sc query 失败）" when the query fails.
std::string service_state(const std::string& service);

// The start type of the screen capture service (2 automatic, 3 manual, 4 disabled).
Result<std::uint32_t> query_capture_service();

// The wired interface the route and energy-saving actions work on.
Result<std::string> physical_interface_key();
Result<std::string> find_ethernet_instance();
// "*EEE" and "EnableGreenEthernet" as a DWORD text ("0x0"/"0x1").
Result<std::string> reg_query_value(const std::string& instance, const std::string& name);
Result<std::string> set_nic_eee(std::uint32_t value);

// (AC, DC): 0 off, 1 on.
Result<std::pair<std::uint32_t, std::uint32_t>> read_usb_selective_suspend();
Result<std::string> write_usb_selective_suspend(std::uint32_t value);

#ifdef VARO_TEST_BUILD
// Where the helper keeps what it found before a change it will give back (default
// /var/lib/varo-vodorez, root's own).
void set_state_dir(std::filesystem::path dir);
#endif

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
Result<Guid> parse_guid(std::string_view text);
Result<Guid> active_power_scheme();

}  // namespace varo::performance::elevation::actions
