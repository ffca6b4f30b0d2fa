#pragma once
#include <string>

namespace varo::app {

// The program: headless recognition, the elevated helper, or the desktop application. Returns the
// process exit code.
int main_entry(int argc, char** argv);

}  // namespace varo::app
