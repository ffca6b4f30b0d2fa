#pragma once
// reg.exe as the performance tuner runs it, served in process from the registry store: the same
// argument lists, exit codes and output text (column layout, "0x" DWORDs, the English messages),
// so that what reads reg.exe's output reads this unchanged. No child process runs.
#include <string>
#include <vector>

namespace varo::platform {

// What a console tool run gave: its exit code and both output streams as bytes.
struct ToolRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

namespace reg_tool {

// "query" key [/v name] [/reg:64]; "add" key /v name /t REG_SZ|REG_DWORD /d data /f;
// "delete" key /v name /f. Keys start with HKCU\, HKEY_CURRENT_USER\, HKLM\ or HKEY_LOCAL_MACHINE\.
ToolRun run(const std::vector<std::string>& args);

}  // namespace reg_tool
}  // namespace varo::platform
