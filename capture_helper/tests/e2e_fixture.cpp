/*
 * Builds the private world the end-to-end tests run in and the tools they use there. A global test
 * environment starts a session bus, an X display with a window manager and a sound server, and
 * publishes their addresses through environment variables that later children inherit. Child wraps
 * fork, exec and pipes; reader threads collect its output under a mutex, and Wait joins them so
 * that the output is complete. On top of it sit helpers that run the capture program, split its
 * output into records and open test windows and tones.
 */
#include "capture_helper/tests/e2e_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "capture_helper/process_identity.hpp"
#include "capture_helper/pulse.hpp"
#include "capture_helper/tests/xvfb_display.hpp"
#include "core/testing/openbox.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture::e2e {
namespace {

// Thread body that drains one pipe until its end and then closes it, so it owns the descriptor.
// The caller passes either `bytes` or `text` and null for the other.
void ReadAll(int fd, std::mutex& mutex, std::vector<std::uint8_t>* bytes, std::string* text) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken after the blocking read, so Stdout and Stderr can be called while the child is silent.
    std::lock_guard lock(mutex);
    if (bytes) bytes->insert(bytes->end(), buf, buf + n);
    if (text) text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

class Environment : public ::testing::Environment {
 public:
  // The variables are set before the first child starts, because children take their environment
  // at the fork. HOME and the runtime directory point into the temporary directory, which keeps
  // the servers away from those of the user.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/lumo-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    StartBus();
    StartDisplay();
    StartSound();
  }

  // Stops things in reverse order of their start, so the display and sound server go before the
  // bus. Each child gets 2 s to end on SIGTERM before SIGKILL.
  void TearDown() override {
    wm_.kill();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      (*it)->Kill(SIGTERM);
      if ((*it)->Wait(2s) < 0) (*it)->Kill(SIGKILL);
    }
    // Destroying the children reaps those that had to be killed, before the directory with their
    // sockets is removed.
    children_.clear();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;

 private:
  // A session bus of the test's own: without one, programs on the display (ffplay through SDL)
  // autolaunch a bus that outlives the test.
  void StartBus() {
    const std::string socket = dir_ + "/bus";
    auto bus =
        Child::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}, false);
    ASSERT_TRUE(bus);
    children_.push_back(std::move(bus));
    // Waits up to 5 s (200 times 25 ms) for the socket, as the daemon is not ready when Start
    // returns.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  }

  void StartDisplay() {
    // A plain pipe without close-on-exec: Xvfb must inherit the write end, whose number it gets as
    // -displayfd.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto xvfb = Child::Start(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"},
        false);
    ::close(fds[1]);
    ASSERT_TRUE(xvfb);
    // The server picks a free display number itself and reports it through the pipe, so parallel
    // test runs do not collide.
    const std::string number = testing::ReadXvfbDisplayNumber(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    children_.push_back(std::move(xvfb));
    // Started after DISPLAY is set, since that variable tells the window manager which server to
    // join.
    const auto wm = varo::testing::start_openbox(wm_);
    ASSERT_TRUE(wm) << wm.error();
  }

  // The microphone "testmic" is fed from the monitor of the "game" sink, so one tone played there
  // serves both the microphone and the playback tests.
  void StartSound() {
    auto pulse =
        Child::Start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
                      "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=game rate=48000",
                      "--load=module-virtual-source source_name=testmic master=game.monitor "
                      "source_properties=device.description=LumoTestMic"},
                     true);
    ASSERT_TRUE(pulse);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      HRESULT error = 0;
      if (auto c = PulseConnection::Connect(error)) {
        const auto sources = c->Sources();
        // A connection alone is not enough: the loop goes on until the virtual microphone is
        // listed.
        ready = sources &&
                std::any_of(sources->begin(), sources->end(), [](const PulseSource& s) { return s.name == "testmic"; });
      }
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << "PulseAudio did not start: " << pulse->Stderr();
    // Handed over last, because the failure message above still reads the server's error output.
    children_.push_back(std::move(pulse));
  }

  // In start order, which TearDown relies on.
  std::vector<std::unique_ptr<Child>> children_;
  varo::process::Child wm_;
};

// Registered during static initialization, before the tests run. The test framework owns the
// object, and the directory is empty until SetUp has run.
Environment* const g_env = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

}  // namespace

std::string TempDir() { return g_env->dir_; }
std::string Exe() { return LUMO_CAPTURE_EXE; }

// Returns null when a pipe or the fork fails. A program that cannot be executed still gives a
// Child, which then exits with 127.
std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps children started later from inheriting these ends. Otherwise a second
  // helper would hold the first one's input open, and closing it here would not be seen as its
  // end. The copies made by dup2 do not carry the flag.
  if (pipes && (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))) return nullptr;
  std::unique_ptr<Child> c(new Child());
  c->started_ = std::chrono::system_clock::now();
  // Taken before the fork so the child can tell whether its parent died before the death signal
  // was set; in that case no signal would come.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Ended with the test process; SIGTERM lets Xvfb and PulseAudio remove their files.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (pipes) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    } else {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null pointer after the last argument.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  c->pid_ = pid;
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps just its own ends. With the child's ends closed here, the readers see the
    // end of the stream once the child is gone.
    c->in_ = in[1];
    // Both streams are drained all the time, so a child that writes a lot does not block on a full
    // pipe.
    c->out_thread_ = std::thread(ReadAll, out[0], std::ref(c->mutex_), &c->out_, nullptr);
    c->err_thread_ = std::thread(ReadAll, err[0], std::ref(c->mutex_), nullptr, &c->err_);
  }
  return c;
}

// The threads use the mutex and buffers of this object, so they must be joined before the members
// go away. Killing the child first lets their reads end.
Child::~Child() {
  if (!reaped_) {
    Kill(SIGKILL);
    Wait(5s);
  }
  CloseStdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

// A pipe may take part of the data, so it goes on from where the last write stopped. False means
// an error or an input that is already closed.
bool Child::Write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // Marks the input as closed, so a second call, or the one in the destructor, does nothing.
  in_ = -1;
}

void Child::Kill(int signal) {
  // After reaping, the id may belong to another process, so no signal is sent.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

// Polls every 10 ms. At the deadline it returns -1 and leaves the process running, so the caller
// decides whether to kill it. Later calls after the exit give the same code again.
int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  // Once these have ended, Stdout and Stderr hold everything the child wrote.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

std::vector<std::uint8_t> Child::Stdout() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::Start(argv, true);
}

// Writes the input, waits `close_after`, closes the input and then waits for the exit. After a
// timeout exit_code stays -1, but the output gathered until the kill is still returned.
RunResult RunHelper(const std::vector<std::string>& args, const std::vector<std::uint8_t>& input,
                    std::chrono::milliseconds close_after, std::chrono::milliseconds timeout) {
  auto child = StartHelper(args);
  RunResult r;
  if (!child) return r;
  if (!input.empty()) child->Write(input);
  if (close_after >= 0ms) {
    std::this_thread::sleep_for(close_after);
    child->CloseStdin();
  }
  r.exit_code = child->Wait(timeout);
  if (r.exit_code < 0) {
    child->Kill(SIGKILL);
    child->Wait(5s);
  }
  r.out = child->Stdout();
  r.err = child->Stderr();
  return r;
}

// Walks header by header, using the length in each to find the next. On a broken record it fails
// the test and returns the records before it.
std::vector<Record> ParseRecords(const std::vector<std::uint8_t>& bytes) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeaderSize) {
      ADD_FAILURE() << "stream ends within a header";
      break;
    }
    const bool magic = HasMagic(bytes.data() + at);
    Record r;
    r.header = DecodeHeader(bytes.data() + at);
    EXPECT_TRUE(magic);
    EXPECT_EQ(r.header.version, 2);
    at += kHeaderSize;
    // Without the magic the length field means nothing, so parsing stops instead of skipping by
    // it.
    if (!magic || bytes.size() - at < r.header.length) {
      ADD_FAILURE() << "stream ends within a payload";
      break;
    }
    r.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + r.header.length));
    at += r.header.length;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint8_t> ControlRecord(const std::string& text) {
  RecordHeader h;
  h.kind = kControl;
  return EncodeRecord(h, text);
}

std::uint64_t CreationTimeOf(pid_t pid) { return ReadProcessCreationTime(static_cast<std::uint64_t>(pid)).value; }

// Finds the window by its title, so titles must differ between windows open at the same time. If
// none appears within 200 tries 50 ms apart, `window` stays 0 and the caller has to check it.
TestWindow OpenTestWindow(const std::string& title) {
  TestWindow w;
  w.process = Child::Start({"ffplay", "-loglevel", "quiet", "-an", "-window_title", title, "-x", "640", "-y", "360",
                            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25"},
                           false);
  if (!w.process) return w;
  namespace x11 = varo::platform::x11;
  auto display = x11::Connection::open();
  for (int i = 0; i < 200 && display && !w.window; ++i) {
    if (auto list = x11::client_windows_top_first(**display))
      for (auto id : *list)
        if (x11::window_title(**display, id) == title && x11::window_shown(**display, id)) w.window = id;
    if (!w.window) std::this_thread::sleep_for(50ms);
  }
  // A few frames so the window shows the pattern, not an empty client area.
  std::this_thread::sleep_for(400ms);
  w.creation_time = CreationTimeOf(w.process->pid());
  return w;
}

std::unique_ptr<Child> PlayTone(int frequency) {
  const std::string file = TempDir() + "/tone" + std::to_string(frequency) + ".wav";
  // The 30 s sound file is made once per frequency and reused by later tests. A player falls
  // silent after that time, which limits how long a test can record.
  if (!std::filesystem::exists(file)) {
    auto sox = Child::Start({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file, "synth", "30", "sine",
                             std::to_string(frequency), "vol", "0.4"},
                            false);
    if (!sox || sox->Wait(20s) != 0) return nullptr;
  }
  // A buffer a loaded machine can keep filled: an underrun is a gap of silence in the tone.
  auto player = Child::Start({"paplay", "--device=game", "--latency-msec=250", file}, false);
  if (!player) return nullptr;
  HRESULT error = 0;
  auto pulse = PulseConnection::Connect(error);
  for (int i = 0; i < 100 && pulse; ++i) {
    // Looks for the sink input carrying the player's own process id, so another tone already
    // playing is not mistaken for it.
    if (auto inputs = pulse->SinkInputs())
      for (const auto& in : *inputs)
        if (in.pid && *in.pid == static_cast<std::uint32_t>(player->pid())) return player;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "paplay did not start playing";
  return player;
}

std::vector<std::int16_t> AudioOf(const std::vector<Record>& records) {
  std::vector<std::int16_t> pcm;
  for (const auto& r : records) {
    if (r.header.kind != kAudio) continue;
    const std::size_t at = pcm.size();
    // Bytes to 16-bit samples: a block of 3840 bytes adds 1920 samples, left and right in turn.
    pcm.resize(at + r.payload.size() / 2);
    std::memcpy(pcm.data() + at, r.payload.data(), r.payload.size());
  }
  return pcm;
}

}  // namespace lumo::capture::e2e
