// Runs one screen share from a request file with the share commands' own code, prints its status,
// and stops it on Ctrl-C (or "stop" on standard input).
//   varo-share <request.json> [--status-every MS]
// Lines read on standard input while it runs:
//   status | keyframe | bitrate <layer> <bps> | retarget <request.json> | stop
// Every answer is one line: "started {…}", "status {…}", "ok", "error <text>", "stopped {…}".
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.hpp"
#include "core/runtime.hpp"
#include "share/session/session_commands.hpp"
#ifdef VARO_TEST_BUILD
#include "share/publishing/stand_in_peer.hpp"
#endif

using namespace varo;
using namespace varo::share;

namespace {

int usage() {
  std::fprintf(stderr, "用法：varo-share <请求文件.json> [--status-every 毫秒]%s\n",
#ifdef VARO_TEST_BUILD
               " [--stand-in-peers]"
#else
               ""
#endif
  );
  return 2;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Result<nlohmann::json> read_request(const std::string& file) {
  auto text = VARO_TRY(jsonutil::read_text(file));
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("请求文件不是合法 JSON：" + file);
  return value;
}

// One command line from standard input; false once the share is to stop.
bool handle(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  auto answer = [](const Status& s) { say(s ? "ok" : "error " + s.error()); };
  if (word.empty()) return true;
  if (word == "stop") return false;
  if (word == "status") {
    say("status " + commands::share_status().dump());
  } else if (word == "keyframe") {
    answer(commands::share_request_keyframe());
  } else if (word == "bitrate") {
    unsigned layer = 0;
    std::uint32_t bps = 0;
    if (!(in >> layer >> bps) || layer > 255) return say("error 用法：bitrate <层> <码率>"), true;
    answer(commands::share_set_bitrate(static_cast<std::uint8_t>(layer), bps));
  } else if (word == "retarget") {
    std::string file;
    in >> file;
    auto req = read_request(file);
    if (!req) return say("error " + req.error()), true;
    auto r = commands::share_retarget(*req);
    say(r ? "status " + r->dump() : "error " + r.error());
#ifdef VARO_TEST_BUILD
  } else if (word == "close-viewers") {
    SESSION_SLOT.with([](auto& s) {
      if (s) stand_in::close_viewers(*s->publisher);
    });
    say("ok");
#endif
  } else {
    say("error 未知命令：" + word);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string request_file;
  long status_every = 0;
  bool stand_in_peers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--status-every" && i + 1 < argc) status_every = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--stand-in-peers") stand_in_peers = true;
    else if (request_file.empty() && !a.starts_with("--")) request_file = a;
    else return usage();
  }
  if (request_file.empty()) return usage();
#ifdef VARO_TEST_BUILD
  if (stand_in_peers) set_viewer_peer_factory(stand_in::make_factory());
#else
  if (stand_in_peers) return usage();
#endif

  // Ctrl-C and termination arrive as readable events, never in the middle of the share's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  runtime::start();

  auto request = read_request(request_file);
  if (!request) {
    say("error " + request.error());
    return 1;
  }
  auto started = runtime::block_on(commands::share_start(*request));
  if (!started) {
    say("error " + started.error());
    runtime::stop();
    return 1;
  }
  say("started " + started->dump());

  std::string pending;
  bool stdin_open = true;
  auto next_status = std::chrono::steady_clock::now() + std::chrono::milliseconds(status_every);
  for (bool running = true; running;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    const int timeout = status_every > 0 ? static_cast<int>(status_every) : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;  // no more commands; the share goes on until a signal
      } else {
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos && running; nl = pending.find('\n')) {
          running = handle(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    }
    if (status_every > 0 && std::chrono::steady_clock::now() >= next_status) {
      say("status " + commands::share_status().dump());
      next_status = std::chrono::steady_clock::now() + std::chrono::milliseconds(status_every);
    }
  }
  say("stopped " + runtime::block_on(commands::share_stop()).dump());
  runtime::stop();
  return 0;
}
