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

namespace varo::test_seams {
// A whole number of seconds from a variable that only test builds read: the fallback in every
// other build, and when the variable is unset or not a positive number.
std::chrono::seconds seconds_or(const char* variable, std::chrono::seconds fallback);
}  // namespace varo::test_seams
