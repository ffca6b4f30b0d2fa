#include "platform/elevate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/process.hpp"

namespace varo::platform::elevate {

std::vector<std::string> pkexec_args(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> out{program.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

long run_as_admin(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd, std::chrono::milliseconds limit) {
  process::Spec spec;
  spec.cwd = cwd;
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  std::filesystem::path pkexec = kPkexec;
  bool confirm = ::geteuid() != 0;
#ifdef VARO_TEST_BUILD
  // Test seam: a stand-in for polkit's launcher, used even as root.
  if (const char* env = std::getenv("VARO_TEST_PKEXEC"); env && *env == '/') pkexec = env, confirm = true;
#endif
  if (!confirm) {
    // Already privileged: the copy needs no confirmation.
    spec.program = program;
    spec.args = args;
  } else {
    spec.program = pkexec;
    spec.args = pkexec_args(program, args);
  }
  auto child = process::spawn(spec);
  if (!child) return errno != 0 ? errno : ENOENT;
  // The child is kept so that a dismissed prompt is known at once rather than as a missing answer.
  const auto code = child->wait_for(limit);
  if (!code) {
    child->kill();
    return kTimedOut;
  }
  if (confirm) {
    if (*code == 126) return kCancelled;  // the dialog was dismissed
    if (*code == 127) return EACCES;      // not authorised, or authentication failed
  }
  return 0;
}

}  // namespace varo::platform::elevate
