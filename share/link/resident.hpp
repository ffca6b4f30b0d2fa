#pragma once
// The tunnel a finished share leaves running for the next one (for ten minutes), and the loopback
// port it forwards to, which stays held while the tunnel is parked: the public address never
// reaches whatever else might take that port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/threads.hpp"
#include "share/link/quick_tunnel.hpp"

namespace varo::share::commands {

// Holds 127.0.0.1:port and answers every request there with "503 Service Unavailable". The port
// may still be in use when the hold starts (a stopping share): it is bound as soon as it is free.
class PortHold {
 public:
  PortHold(std::uint16_t port, std::chrono::milliseconds bind_limit);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  std::uint16_t port() const;
  // Whether the port is held now; false once binding gave up.
  bool holding() const;
  // Waits until the hold is bound or has given up; true when bound.
  bool wait_bound(std::chrono::milliseconds limit) const;
  // The same wait, usable after the hold itself is gone (it then answers false at once).
  std::function<bool(std::chrono::milliseconds)> bound_waiter() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<threads::Thread> thread_;
};

// A tunnel parked this long ago or longer is not reused.
std::chrono::seconds resident_tunnel_lifetime();

struct TakenTunnel {
  tunnel::QuickTunnel tunnel;
  std::string kept;  // the text parked with it (the room of the share that parked it)
};

// Parks a running tunnel (a tunnel already parked is stopped first). A tunnel whose process has
// ended, or whose port cannot be held, is stopped instead.
void park_resident_tunnel(tunnel::QuickTunnel tunnel, std::string kept);
// The parked tunnel when it is younger than the lifetime; an older one is stopped. Its port is
// released for the caller to bind.
std::optional<TakenTunnel> take_resident_tunnel();
// Stops a parked tunnel; false when none was parked.
bool end_resident_tunnel();
// Whether a listener could bind the port on every address now.
bool port_bindable(std::uint16_t port);
// The loopback port of an origin "http://127.0.0.1:{port}".
std::optional<std::uint16_t> origin_port(std::string_view origin);

}  // namespace varo::share::commands
