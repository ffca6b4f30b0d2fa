// The floor under a viewer's share of the fan-out: what protecting one 1,200-byte RTP packet with
// SRTP (AES-128-CM + HMAC-SHA1-80, one context per viewer) and sending it with one sendmsg costs,
// per packet per viewer. The protection is the share's own sender, the cheapest the program has;
// the same work through libsrtp2 (as the WebRTC stack protects) is printed beside it. Only the
// sending thread's own CPU time counts.
//
// Two placements of the receivers:
// - loopback: a second thread of this process drains every viewer's socket, the packets sent as
//   fast as it keeps up;
//   srtp_floor [viewers [packets per viewer]]   (default 16 and 20000)
//   prints "floor_us_per_packet <µs>" and then "libsrtp2_us_per_packet <µs>".
// - placed as the share's viewers are: this process in the host's network namespace, one
//   receiving process per viewer behind a veth pair in a namespace of its own, each with its own
//   socket and a blocking receive, as a browser's network thread waits. The packets go at a
//   share's sizes and rate: frames of bitrate / fps bytes cut into 1,200-byte packets (the last
//   one shorter), each frame paced at 1.5 × the bitrate in bursts of what falls due within 5 ms,
//   every viewer's burst sent in turn. The receivers' wake-ups and the veth's receive path then
//   run on the sending thread as they do in a share, and are counted.
//   srtp_floor placed <viewers> <frames> <fps> <bitrate> <viewer address> <command...>
//   where <command...> starts a program in the viewers' namespace (e.g. ip netns exec NS);
//   prints "placed_floor_us_per_packet <µs>" and then "placed_libsrtp2_us_per_packet <µs>", the
//   sending thread's CPU over every packet sent; then, with the same run repeated for one viewer,
//   the marginal figures "placed_marginal_floor_us_per_packet <µs>" and
//   "placed_marginal_libsrtp2_us_per_packet <µs>": (CPU with <viewers> − CPU with 1) / (packets
//   with <viewers> − packets with 1), as the share bench prices its added viewers.
// Each figure is printed only after every packet arrived whole: the loopback drain checks the
// authentication tag's length, each placed receiver decrypts every packet with libsrtp2 and
// reports how many arrived and how many bytes decrypted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <srtp2/srtp.h>

#include "platform/webrtc/srtp_sender.hpp"

namespace {

constexpr int kPacket = 1200;
constexpr int kHeader = 12;  // the fixed RTP header
constexpr std::uint32_t kSsrc = 0x11223344u;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Viewer {
  srtp_t session = nullptr;
  std::optional<varo::platform::webrtc::SrtpSender> own;
  int sender = -1, receiver = -1;
  std::uint16_t seq = 0;
};

// Gives the viewer its protection with `key`: our sender (`own`) or a libsrtp2 session. The
// failure's text, or nothing.
const char* start_protection(Viewer& v, unsigned char (&key)[SRTP_MASTER_KEY_LEN], bool own) {
  if (own) {
    auto made = varo::platform::webrtc::SrtpSender::create(varo::platform::webrtc::SrtpSuite::AesCm128Sha1_80,
                                                           std::span<const std::uint8_t>(key, sizeof key), kSsrc);
    if (!made) return "the own sender did not start";
    v.own.emplace(std::move(*made));
    return nullptr;
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key;
  policy.window_size = 1024;
  return srtp_create(&v.session, &policy) == srtp_err_status_ok ? nullptr : "libsrtp2 did not start";
}

// Stamps the RTP header (version 2, payload type 96, the viewer's next sequence number, 90 kHz
// timestamps 3000 apart), protects the packet with the viewer's sender and sends it: the work
// every floor times per packet per viewer.
void send_packet(Viewer& v, std::vector<unsigned char>& packet, int size, std::uint32_t picture, bool marker, int flags,
                 long& refused, long& send_failures) {
  packet[0] = 0x80;
  packet[1] = static_cast<unsigned char>(96 | (marker ? 0x80 : 0));
  packet[2] = static_cast<unsigned char>(v.seq >> 8);
  packet[3] = static_cast<unsigned char>(v.seq & 0xff);
  ++v.seq;
  const std::uint32_t ts = htonl(picture * 3000u), ssrc = htonl(kSsrc);
  std::memcpy(&packet[4], &ts, 4);
  std::memcpy(&packet[8], &ssrc, 4);
  int len = size;
  if (v.own) {
    auto protected_length = v.own->protect(packet, static_cast<std::size_t>(size));
    if (!protected_length) {
      ++refused;
      return;
    }
    len = static_cast<int>(*protected_length);
  } else if (srtp_protect(v.session, packet.data(), &len) != srtp_err_status_ok) {
    ++refused;
    return;
  }
  iovec iov{packet.data(), static_cast<std::size_t>(len)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (::sendmsg(v.sender, &msg, flags) != len) ++send_failures;
}

// One pass of `packets` packets to each of `viewers` loopback sockets, protected by our sender
// (`own`) or by libsrtp2; the sending thread's CPU µs per packet, nothing when a packet was lost.
std::optional<double> measure(int viewers, int packets, bool own) {
  std::vector<Viewer> all(static_cast<std::size_t>(viewers));
  std::vector<pollfd> drains;
  for (int i = 0; i < viewers; ++i) {
    Viewer& v = all[static_cast<std::size_t>(i)];
    unsigned char key[SRTP_MASTER_KEY_LEN];
    for (auto& b : key) b = static_cast<unsigned char>(std::rand());
    if (start_protection(v, key, own)) return std::nullopt;
    v.receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    ::setsockopt(v.receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(v.receiver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
    socklen_t len = sizeof at;
    ::getsockname(v.receiver, reinterpret_cast<sockaddr*>(&at), &len);
    v.sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::connect(v.sender, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
    drains.push_back({v.receiver, POLLIN, 0});
  }

  std::atomic<bool> sending{true};
  std::atomic<long> received{0}, protected_ok{0};
  std::thread drain([&] {
    std::vector<unsigned char> buf(4096);
    for (;;) {
      const bool last_round = !sending.load();
      ::poll(drains.data(), drains.size(), 50);
      bool any = false;
      for (auto& d : drains)
        for (ssize_t n; (n = ::recv(d.fd, buf.data(), buf.size(), 0)) > 0;) {
          any = true;
          received.fetch_add(1);
          // A protected packet carries the 10-byte authentication tag after the payload.
          if (n == kPacket + 10) protected_ok.fetch_add(1);
        }
      if (last_round && !any) break;
    }
  });

  std::vector<unsigned char> packet(kPacket + SRTP_MAX_TRAILER_LEN);
  const double cpu0 = thread_cpu_seconds();
  long send_failures = 0, refused = 0;
  for (int p = 0; p < packets; ++p) {
    for (auto& v : all) {
      // A fresh RTP packet each time: version 2, payload type 96, its own sequence number.
      std::memset(packet.data(), 0x5a, kPacket);
      send_packet(v, packet, kPacket, static_cast<std::uint32_t>(p), false, 0, refused, send_failures);
    }
    // Now and then the drain catches up, so no socket buffer overflows and drops packets.
    // A packet the kernel dropped never arrives: the wait is bounded and the count check fails.
    if (p % 64 == 63) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (received.load() < static_cast<long>(p + 1 - 64) * viewers && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  sending.store(false);
  drain.join();
  for (auto& v : all) {
    if (v.session) srtp_dealloc(v.session);
    ::close(v.sender);
    ::close(v.receiver);
  }
  const long total = static_cast<long>(packets) * viewers;
  if (send_failures != 0 || refused != 0 || protected_ok.load() != total) {
    std::fprintf(stderr,
                 "srtp_floor (%s): %ld of %ld packets arrived protected (%ld refused, %ld send failures): no figure\n",
                 own ? "own sender" : "libsrtp2", protected_ok.load(), total, refused, send_failures);
    return std::nullopt;
  }
  return cpu / static_cast<double>(total) * 1e6;
}

// The viewers' side of the placed floor: one process, one socket, a blocking receive. Tells its
// port on stdout ("ready <port>"), then, after `expected` packets or 10 s without one, how many
// arrived and how many payload bytes decrypted ("got <packets> <bytes>").
int receive(const char* key_hex, long expected) {
  unsigned char key[SRTP_MASTER_KEY_LEN];
  if (std::strlen(key_hex) != 2 * sizeof key) return 2;
  for (std::size_t i = 0; i < sizeof key; ++i) {
    unsigned v = 0;
    if (std::sscanf(key_hex + 2 * i, "%2x", &v) != 1) return 2;
    key[i] = static_cast<unsigned char>(v);
  }
  if (srtp_init() != srtp_err_status_ok) return 1;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = key;
  policy.window_size = 1024;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval idle{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  std::printf("ready %u\n", ntohs(at.sin_port));
  std::fflush(stdout);
  std::vector<unsigned char> buf(4096);
  long got = 0, bytes = 0;
  while (got < expected) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++got;
    int plain = static_cast<int>(n);
    if (srtp_unprotect(session, buf.data(), &plain) == srtp_err_status_ok) bytes += plain;
  }
  std::printf("got %ld %ld\n", got, bytes);
  std::fflush(stdout);
  srtp_dealloc(session);
  ::close(fd);
  return 0;
}

struct Receiver {
  pid_t pid = -1;
  int out = -1;  // the receiver's stdout
  std::string said;
};

// A line from the receiver's stdout within `ms`; empty when none came.
std::string read_line(Receiver& r, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (const auto nl = r.said.find('\n'); nl != std::string::npos) {
      std::string line = r.said.substr(0, nl);
      r.said.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{r.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(r.out, chunk, sizeof chunk);
    if (n <= 0) return {};
    r.said.append(chunk, static_cast<std::size_t>(n));
  }
}

// Ends a receiver: bounded wait for it to end by itself, then SIGTERM, then SIGKILL.
void reap(Receiver& r) {
  if (r.pid > 0) {
    for (int sig : {0, SIGTERM, SIGKILL}) {
      if (sig != 0) ::kill(r.pid, sig);
      bool gone = false;
      for (int i = 0; i < 50 && !gone; ++i) {
        gone = ::waitpid(r.pid, nullptr, WNOHANG) == r.pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (gone) break;
    }
    r.pid = -1;
  }
  if (r.out >= 0) ::close(r.out);
  r.out = -1;
}

struct Placement {
  int viewers, frames, fps;
  long bitrate;
  std::string address;
  std::vector<std::string> command;
};

struct PlacedCost {
  double cpu_seconds = 0;
  long packets = 0;
  double us_per_packet() const { return cpu_seconds / static_cast<double>(packets) * 1e6; }
};

std::optional<PlacedCost> measure_placed(const Placement& at, bool own) {
  // A frame's packet sizes and when each burst of it falls due, as the share's pacer sends them.
  const long frame_bytes = at.bitrate / 8 / at.fps;
  std::vector<int> sizes;
  for (long left = frame_bytes; left > 0; left -= kPacket - kHeader)
    sizes.push_back(static_cast<int>(std::min<long>(left, kPacket - kHeader)) + kHeader);
  const double pace = 1.5 * static_cast<double>(at.bitrate);
  std::vector<std::size_t> burst_starts;
  std::vector<std::chrono::nanoseconds> burst_at;
  {
    double bytes = 0;
    std::chrono::nanoseconds opened{-1'000'000'000};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::chrono::nanoseconds due(static_cast<long long>(8.0 * bytes / pace * 1e9));
      if (burst_starts.empty() || due > opened + std::chrono::milliseconds(5)) {
        burst_starts.push_back(k);
        burst_at.push_back(due);
        opened = due;
      }
      bytes += sizes[k] - kHeader;
    }
    burst_starts.push_back(sizes.size());
  }
  const long per_viewer = static_cast<long>(sizes.size()) * at.frames;
  long plain_per_viewer = 0;
  for (int s : sizes) plain_per_viewer += s;
  plain_per_viewer *= at.frames;

  char self[4096];
  const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) return std::nullopt;
  self[self_len] = '\0';

  std::vector<Viewer> all(static_cast<std::size_t>(at.viewers));
  std::vector<Receiver> receivers(all.size());
  auto give_up = [&](const char* why) -> std::optional<PlacedCost> {
    std::fprintf(stderr, "srtp_floor placed (%s): %s: no figure\n", own ? "own sender" : "libsrtp2", why);
    for (auto& r : receivers) reap(r);
    for (auto& v : all) {
      if (v.session) srtp_dealloc(v.session);
      if (v.sender >= 0) ::close(v.sender);
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    Viewer& v = all[i];
    unsigned char key[SRTP_MASTER_KEY_LEN];
    for (auto& b : key) b = static_cast<unsigned char>(std::rand());
    char hex[2 * SRTP_MASTER_KEY_LEN + 1];
    for (std::size_t b = 0; b < sizeof key; ++b) std::snprintf(hex + 2 * b, 3, "%02x", key[b]);
    if (const char* failed = start_protection(v, key, own)) return give_up(failed);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return give_up("no pipe");
    const std::string expected = std::to_string(per_viewer);
    std::vector<std::string> args = at.command;
    for (const char* a : std::initializer_list<const char*>{self, "receive", hex, expected.c_str()})
      args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    receivers[i].pid = pid;
    receivers[i].out = pipe_fds[0];
    if (pid < 0) return give_up("no receiver process");
    unsigned port = 0;
    const std::string ready = read_line(receivers[i], 10000);
    if (std::sscanf(ready.c_str(), "ready %u", &port) != 1 || port == 0) return give_up("a receiver did not start");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, at.address.c_str(), &to.sin_addr) != 1) return give_up("not an IPv4 address");
    v.sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::connect(v.sender, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return give_up("no route to a receiver");
  }

  std::vector<unsigned char> packet(kPacket + SRTP_MAX_TRAILER_LEN);
  long send_failures = 0, refused = 0;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const auto start_ns =
      std::chrono::seconds(start.tv_sec) + std::chrono::nanoseconds(start.tv_nsec) + std::chrono::milliseconds(50);
  const std::chrono::nanoseconds frame_gap(1'000'000'000LL / at.fps);
  const double cpu0 = thread_cpu_seconds();
  for (int f = 0; f < at.frames; ++f) {
    for (std::size_t b = 0; b + 1 < burst_starts.size(); ++b) {
      const auto due = start_ns + frame_gap * f + burst_at[b];
      const timespec wake{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(due).count()),
                          static_cast<long>((due % std::chrono::seconds(1)).count())};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
      }
      for (auto& v : all) {
        for (std::size_t k = burst_starts[b]; k < burst_starts[b + 1]; ++k) {
          const int size = sizes[k];
          // Distinct packets: each its own sequence number, timestamp and payload byte.
          std::memset(packet.data() + kHeader, static_cast<int>(v.seq & 0xff),
                      static_cast<std::size_t>(size - kHeader));
          send_packet(v, packet, size, static_cast<std::uint32_t>(f), k + 1 == sizes.size(), MSG_DONTWAIT, refused,
                      send_failures);
        }
      }
    }
  }
  const double cpu = thread_cpu_seconds() - cpu0;

  long arrived = 0, decrypted = 0, short_receivers = 0;
  for (auto& r : receivers) {
    long got = -1, bytes = -1;
    const std::string line = read_line(r, 15000);
    if (std::sscanf(line.c_str(), "got %ld %ld", &got, &bytes) != 2) {
      ++short_receivers;
    } else {
      arrived += got;
      decrypted += bytes;
    }
  }
  const long total = per_viewer * at.viewers;
  const long plain_total = plain_per_viewer * at.viewers;
  if (send_failures != 0 || refused != 0 || short_receivers != 0 || arrived != total || decrypted != plain_total) {
    char why[256];
    std::snprintf(why, sizeof why,
                  "%ld of %ld packets arrived, %ld of %ld bytes decrypted (%ld refused, %ld send failures, %ld "
                  "receivers silent)",
                  arrived, total, decrypted, plain_total, refused, send_failures, short_receivers);
    return give_up(why);
  }
  for (auto& r : receivers) reap(r);
  for (auto& v : all) {
    if (v.session) srtp_dealloc(v.session);
    ::close(v.sender);
  }
  return PlacedCost{cpu, total};
}

// (CPU with many − CPU with one) / (packets with many − packets with one); none where it cannot be
// taken.
std::optional<double> marginal(const std::optional<PlacedCost>& one, const std::optional<PlacedCost>& many) {
  if (!one || !many || many->packets <= one->packets) return std::nullopt;
  return (many->cpu_seconds - one->cpu_seconds) / static_cast<double>(many->packets - one->packets) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "receive") == 0) return receive(argv[2], std::atol(argv[3]));
  if (argc > 1 && std::strcmp(argv[1], "placed") == 0) {
    if (argc < 8) {
      std::fprintf(stderr,
                   "usage: srtp_floor placed <viewers> <frames> <fps> <bitrate> <viewer address> <command...>\n");
      return 2;
    }
    Placement at{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]), argv[6], {}};
    for (int i = 7; i < argc; ++i) at.command.emplace_back(argv[i]);
    if (at.viewers < 1 || at.frames < 1 || at.fps < 1 || at.bitrate < 8L * at.fps * kPacket) return 2;
    if (srtp_init() != srtp_err_status_ok) return 1;
    const auto own = measure_placed(at, true);
    const auto library = own ? measure_placed(at, false) : std::nullopt;
    if (!own || !library) return 1;
    std::printf("placed_floor_us_per_packet %.2f\n", own->us_per_packet());
    std::printf("placed_libsrtp2_us_per_packet %.2f\n", library->us_per_packet());
    if (at.viewers > 1) {
      Placement single = at;
      single.viewers = 1;
      const auto own_one = measure_placed(single, true);
      const auto library_one = own_one ? measure_placed(single, false) : std::nullopt;
      const auto own_marginal = marginal(own_one, own), library_marginal = marginal(library_one, library);
      if (!own_marginal || !library_marginal) return 1;
      std::printf("placed_marginal_floor_us_per_packet %.2f\n", *own_marginal);
      std::printf("placed_marginal_libsrtp2_us_per_packet %.2f\n", *library_marginal);
    }
    return 0;
  }
  const int viewers = argc > 1 ? std::atoi(argv[1]) : 16;
  const int packets = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (viewers < 1 || packets < 1) {
    std::fprintf(stderr, "usage: srtp_floor [viewers [packets per viewer]]\n");
    return 2;
  }
  if (srtp_init() != srtp_err_status_ok) return 1;
  const auto own = measure(viewers, packets, true);
  const auto library = measure(viewers, packets, false);
  if (!own || !library) return 1;
  std::printf("floor_us_per_packet %.2f\n", *own);
  std::printf("libsrtp2_us_per_packet %.2f\n", *library);
  return 0;
}
