#include "share/link/resident.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "core/threads.hpp"

namespace varo::share::commands {

using namespace std::chrono_literals;

namespace {
constexpr const char* kModule = "varo_vodorez_lib::share::commands";
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nContent-Length: 23\r\n\r\nshare is not running.\r\n";
}  // namespace

// ---- port hold ----

struct PortHold::State {
  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  enum class Phase { Binding, Bound, GaveUp, Stopped } phase = Phase::Binding;
  int wake[2] = {-1, -1};  // the owner writes to end the thread
};

namespace {

using HoldState = PortHold::State;

// A TCP socket bound to the address and port (reusing a port in TIME_WAIT), or -1.
int bind_tcp(in_addr_t host_order_address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host_order_address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bind_loopback(std::uint16_t port) {
  int fd = bind_tcp(INADDR_LOOPBACK, port);
  if (fd >= 0 && ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the request head (at most 8 KiB, at most 2 s, less when the hold ends) and answers 503.
void answer(int conn, int wake) {
  char buf[8192];
  std::size_t got = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  std::string_view seen;
  while (got < sizeof buf) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p[2] = {{conn, POLLIN, 0}, {wake, POLLIN, 0}};
    if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents) return;
    ssize_t n = ::read(conn, buf + got, sizeof buf - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
    seen = std::string_view(buf, got);
    if (seen.find("\r\n\r\n") != std::string_view::npos) break;
  }
  ignore_failure(::send(conn, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL) >= 0, "share",
                 "a visitor that left needs no answer");
  ::shutdown(conn, SHUT_WR);
}

void hold_loop(std::shared_ptr<HoldState> st, std::chrono::milliseconds bind_limit) {
  auto give_up_at = std::chrono::steady_clock::now() + bind_limit;
  int fd = -1;
  for (;;) {
    fd = bind_loopback(st->port);
    std::unique_lock lk(st->mu);
    if (st->phase == HoldState::Phase::Stopped) break;
    if (fd >= 0) {
      st->phase = HoldState::Phase::Bound;
      st->cv.notify_all();
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      st->phase = HoldState::Phase::GaveUp;
      st->cv.notify_all();
      break;
    }
    lk.unlock();
    pollfd p{st->wake[0], POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  while (fd >= 0) {
    pollfd p[2] = {{st->wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (!(p[1].revents & POLLIN)) continue;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn, st->wake[0]);
    ::close(conn);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

PortHold::PortHold(std::uint16_t port, std::chrono::milliseconds bind_limit) : state_(std::make_shared<State>()) {
  state_->port = port;
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    state_->phase = State::Phase::GaveUp;
    return;
  }
  auto th = threads::spawn("tunnel-port-hold", [st = state_, bind_limit] { hold_loop(st, bind_limit); });
  if (!th) {
    state_->phase = State::Phase::GaveUp;
    return;
  }
  thread_ = std::make_unique<threads::Thread>(std::move(*th));
}

PortHold::~PortHold() {
  {
    std::lock_guard lk(state_->mu);
    state_->phase = State::Phase::Stopped;
    state_->cv.notify_all();
  }
  if (state_->wake[1] >= 0)
    ignore_failure(::write(state_->wake[1], "x", 1) == 1, "share", "a full wake pipe has woken the thread already");
  // Joined here, so the port is free when the hold is gone.
  if (thread_) thread_->join();
  for (int& fd : state_->wake)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::uint16_t PortHold::port() const { return state_->port; }

bool PortHold::holding() const {
  std::lock_guard lk(state_->mu);
  return state_->phase == State::Phase::Bound;
}

bool PortHold::wait_bound(std::chrono::milliseconds limit) const { return bound_waiter()(limit); }

std::function<bool(std::chrono::milliseconds)> PortHold::bound_waiter() const {
  return [st = state_](std::chrono::milliseconds limit) {
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, limit, [&] { return st->phase != State::Phase::Binding; });
    return st->phase == State::Phase::Bound;
  };
}

// ---- the resident slot ----

namespace {

struct Resident {
  tunnel::QuickTunnel tunnel;
  std::string kept;
  std::chrono::steady_clock::time_point parked_at;
  std::unique_ptr<PortHold> hold;
  std::uint64_t generation = 0;
};

std::mutex g_mu;
std::optional<Resident>& slot() {
  static auto* s = new std::optional<Resident>();
  return *s;
}
std::uint64_t g_generation = 0;

std::optional<Resident> take_slot() {
  std::lock_guard lk(g_mu);
  return std::exchange(slot(), std::nullopt);
}

// Ends a parked tunnel that nobody took within its lifetime.
runtime::Task<void> expire(std::uint64_t generation, std::chrono::seconds after) {
  co_await runtime::sleep_for(after);
  std::optional<Resident> stale;
  {
    std::lock_guard lk(g_mu);
    if (slot() && slot()->generation == generation) stale = std::exchange(slot(), std::nullopt);
  }
  if (!stale) co_return;
  // Named locals, not temporaries of the co_await expression: GCC 12 destroys those twice.
  auto stop = [r = std::make_shared<Resident>(std::move(*stale))] { tunnel::kill_tunnel_process(r->tunnel); };
  co_await runtime::blocking("驻留隧道收尾", std::move(stop));
  VARO_LOG("info", kModule, "[share] 驻留隧道已超 10 分钟，丢弃（下次共享拉新隧道）");
}

// Ends a tunnel whose port could not be held: it must not forward to whatever has the port now.
runtime::Task<void> watch_hold(std::uint64_t generation, std::function<bool(std::chrono::milliseconds)> wait_bound) {
  auto wait = [wait_bound] { return wait_bound(std::chrono::seconds(20)); };
  auto bound = co_await runtime::blocking("驻留端口", std::move(wait));
  if (bound && *bound) co_return;
  std::optional<Resident> lost;
  {
    std::lock_guard lk(g_mu);
    if (slot() && slot()->generation == generation && !slot()->hold->holding())
      lost = std::exchange(slot(), std::nullopt);
  }
  if (!lost) co_return;
  VARO_LOG("info", kModule, "[share] 驻留端口 {} 被占用，收掉驻留隧道", lost->hold->port());
  tunnel::kill_tunnel_process(lost->tunnel);
}

}  // namespace

std::chrono::seconds resident_tunnel_lifetime() { return test_seams::seconds_or("VARO_TEST_TUNNEL_PARK_SECS", 600s); }

bool port_bindable(std::uint16_t port) {
  int fd = bind_tcp(INADDR_ANY, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::uint16_t> origin_port(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return std::nullopt;
  auto digits = origin.substr(prefix.size());
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

void park_resident_tunnel(tunnel::QuickTunnel t, std::string kept) {
  if (t.exited()) {
    VARO_LOG("info", kModule, "[share] 隧道进程已退出，不驻留（下次共享拉新隧道）");
    tunnel::kill_tunnel_process(t);
    return;
  }
  if (auto older = take_resident_tunnel()) tunnel::kill_tunnel_process(older->tunnel);
  auto port = origin_port(t.origin);
  if (!port) {
    tunnel::kill_tunnel_process(t);
    return;
  }
  std::uint64_t generation = 0;
  auto hold = std::make_unique<PortHold>(*port, std::chrono::seconds(15));
  auto waiter = hold->bound_waiter();
  {
    std::lock_guard lk(g_mu);
    generation = ++g_generation;
    slot() = Resident{std::move(t), std::move(kept), std::chrono::steady_clock::now(), std::move(hold), generation};
  }
  runtime::spawn(watch_hold(generation, std::move(waiter)));
  runtime::spawn(expire(generation, resident_tunnel_lifetime()));
}

std::optional<TakenTunnel> take_resident_tunnel() {
  auto r = take_slot();
  if (!r) return std::nullopt;
  r->hold.reset();  // the port is the caller's to bind again
  if (std::chrono::steady_clock::now() - r->parked_at < resident_tunnel_lifetime())
    return TakenTunnel{std::move(r->tunnel), std::move(r->kept)};
  tunnel::kill_tunnel_process(r->tunnel);
  VARO_LOG("info", kModule, "[share] 驻留隧道已超 10 分钟，丢弃（下次共享拉新隧道）");
  return std::nullopt;
}

bool end_resident_tunnel() {
  auto r = take_slot();
  if (!r) return false;
  r->hold.reset();
  tunnel::kill_tunnel_process(r->tunnel);
  return true;
}

}  // namespace varo::share::commands
