#pragma once
// Test seams. Outside host names answered by the local fake world (test builds only; every HTTP
// client of the program reads the same two variables, so a test maps each name once), and time
// limits a test may shorten.
#ifdef VARO_TEST_BUILD
#include <optional>
#include <string>
#include <vector>

namespace varo::test_seams {

// VARO_TEST_HOST_MAP="host=127.0.0.1:port,other:443=127.0.0.1:port2" as "host:port:target:port"
// lines (the port of the host part may be empty: every port of that name). Loopback targets only,
// so the mapping can never send test traffic anywhere else.
std::vector<std::string> connect_to_lines();

// VARO_TEST_CA_FILE: the test CA that servers' certificates are checked against.
std::optional<std::string> ca_file();

}  // namespace varo::test_seams
#endif

#include <chrono>
#include <cstdint>
#include <string_view>

namespace varo::test_seams {
// A whole number of seconds from a variable that only test builds read: the fallback in every
// other build, and when the variable is unset or not a positive number.
std::chrono::seconds seconds_or(const char* variable, std::chrono::seconds fallback);
}  // namespace varo::test_seams

namespace varo::test_seams {
// The program's clocks. Test builds move each by an offset that unit tests, the test hook and
// serve-ui set, so cache ages and expiries can be tested without sleeping; other builds read the
// plain clocks.
std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point steady_now();
// Whole seconds and milliseconds since 1970 on the wall clock above (0 before 1970).
std::uint64_t unix_secs();
std::uint64_t unix_ms();
#ifdef VARO_TEST_BUILD
// Sets both offsets (from the real clocks); `advance_clocks` moves both on by the same amount.
void set_clock_offsets(std::chrono::milliseconds wall, std::chrono::milliseconds steady);
void advance_clocks(std::chrono::milliseconds by);
std::chrono::milliseconds wall_offset();
// Whether VARO_TEST_HOST_MAP maps this host name (any port) to the fake world.
bool host_mapped(std::string_view host);
#endif
}  // namespace varo::test_seams
