#include "share/commands.hpp"

#include "media/claims.hpp"
#include "share/component_commands.hpp"
#include "share/player/player_window.hpp"
#include "share/session/session_commands.hpp"
#include "share/view_commands.hpp"

namespace varo::share {

namespace {

using varo::commands::Args;
using varo::commands::CallContext;
using json = nlohmann::ordered_json;

// The status keeps its key order until it leaves the command layer.
json plain(const nlohmann::ordered_json& o) { return json::parse(o.dump()); }

Result<json> nothing(Status s) {
  if (!s) return fail(s.error());
  return json(nullptr);
}

}  // namespace

void register_commands(varo::commands::CommandRegistry& registry) {
  // Which display the running share captures, for recordings and the replay buffer.
  media::claims::register_share_claim([]() -> media::claims::DisplayClaim {
    auto r = SESSION_SLOT.with([](std::unique_ptr<ShareSession>& s) -> media::claims::DisplayClaim {
      if (!s || s->phase != SharePhase::Sharing) return media::claims::NoSharedDisplay{};
      if (s->capture_config.window) return media::claims::SharedWindow{};
      return media::claims::SharedDisplay{s->display_index};
    });
    return r.value_or(media::claims::NoSharedDisplay{});
  });
  registry.bind_async("share_start", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    // Checked before anything else: a missing component leaves a running session untouched.
    if (auto ready = require_components(); !ready) co_return fail(ready.error());
    auto r = co_await commands::share_start(args.value("request"));
    if (!r) co_return fail(r.error());
    co_return plain(*r);
  });
  registry.bind_async("share_stop", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return plain(co_await commands::share_stop());
  });
  registry.bind_sync("share_status",
                     [](CallContext&, const Args&) -> Result<json> { return plain(commands::share_status()); });
  registry.bind_sync("share_request_keyframe",
                     [](CallContext&, const Args&) { return nothing(commands::share_request_keyframe()); });
  registry.bind_sync("share_set_bitrate", [](CallContext&, const Args& a) {
    return nothing(commands::share_set_bitrate(static_cast<std::uint8_t>(a.u64("layer")),
                                               static_cast<std::uint32_t>(a.u64("bitrate"))));
  });
  // Window capture here needs no system service that could have been switched off, so there is
  // never anything to report.
  registry.bind_sync("share_capture_service_check",
                     [](CallContext&, const Args&) -> Result<json> { return json::array(); });
  registry.bind_sync("share_retarget", [](CallContext&, const Args& a) -> Result<json> {
    auto r = commands::share_retarget(a.value("request"));
    if (!r) return fail(r.error());
    return plain(*r);
  });
  registry.bind_sync("share_retry_public_link", [](CallContext&, const Args&) -> Result<json> {
    auto r = commands::share_retry_public_link();
    if (!r) return fail(r.error());
    return plain(*r);
  });
  registry.bind_async("share_rotate_public_link", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto r = co_await commands::share_rotate_public_link();
    if (!r) co_return fail(r.error());
    co_return plain(*r);
  });
  player_window::register_commands(registry);
  register_component_commands(registry);
  register_share_view_commands(registry);
}

void register_states(varo::commands::StateRegistry& states) { player_window::register_states(states); }

}  // namespace varo::share
