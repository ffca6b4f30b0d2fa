#include "media/claims.hpp"

#include <mutex>
#include <utility>

namespace varo::media::claims {

namespace {

// The holders are copied out before they are asked: a holder takes its own feature's locks, and
// none of those may be taken under this one.
std::mutex g_mu;
std::function<DisplayClaim()> g_share;
std::function<bool()> g_recording;

template <class F>
F copy_of(const F& f) {
  std::lock_guard lk(g_mu);
  return f;
}

}  // namespace

void register_share_claim(std::function<DisplayClaim()> holder) {
  std::lock_guard lk(g_mu);
  g_share = std::move(holder);
}

DisplayClaim shared_display() {
  auto holder = copy_of(g_share);
  return holder ? holder() : DisplayClaim(NoSharedDisplay{});
}

void register_recording_claim(std::function<bool()> holder) {
  std::lock_guard lk(g_mu);
  g_recording = std::move(holder);
}

bool recording_running() {
  auto holder = copy_of(g_recording);
  return holder && holder();
}

}  // namespace varo::media::claims
