#include "core/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"

extern char** environ;

namespace varo::process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// argv and envp for exec, owning their strings; built before the child starts, so it only execs.
struct ExecArgs {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
  ExecArgs(const fs::path& exe, const Spec& spec) {
    argv_s.push_back(exe.string());
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto key = kv.substr(0, kv.find('='));
      bool drop = false;
      for (auto& u : spec.env_unset) drop |= key == u;
      for (auto& [k, v] : spec.env_set) drop |= key == k;
      if (!drop) env_s.emplace_back(kv);
    }
    for (auto& [k, v] : spec.env_set) env_s.push_back(k + "=" + v);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

std::optional<fs::path> find_in_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), status_(o.status_), own_group_(o.own_group_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill();
  close_fds();
}

void Child::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }
int Child::release_stdin() { return std::exchange(in_, -1); }

bool Child::write_stdin(std::span<const std::uint8_t> bytes) {
  if (in_ < 0) return false;
  return io::write_all(in_, bytes.data(), bytes.size()) == 0;
}

void Child::close_stdin() { close_fd(in_); }

std::optional<int> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode_status(st);
  else if (r < 0 && errno == ECHILD) status_ = -1;
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = 1ms;
  while (true) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
    if (step < 20ms) step *= 2;
  }
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(st);
}

bool Child::running() { return pid_ > 0 && !try_wait(); }

void Child::detach() {
  pid_ = -1;
  close_fds();
}

Result<Child> spawn(const Spec& spec) {
  auto exe = find_in_path(spec.program.string());
  if (!exe) return fail(fmt::format("找不到程序：{}", spec.program.string()));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto make = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((spec.pipe_stdin && !make(in)) || (spec.pipe_stdout && !make(out)) || (spec.pipe_stderr && !make(err))) {
    int e = errno;
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
    return fail(fmt::format("创建管道失败：{}", text::errno_text(e)));
  }

  ExecArgs ex(*exe, spec);

  // Spawned, not forked: a fork copies the page tables of this whole process (the web view's
  // and the media libraries' mappings among them) only for the child to throw them away at exec,
  // tens of milliseconds in a large process for every ffmpeg a save or a recording starts. The
  // child does only what the attributes and file actions say, and an exec that fails comes back
  // as posix_spawn's result.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto redirect = [&](bool piped, int fd, int target) {
    if (piped) posix_spawn_file_actions_adddup2(&actions, fd, target);
    else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
  };
  redirect(spec.pipe_stdin, in[0], 0);
  redirect(spec.pipe_stdout, out[1], 1);
  redirect(spec.pipe_stderr, err[1], 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Whatever this thread blocks or this process does with SIGPIPE, the child starts with nothing
  // blocked and SIGPIPE at its default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, ex.argv[0], &actions, &attr, ex.argv.data(), ex.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
    return fail(fmt::format("启动进程失败：{}", text::errno_text(spawned)));
  }
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  Child c;
  c.pid_ = pid;
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
  c.own_group_ = spec.new_process_group;
  return c;
}

Status launch_detached(const Spec& spec) {
  Spec s = spec;
  s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
  s.new_process_group = true;
  auto exe = find_in_path(s.program.string());
  if (!exe) return fail(fmt::format("找不到程序：{}", s.program.string()));
  // An intermediate child starts the program and exits at once; the program then belongs to init.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(text::errno_text(errno));
  ExecArgs ex(*exe, s);
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(text::errno_text(e));
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The program outlives us: it must not hold our log file, our own stdout or our pipes open.
    // Marked rather than closed, so that a failed exec can still report through its pipe.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(ex.argv[0], ex.argv.data(), ex.envp.data());
    int e = errno;
    // A forked child may not log; a report lost here reads as an exec that never ran (exit 127).
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) return fail(text::errno_text(child_errno));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("无法创建子进程");
  return {};
}

Result<Output> run(const Spec& spec, std::chrono::milliseconds limit, std::size_t max_output,
                   std::span<const std::uint8_t> input) {
  Spec s = spec;
  s.pipe_stdin = !input.empty();
  auto child = spawn(s);
  if (!child) return fail(child.error());
  if (!input.empty()) {
    child->write_stdin(input);
    child->close_stdin();
  }
  Output o;
  int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  std::string* bufs[2] = {&o.out, &o.err};
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd p[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    int r = ::poll(p, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < count; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got <= 0) {
        fds[i] = -1;
        continue;
      }
      std::size_t room = max_output > bufs[i]->size() ? max_output - bufs[i]->size() : 0;
      if (static_cast<std::size_t>(got) > room) o.truncated = true;
      bufs[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  if (o.timed_out) {
    child->kill();
  } else {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!child->wait_for(std::max(left, 0ms))) {
      o.timed_out = true;
      child->kill();
    }
  }
  o.exit_code = child->try_wait().value_or(-1);
  return o;
}

bool alive(int pid) {
  if (pid <= 0) return false;
  // A zombie has ended; only its parent has not collected it yet.
  const auto stat = procfs::read_stat(static_cast<std::uint64_t>(pid));
  return stat && stat->state != 'Z';
}

std::optional<std::uint64_t> start_ticks(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = procfs::read_stat(static_cast<std::uint64_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::optional<std::string> image_name(int pid) {
  if (pid <= 0) return std::nullopt;
  return procfs::image_name(static_cast<std::uint64_t>(pid));
}

std::vector<int> all_pids() { return procfs::all_pids(); }

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (int p : all_pids()) {
    const auto stat = procfs::read_stat(static_cast<std::uint64_t>(p));
    if (stat && static_cast<int>(stat->ppid) == pid) out.push_back(p);
  }
  return out;
}

bool kill_tree(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  // Stop the parent first so it cannot start new children while the tree is walked.
  ::kill(pid, SIGSTOP);
  std::vector<int> order{pid};
  for (std::size_t i = 0; i < order.size(); ++i)
    for (int c : children_of(order[i])) order.push_back(c);
  for (int p : order) ::kill(p, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (int p : order) any |= alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

}  // namespace varo::process
