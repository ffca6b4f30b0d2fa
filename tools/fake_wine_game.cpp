// Stands in for a game running under Proton: `fake-wine-game NAME` runs until it is ended, showing the
// process list a Windows program named NAME (its first argument is "C:\VaroFake\NAME", as Wine's
// loader shows the program it runs). It prints "ready" once it looks like that, and ends with the
// process that started it, so a test never leaves it behind.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0' || std::strchr(argv[1], '/') || std::strchr(argv[1], '\\')) {
    std::fprintf(stderr, "usage: fake-wine-game NAME   (an image name such as r5varo.exe)\n");
    return 2;
  }
  const std::string windows_path = std::string("C:\\VaroFake\\") + argv[1];
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (windows_path != argv[0]) {
    // Once more under the Windows name; the pid stays, so the starter's handle stays valid.
    char* args[] = {const_cast<char*>(windows_path.c_str()), argv[1], nullptr};
    ::execv("/proc/self/exe", args);
    std::perror("fake-wine-game: execv");
    return 1;
  }
  if (::getppid() == 1) return 0;  // the starter ended before the death signal was armed
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
