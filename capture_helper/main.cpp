// lumo-capture: one capture job per run, chosen by the command line.
#include <csignal>
#include <string>
#include <vector>

#include "capture_helper/entry.hpp"

int main(int argc, char** argv) {
  // A closed reading end must come back as a write error, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return lumo::capture::RunMain(args);
}
