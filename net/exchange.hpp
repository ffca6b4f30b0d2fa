#pragma once

namespace varo::net {

// Fills the core's single-exchange table (core/net_exchange.hpp) with this layer's client.
void install_exchange();

}  // namespace varo::net
