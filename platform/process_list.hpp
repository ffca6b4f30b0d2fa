#pragma once
// The process list as `tasklist /FI "IMAGENAME eq …"` answers it elsewhere: whether a program of
// an image name runs, read from /proc. A program under Wine or Proton is known by the Windows path
// of its first argument, a native one by its executable's name.
#include <string>
#include <string_view>
#include <vector>

namespace varo::platform::process_list {

// The image names one process answers to: its executable's file name and, when it runs under
// Wine, the file name of its Windows path.
std::vector<std::string> image_names(int pid);

// Whether any process answers to `image_name`, compared without regard to ASCII case; a native
// program also answers to its name with ".exe" (a Linux build of a tool has no extension). True
// when the process list cannot be read at all.
bool process_running(std::string_view image_name);

// The ids of the processes that answer to `image_name`, by the same rule.
std::vector<int> matching_pids(std::string_view image_name);

// Whether a process counts at all: always, except in test builds run with VARO_TEST_PROCESS_SCOPE,
// where only processes carrying the same value in their environment do (tests on one machine run
// stand-in games at the same time).
bool in_test_scope(int pid);

}  // namespace varo::platform::process_list
