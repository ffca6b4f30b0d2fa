#pragma once
// The public link: the tunnel program run in its quick-tunnel mode against the share's loopback
// listener. One attempt starts the program with a private configuration file, reads its log from
// both output pipes until the public address is known and a connection is registered, and keeps
// relaying a throttled summary of the log while the tunnel runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "share/link/tunnel_log.hpp"

namespace varo::share::tunnel {

// What the starter and the two drain threads of one tunnel share.
struct TunnelPipes {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  int writers = 0;           // drain threads still reading
  bool reader_gone = false;  // the starter stopped listening
  std::atomic<bool> detached{false};
  std::atomic<bool> pipe_closed{false};
  std::mutex throttle_mu;
  LogThrottle throttle;
  std::string domain;  // hosts under it are never relayed
};

// A running tunnel. It owns its process: releasing it stops the process as kill_tunnel_process
// does and removes the configuration file.
struct QuickTunnel {
  QuickTunnel() = default;
  QuickTunnel(QuickTunnel&& o) noexcept;
  QuickTunnel& operator=(QuickTunnel&& o) noexcept;
  ~QuickTunnel();

  process::Child process;
  std::string public_address;  // "https://" + host
  std::string origin;
  std::filesystem::path config_path;
  std::vector<std::string> error_lines;
  std::uint32_t pid = 0;

  // The process has ended (asked without waiting).
  bool exited();
};

// "http2", or "quic" / "auto" when VARO_SHARE_TUNNEL_PROTOCOL says exactly that.
std::string tunnel_transport();
// The 14 arguments of one start.
std::vector<std::string> tunnel_arguments(const std::filesystem::path& config, const std::string& transport,
                                          const std::string& origin);
// The time one attempt waits for the address and a registered connection (45 s; a test seam in
// test builds: VARO_TEST_TUNNEL_ATTEMPT_SECS).
std::chrono::seconds tunnel_attempt_limit();

Result<QuickTunnel> start_quick_tunnel(const std::filesystem::path& program, const std::string& origin);
// Up to three attempts: early exits and silent starts are retried twice, 1.5 s apart.
Result<QuickTunnel> start_with_retries(const std::filesystem::path& program, const std::string& origin);
// Ends the process (bounded), reaps it, removes it from the children registry and deletes the
// configuration file. A tunnel already stopped returns at once.
void kill_tunnel_process(QuickTunnel& tunnel);

// The body of one drain thread: reads `fd` to its end (and closes it).
void drain_tunnel_pipe(int fd, std::shared_ptr<TunnelPipes> shared);

// The certificate failure text shown instead of retrying.
std::string certificate_failure_text(const std::string& error);

}  // namespace varo::share::tunnel
