#pragma once
// The reconcile watcher of the profile lock: each pass rereads the lock and profile.cfg and writes
// the locked values back when something outside changed them.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "gamefiles/profile_lock.hpp"

namespace varo::profile_cfg {

struct PassOutcome {
  enum class Kind { Nothing, Failure, Note } kind = Kind::Nothing;
  std::string text;
};

class LockReconciler {
 public:
  PassOutcome pass();
  // One pass and its log line: a failure once per distinct text in a row, every note.
  PassOutcome pass_and_log();

 private:
  std::optional<std::string> last_failure_;
  // The lock whose read-only guard did not take on this file (a file system that keeps `w`): its
  // writable file no longer counts as changed, else it would be rewritten every pass forever.
  std::optional<ProfileLockFile> guard_failed_for_;
};

// Passes every `period` (counted from the end of the last) until `stop` is set, when given.
void run_lock_watcher(std::chrono::milliseconds period, const std::atomic<bool>* stop);

}  // namespace varo::profile_cfg
