#pragma once
// Test builds only: outside host names answered by the local fake world. Every HTTP client of the
// program reads the same two variables, so a test maps each name once.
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
