#pragma once
// Private Xvfb displays of the helper's tests: started with "-displayfd", Xvfb picks a free
// display number itself and writes it on a pipe.

#include <poll.h>
#include <unistd.h>

#include <string>

namespace lumo::capture::testing {

// The display number read from the pipe's reading end (closed here); empty when none came
// within a minute (several servers starting at once on a busy machine have taken over 30 s).
inline std::string ReadXvfbDisplayNumber(int fd) {
  std::string number;
  pollfd p{fd, POLLIN, 0};
  char c;
  while (::poll(&p, 1, 60'000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fd);
  return number;
}

}  // namespace lumo::capture::testing
