// The floor under a viewer's share of the fan-out: what protecting one 1,200-byte RTP packet with
// SRTP (AES-128-CM + HMAC-SHA1-80, one context per viewer) and sending it with one sendmsg costs,
// per packet per viewer. The protection is the share's own sender, the cheapest the program has;
// the same work through libsrtp2 (as the WebRTC stack protects) is printed beside it. Only the
// sending thread's own CPU time counts; a second thread drains the loopback sockets.
//   srtp_floor [viewers [packets per viewer]]   (default 16 and 20000)
// Prints "floor_us_per_packet <µs>" and then "libsrtp2_us_per_packet <µs>", each after checking
// that every packet arrived protected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include <poll.h>
#include <srtp2/srtp.h>

#include "platform/webrtc/srtp_sender.hpp"

namespace {

constexpr int kPacket = 1200;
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

// One pass of `packets` packets to each of `viewers` loopback sockets, protected by our sender
// (`own`) or by libsrtp2; the sending thread's CPU µs per packet, nothing when a packet was lost.
std::optional<double> measure(int viewers, int packets, bool own) {
  std::vector<Viewer> all(static_cast<std::size_t>(viewers));
  std::vector<pollfd> drains;
  for (int i = 0; i < viewers; ++i) {
    Viewer& v = all[static_cast<std::size_t>(i)];
    unsigned char key[SRTP_MASTER_KEY_LEN];
    for (auto& b : key) b = static_cast<unsigned char>(std::rand());
    if (own) {
      auto made = varo::platform::webrtc::SrtpSender::create(varo::platform::webrtc::SrtpSuite::AesCm128Sha1_80,
                                                             std::span<const std::uint8_t>(key, sizeof key), kSsrc);
      if (!made) return std::nullopt;
      v.own.emplace(std::move(*made));
    } else {
      srtp_policy_t policy;
      std::memset(&policy, 0, sizeof policy);
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      policy.ssrc.type = ssrc_any_outbound;
      policy.key = key;
      policy.window_size = 1024;
      if (srtp_create(&v.session, &policy) != srtp_err_status_ok) return std::nullopt;
    }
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
      packet[0] = 0x80;
      packet[1] = 96;
      packet[2] = static_cast<unsigned char>(v.seq >> 8);
      packet[3] = static_cast<unsigned char>(v.seq & 0xff);
      ++v.seq;
      const std::uint32_t ts = htonl(static_cast<std::uint32_t>(p) * 3000u), ssrc = htonl(kSsrc);
      std::memcpy(&packet[4], &ts, 4);
      std::memcpy(&packet[8], &ssrc, 4);
      int len = kPacket;
      if (v.own) {
        auto protected_length = v.own->protect(packet, kPacket);
        if (!protected_length) {
          ++refused;
          continue;
        }
        len = static_cast<int>(*protected_length);
      } else if (srtp_protect(v.session, packet.data(), &len) != srtp_err_status_ok) {
        ++refused;
        continue;
      }
      iovec iov{packet.data(), static_cast<std::size_t>(len)};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (::sendmsg(v.sender, &msg, 0) != len) ++send_failures;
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

}  // namespace

int main(int argc, char** argv) {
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
