// The live-data receiver under a flood of 1 KB JSON events, beside a bare Beast reader of the same
// stream in the same run: liveapi_bench [seconds [bytes]]   (default 10 1024)
// liveapi-client sends as fast as its socket takes; each event carries its monotonic send time.
// Printed per side: events per second that reached the event bus (or the bare reader), p50/p99
// latency from send to emit, CPU of this process (the app side) per second and its resident memory.
// A side whose count does not match what the client sent prints no figures.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_process.hpp"
#include "core/events.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "liveapi/receiver.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Send-to-arrival times of the events one side received.
struct Latencies {
  std::mutex mu;
  std::vector<std::uint64_t> ns;
  void add(const json& event) {
    auto t = event.find("t");
    if (t == event.end() || !t->is_number_unsigned()) return;
    const std::uint64_t now = monotonic_ns();
    std::lock_guard lk(mu);
    ns.push_back(now - t->get<std::uint64_t>());
  }
};

// The event bus's far end: what every window would be handed.
class BusEnd : public varo::events::Sink {
 public:
  explicit BusEnd(Latencies& l) : l_(l) {}
  void emit_all(std::string_view event, const json& payload) override {
    if (event == "liveapi-event") l_.add(payload);
  }
  void emit_to(std::string_view, std::string_view, const json&) override {}

 private:
  Latencies& l_;
};

struct Side {
  const char* name;
  bool ok = false;
  std::string why;
  double seconds = 0, events_per_s = 0, p50_ms = 0, p99_ms = 0, cpu_per_s = 0, rss = 0;
};

// Runs the client's flood against the port; the count it sent.
std::optional<std::uint64_t> flood(std::uint16_t port, int seconds, int bytes, std::string& why) {
  const std::string script = "flood " + std::to_string(seconds) + " " + std::to_string(bytes) + "\n";
  std::vector<std::uint8_t> input(script.begin(), script.end());
  auto out = varo::process::run({.program = LIVEAPI_CLIENT_EXE, .args = {"--port", std::to_string(port), "-"}},
                                std::chrono::seconds(seconds + 30), 1 << 20, input);
  if (!out) {
    why = out.error();
    return std::nullopt;
  }
  const auto at = out->out.find("flooded ");
  if (at == std::string::npos) {
    why = "client: " + out->out + out->err;
    return std::nullopt;
  }
  return std::stoull(out->out.substr(at + 8));
}

void finish(Side& side, Latencies& lat, std::uint64_t sent, double cpu, double wall) {
  std::lock_guard lk(lat.mu);
  if (lat.ns.size() != sent || sent == 0) {
    side.why = "received " + std::to_string(lat.ns.size()) + " of " + std::to_string(sent) + " events";
    return;
  }
  std::sort(lat.ns.begin(), lat.ns.end());
  side.ok = true;
  side.seconds = wall;
  side.events_per_s = static_cast<double>(sent) / wall;
  side.p50_ms = static_cast<double>(lat.ns[lat.ns.size() / 2]) / 1e6;
  side.p99_ms = static_cast<double>(lat.ns[lat.ns.size() * 99 / 100]) / 1e6;
  side.cpu_per_s = cpu / wall;
  side.rss = rss_mib();
}

// Waits until `done` holds, at most `limit`.
template <class F>
bool settle(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

Side run_receiver(int seconds, int bytes) {
  using namespace varo;
  Side side{"receiver"};
  Latencies lat;
  events::set_sink(std::make_shared<BusEnd>(lat));
  liveapi::LiveApiState state;
  const std::uint16_t port = free_port();
  auto started = liveapi::start_receiver(state, port, liveapi::app_callbacks());
  if (!started) {
    side.why = started.error();
    return side;
  }
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = flood(port, seconds, bytes, side.why);
  if (sent) {
    (void)settle([&] { return liveapi::current_status(state).events_received >= *sent; }, std::chrono::seconds(30));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto st = liveapi::current_status(state);
    if (st.parse_errors != 0 || st.events_forwarded != *sent) {
      side.why = "counters " + st.to_json().dump();
    } else {
      finish(side, lat, *sent, bench::cpu_seconds(RUSAGE_SELF) - cpu0, wall);
    }
  }
  (void)liveapi::stop_and_report(state, {});
  events::set_sink(nullptr);
  return side;
}

// The reference: Beast's own synchronous reader, parsing each event the same way.
Side run_bare(int seconds, int bytes) {
  Side side{"bare Beast"};
  Latencies lat;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread reader([&] {
    try {
      websocket::stream<tcp::socket> ws(io);
      acceptor.accept(ws.next_layer());
      ws.read_message_max(16u << 20);
      ws.accept();
      beast::flat_buffer buffer;
      for (;;) {
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec) break;
        const auto data = buffer.cdata();
        json v = json::parse(static_cast<const char*>(data.data()), static_cast<const char*>(data.data()) + data.size(),
                             nullptr, false);
        if (!v.is_discarded()) lat.add(v);
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
    }
  });
  const double cpu0 = varo::bench::cpu_seconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = flood(port, seconds, bytes, side.why);
  reader.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (sent) finish(side, lat, *sent, varo::bench::cpu_seconds(RUSAGE_SELF) - cpu0, wall);
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 1024;
  varo::runtime::start();
  Side a = run_receiver(seconds, bytes);
  Side b = run_bare(seconds, bytes);
  varo::runtime::stop();
  std::printf("%d s of %d-byte JSON events, as fast as liveapi-client sends them\n", seconds, bytes);
  std::printf("%-28s %16s %16s\n", "", a.name, b.name);
  auto row = [&](const char* label, double Side::*field, const char* fmt) {
    std::printf("%-28s", label);
    for (const Side* s : {&a, &b}) {
      if (!s->ok) {
        std::printf(" %16s", "-");
        continue;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, fmt, s->*field);
      std::printf(" %16s", buf);
    }
    std::printf("\n");
  };
  row("events per second", &Side::events_per_s, "%.0f");
  row("latency p50 (ms)", &Side::p50_ms, "%.3f");
  row("latency p99 (ms)", &Side::p99_ms, "%.3f");
  row("CPU (s per s)", &Side::cpu_per_s, "%.2f");
  row("resident memory (MiB)", &Side::rss, "%.1f");
  for (const Side* s : {&a, &b})
    if (!s->ok) std::printf("%s: no figures, the run failed: %s\n", s->name, s->why.c_str());
  return a.ok && b.ok ? 0 : 1;
}
