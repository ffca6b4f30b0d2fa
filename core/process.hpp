#pragma once
// Child processes: started from an argv array (never through a shell), stdio piped, every wait
// bounded, and a child that outlives its wait is killed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varo::process {

struct Spec {
  std::filesystem::path program;  // a path, or a bare name looked up in PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  bool new_process_group = true;  // so the whole tree can be ended together
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its handle is dropped is killed and reaped: no orphans.
  ~Child();

  int pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Takes ownership of a pipe end (the caller closes it).
  int release_stdout();
  int release_stderr();
  int release_stdin();

  bool write_stdin(std::span<const std::uint8_t> bytes);
  void close_stdin();

  // Exit code (128+signal for a signal) once it has ended; none while it runs.
  std::optional<int> try_wait();
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Ends the child (and its process group) at once and reaps it.
  void kill();
  bool running();
  // Leaves the child running; the handle forgets it.
  void detach();

 private:
  friend Result<Child> spawn(const Spec&);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  bool own_group_ = false;
  void close_fds();
};

Result<Child> spawn(const Spec& spec);

// Starts a program that outlives us and is never waited for (a file manager, a browser): it is
// re-parented at once so no zombie stays behind. Fails only when the program cannot be started.
Status launch_detached(const Spec& spec);

struct Output {
  int exit_code = -1;
  bool timed_out = false;  // the child was killed at the limit
  std::string out;
  std::string err;
  bool truncated = false;  // more than max_output bytes on a stream
};

// One-shot run: collects stdout and stderr (each up to max_output bytes), kills at the limit.
Result<Output> run(const Spec& spec, std::chrono::milliseconds limit, std::size_t max_output = 16 << 20,
                   std::span<const std::uint8_t> input = {});

// Process identity on this platform.
bool alive(int pid);
// Start time of a process in clock ticks since boot (/proc/<pid>/stat field 22); none when gone.
std::optional<std::uint64_t> start_ticks(int pid);
// Executable file name of a process (from /proc/<pid>/exe, else comm).
std::optional<std::string> image_name(int pid);
// Ends a process and all its descendants (SIGKILL), bounded; returns whether it is gone.
bool kill_tree(int pid, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
std::vector<int> children_of(int pid);
std::vector<int> all_pids();

// Locates a program in PATH (like execvp would).
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace varo::process
