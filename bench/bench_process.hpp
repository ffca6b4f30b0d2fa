#pragma once
// Side programs of the benchmarks (display servers, window managers, reference encoders): started
// with no pipes so their chatter cannot fill a buffer and stall them; a benchmark that cannot start
// one has nothing honest to print, so it ends.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/process.hpp"

namespace varo::bench {

inline process::Child quiet(process::Spec s) {
  s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
  auto c = process::spawn(s);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace varo::bench
