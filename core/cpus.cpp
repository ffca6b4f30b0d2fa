// Kept out of the threads library so the capture helper, which links only the base helpers, sizes
// its encoders by the same count.
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "core/threads.hpp"

namespace varo::threads {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace varo::threads
