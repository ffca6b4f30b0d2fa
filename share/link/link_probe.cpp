#include "share/link/link_check.hpp"

#include "net/exchange.hpp"

namespace varo::share::player_window {

runtime::Task<bool> probe_viewer_page(std::string origin) {
  auto status = co_await net::get_status(origin + "/healthz", 3, std::string(kProbeUserAgent));
  co_return !(status && *status >= 200 && *status <= 299);
}

}  // namespace varo::share::player_window
