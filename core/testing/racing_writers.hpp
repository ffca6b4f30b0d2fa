#pragma once
// Two processes writing one file while this one reads it: what a user's second instance, the
// elevated copy or the watchdog does beside the app. Threads of one process would not show a fault
// of names shared across processes (each process stamps its own names).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/testing/temp_dir.hpp"

namespace varo::testing {

struct RaceResult {
  int reads = 0;
  int empty_or_bad = 0;  // reads that found the file there but not whole
  bool writers_ok = false;
};

// Starts two writer processes, each running `write(writer, round)` for `rounds` rounds, and reads
// `file` until both have ended; `whole` judges one read. The writers are killed when they have not
// ended within `limit` (the result then says so).
inline RaceResult race_two_writers(const std::filesystem::path& file, int rounds,
                                   const std::function<void(int writer, int round)>& write,
                                   const std::function<bool(const std::string&)>& whole,
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  RaceResult r;
  pid_t pids[2] = {-1, -1};
  for (int w = 0; w < 2; ++w) {
    pids[w] = ::fork();
    if (pids[w] == 0) {
      for (int i = 0; i < rounds; ++i) write(w, i);
      ::_exit(0);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int done = 0, ok = 0;
  bool alive[2] = {pids[0] > 0, pids[1] > 0};
  while (done < 2) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      ++r.reads;
      if (!whole(read_file(file))) ++r.empty_or_bad;
    }
    for (int w = 0; w < 2; ++w) {
      if (!alive[w]) continue;
      int status = 0;
      if (::waitpid(pids[w], &status, WNOHANG) == pids[w]) {
        alive[w] = false, ++done;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
      }
    }
    if (pids[0] <= 0 || pids[1] <= 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (int w = 0; w < 2; ++w)
        if (alive[w]) ::kill(pids[w], SIGKILL), ::waitpid(pids[w], nullptr, 0);
      break;
    }
  }
  r.writers_ok = ok == 2;
  return r;
}

}  // namespace varo::testing
