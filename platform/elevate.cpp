#include "platform/elevate.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/process.hpp"

namespace varo::platform::elevate {

long run_as_admin(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd) {
  process::Spec spec;
  spec.cwd = cwd;
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  if (::geteuid() == 0) {
    // Already privileged: the copy needs no confirmation.
    spec.program = program;
    spec.args = args;
  } else {
    // polkit asks the user, as the consent prompt does; a refusal ends pkexec with 126, which the
    // started copy's caller sees as a missing result.
    spec.program = "pkexec";
    spec.args.push_back(program.string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  if (!process::launch_detached(spec)) return errno != 0 ? errno : ENOENT;
  return 0;
}

}  // namespace varo::platform::elevate
