#pragma once
// A test thread narrowed to fewer CPUs than it may use, for code that sizes its work by them.
#include <sched.h>

namespace varo::testing {

// Narrows the calling thread to its first `count` allowed CPUs and gives the old set back.
class AffinityScope {
 public:
  explicit AffinityScope(int count) {
    held_ = ::sched_getaffinity(0, sizeof old_, &old_) == 0;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &old_)) CPU_SET(cpu, &narrow), ++taken;
    applied_ = held_ && CPU_COUNT(&narrow) == count && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~AffinityScope() {
    if (held_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  bool applied() const { return applied_; }

 private:
  cpu_set_t old_{};
  bool held_ = false, applied_ = false;
};

}  // namespace varo::testing
