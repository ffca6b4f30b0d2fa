/*
 * Builds a throwaway sound setup by changing this process's environment first and only then
 * starting the daemon. Every later pactl, sox and paplay child is started from that same
 * environment. Players are keyed by frequency, and the destructor undoes things in reverse:
 * players, daemon, environment.
 */
#include "media/tests/private_pulse.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace varo::media::testsupport {

using namespace std::chrono_literals;

PrivatePulse::PrivatePulse() {
  const auto run = dir_ / "run";
  std::filesystem::create_directories(run);
  // PulseAudio keeps its socket under the runtime folder, which is meant to belong to its user
  // alone, so replace drops the group and other bits left by the umask.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"XDG_RUNTIME_DIR", run.string()}, {"HOME", dir_.path().string()}, {"PULSE_SERVER", std::nullopt}}) {
    // getenv points into the environment itself, so the value is copied before setenv can
    // invalidate it. A variable that was unset is saved as nullopt, which differs from one set to
    // an empty string.
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  process::Spec spec;
  spec.program = "pulseaudio";
  // With -n the default startup script is skipped, so the daemon has only the socket module until
  // load_sink adds sinks.
  spec.args = {"--daemonize=no",    "--exit-idle-time=-1", "-n",
               "--disable-shm=yes", "--log-target=stderr", "--load=module-native-protocol-unix"};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto d = process::spawn(spec);
  if (!d) return;
  daemon_ = std::move(*d);
  // A spawned daemon may not be listening yet, so it is polled up to 100 times with 50 ms pauses,
  // 5 s plus the time pactl takes.
  for (int i = 0; i < 100; ++i) {
    if (pactl({"info"})) break;
    std::this_thread::sleep_for(50ms);
  }
}

PrivatePulse::~PrivatePulse() {
  players_.clear();
  daemon_.kill();
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

bool PrivatePulse::up() { return daemon_.running(); }

std::optional<std::string> PrivatePulse::pactl(std::vector<std::string> args) {
  process::Spec spec;
  spec.program = "pactl";
  spec.args = std::move(args);
  auto r = process::run(spec, 10s);
  if (!r || r->exit_code != 0) return std::nullopt;
  return r->out;
}

std::optional<std::string> PrivatePulse::load_sink(const std::string& name) {
  auto id = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000"});
  // Trims the newline pactl prints after the id: "7\n" becomes "7". Blank output gives npos + 1,
  // which is 0, and so an empty string.
  if (id) id->erase(id->find_last_not_of("\n ") + 1);
  return id;
}

bool PrivatePulse::play(int hz, const std::string& sink) {
  const auto wav = (dir_ / ("tone" + std::to_string(hz) + ".wav")).string();
  process::Spec sox;
  sox.program = "sox";
  sox.args = {"-n",  "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "120", "sine", std::to_string(hz),
              "vol", "0.3"};
  auto made = process::run(sox, 60s);
  if (!made || made->exit_code != 0) return false;
  process::Spec play;
  play.program = "paplay";
  play.args = {"--device=" + sink, "--latency-msec=20", wav};
  play.pipe_stdin = play.pipe_stdout = play.pipe_stderr = false;
  auto p = process::spawn(play);
  if (!p) return false;
  players_[hz] = std::move(*p);
  for (int i = 0; i < 100; ++i) {
    auto inputs = pactl({"list", "short", "sink-inputs"});
    // The short list has one line per stream, so with two players held, two newlines are enough.
    if (inputs && std::count(inputs->begin(), inputs->end(), '\n') >= static_cast<long>(players_.size())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void PrivatePulse::stop(int hz) { players_.erase(hz); }

}  // namespace varo::media::testsupport
