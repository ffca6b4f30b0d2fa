#include "share/session/session_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/secure.hpp"
#include "core/text.hpp"
#include "share/server/http.hpp"

namespace varo::share::commands {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::commands";
constexpr std::string_view kLinkAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kGeneratedCodeLength = 16;
constexpr const char* kMinimised =
    "共享源窗口已最小化：窗口最小化时系统不再产生画面，观众将看不到内容。请恢复该窗口后再共享，或改用「显示器」类整屏源";

bool blank(std::string_view s) { return varo::text::trim_unicode(s).empty(); }

bool link_safe(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return kLinkAlphabet.find(c) != std::string_view::npos; });
}

std::optional<std::string> blank_to_none(const std::optional<std::string>& s) {
  if (!s || blank(*s)) return std::nullopt;
  return std::string(varo::text::trim_unicode(*s));
}

ojson status_of(const ShareSession& s) { return to_json(status_snapshot(s, collect_status(s))); }

#ifdef VARO_TEST_BUILD
// Test builds may shorten the no-viewer period so a pause can be watched within seconds.
void apply_test_timing(ShareCaptureOptions& o) {
  if (const char* ms = std::getenv("VARO_TEST_SHARE_IDLE_MS")) {
    const long v = std::strtol(ms, nullptr, 10);
    if (v > 0) {
      o.idle_period = std::chrono::milliseconds(v);
      o.watch_tick = std::min(o.watch_tick, std::chrono::milliseconds(std::max(50L, v / 4)));
    }
  }
}
#endif

ShareCaptureOptions capture_options(const ShareStartRequest& r) {
  ShareCaptureOptions o;
  o.source_title = r.sourceTitle;
  o.encoder = blank_to_none(r.encoder);
  o.display_index = r.displayIndex;
  o.video_source = parse_video_source(r.videoSource);
  o.microphone_device = blank_to_none(r.microphoneDevice);
  o.idle_period = std::chrono::seconds(20);
  o.pause_when_idle = r.pauseWhenIdle;
  o.public_link = r.publicLink;
  o.microphone = r.microphone;
#ifdef VARO_TEST_BUILD
  apply_test_timing(o);
#endif
  return o;
}

constexpr std::string_view kNoPublicLink = "本次共享开始时没有开启「公网快速链接」：请停止共享，勾选它后重新开始";

bool window_minimised(const VideoCaptureConfig& c) { return c.window && system_windows().minimised(c.sourceId); }

// The request argument read as the dispatcher reports its failures.
Result<ShareStartRequest> read_request(const nlohmann::json& raw, std::string_view command) {
  auto r = ShareStartRequest::deserialize(raw);
  if (!r) return fail(varo::commands::invalid_args("request", command, r.error()));
  return r;
}

std::uint64_t sub_second_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns % 1'000'000'000) : 0;
}

}  // namespace

Status check_room(std::string_view room) {
  if (!link_safe(room, 64)) return fail("房间号不合法：只能用 1–64 个英文字母、数字或 - . _");
  return {};
}

Status check_access_code(std::string_view code) {
  if (!link_safe(code, 128)) return fail("访问口令不合法：只能用 1–128 个英文字母、数字或 - . _");
  return {};
}

std::string generated_room(std::uint64_t ns) { return fmt::format("{:04}", ns % 9000 + 1000); }

Status send_video_control(ShareSession& session, VideoPumpCommand message) {
  if (!session.tasks || !session.tasks->video_control.send(std::move(message))) return fail("采集会话已结束");
  return {};
}

// The stop of a session the user ended: its tunnel stays for the next share (ten minutes).
runtime::Task<void> stop_and_park(std::unique_ptr<ShareSession> session) {
  if (auto t = park_tunnel_on_stop(*session)) {
    auto park = [held = std::make_shared<tunnel::QuickTunnel>(std::move(*t)), room = session->room] {
      park_resident_tunnel(std::move(*held), room);
    };
    co_await runtime::blocking("隧道驻留", std::move(park));
  }
  co_await stop_session(std::move(session));
}

runtime::Task<Result<ojson>> share_start(nlohmann::json raw) {
  auto request = VARO_CO_TRY(read_request(raw, "share_start"));
  // The running session goes first: a new request never finds an old one still holding the port.
  if (auto old = take_session()) co_await stop_and_park(std::move(old));
  auto helper = VARO_CO_TRY(media::capture::helper_exe_path());
  auto config = VARO_CO_TRY(validate_start_request(request));
  if (window_minimised(config)) co_return fail(kMinimised);

  // A parked tunnel serves the new share when it asks for a public link and the old port is free.
  auto take = [public_link = request.publicLink] { return take_tunnel_for_start(public_link); };
  auto taken = co_await runtime::blocking("隧道复用", std::move(take));
  if (!taken) co_return fail(taken.error());
  std::optional<TakenTunnel> parked = std::move(*taken);
  ViewerServerConfig server;
  server.room = request.room && !blank(*request.room) ? *request.room
                : parked                              ? parked->kept
                                                      : generated_room(sub_second_ns());
  VARO_CO_TRY(check_room(server.room));
  if (request.token && !blank(*request.token)) {
    VARO_CO_TRY(check_access_code(*request.token));
    server.access_code = *request.token;
  } else if (request.publicLink) {
    // A link that anyone on the internet can reach never goes out without a code.
    server.access_code = secure::random_text(kGeneratedCodeLength, kCodeAlphabet);
  }
  const std::string bind(varo::text::trim_unicode(request.bindAddress));
  server.bind_address = bind.empty() ? "0.0.0.0" : bind;
  server.ice_server_urls = request.publicLink ? default_ice_servers() : std::vector<std::string>{};
  server.port = request.port.value_or(0);
  server.loopback = true;
  std::optional<tunnel::QuickTunnel> handed_over;
  if (parked) {
    server.port = origin_port(parked->tunnel.origin).value_or(server.port);
    handed_over = std::move(parked->tunnel);
  }

  auto started = co_await start_session(config, server, capture_options(request), helper, std::move(handed_over));
  if (!started && parked) {
    VARO_LOG("info", kModule, "[share] 绑回驻留端口失败（{}），放弃复用、重新分配端口后重试", started.error());
    server.port = request.port.value_or(0);
    started = co_await start_session(config, server, capture_options(request), helper);
  }
  if (!started) co_return fail(started.error());
  const ojson status = status_of(**started);

  std::unique_ptr<ShareSession> displaced;
  bool stored = SESSION_SLOT.with([&](std::unique_ptr<ShareSession>& slot) {
    displaced = std::move(slot);
    slot = std::move(*started);
  });
  if (displaced) co_await stop_session(std::move(displaced));
  if (!stored) {
    co_await stop_session(std::move(*started));
    co_return fail("会话状态不可用");
  }
  co_return status;
}

runtime::Task<ojson> share_stop() {
  std::optional<ojson> status;
  std::unique_ptr<ShareSession> session;
  SESSION_SLOT.with([&](std::unique_ptr<ShareSession>& slot) {
    if (!slot) return;
    status = status_of(*slot);
    session = std::move(slot);
  });
  if (!session) co_return to_json(idle_status());
  co_await stop_and_park(std::move(session));
  (*status)["phase"] = "stopped";
  (*status)["running"] = false;
  co_return *status;
}

ojson share_status() {
  auto s = SESSION_SLOT.with([](const std::unique_ptr<ShareSession>& slot) -> std::optional<ojson> {
    if (!slot) return std::nullopt;
    return status_of(*slot);
  });
  if (!s || !*s) return to_json(idle_status());
  return **s;
}

Status share_request_keyframe() {
  auto r = SESSION_SLOT.with([](std::unique_ptr<ShareSession>& slot) -> Status {
    if (!slot) return fail("当前没有共享会话");
    return send_video_control(*slot, RequestKeyframe{});
  });
  if (!r) return fail("会话状态不可用");
  return *r;
}

Status share_set_bitrate(std::uint8_t layer, std::uint32_t bitrate) {
  auto r = SESSION_SLOT.with([&](std::unique_ptr<ShareSession>& slot) -> Status {
    if (!slot) return fail("当前没有共享会话");
    return send_video_control(*slot, SetBitrate{layer, bitrate});
  });
  if (!r) return fail("会话状态不可用");
  return *r;
}

Result<ojson> share_retarget(const nlohmann::json& raw) {
  auto request = VARO_TRY(read_request(raw, "share_retarget"));
  auto config = VARO_TRY(validate_start_request(request));
  if (window_minimised(config)) return fail(kMinimised);
  auto shared = std::make_shared<const VideoCaptureConfig>(std::move(config));
  auto r = SESSION_SLOT.with([&](std::unique_ptr<ShareSession>& slot) -> Result<ojson> {
    if (!slot) return fail("当前没有进行中的共享");
    if (slot->tasks) slot->tasks->audio_control.send(Retarget{shared});
    VARO_TRY(send_video_control(*slot, Retarget{shared}));
    return status_of(*slot);
  });
  if (!r) return fail("会话状态不可用");
  return *r;
}

Result<ojson> share_retry_public_link() {
  auto r = SESSION_SLOT.with([](std::unique_ptr<ShareSession>& slot) -> Result<ojson> {
    if (!slot || !slot->tasks) return fail("当前没有进行中的共享");
    auto& s = *slot;
    auto allowed = s.public_link->with([](PublicLinkInfo& info) -> Status {
      switch (info.state) {
        case PublicLinkState::Off: return fail(std::string(kNoPublicLink));
        case PublicLinkState::Starting: return fail("公网链接正在准备中，请稍候");
        case PublicLinkState::Ready: return fail("公网链接已就绪，无需重试");
        case PublicLinkState::Failed: break;
      }
      info = PublicLinkInfo{PublicLinkState::Starting, std::nullopt, std::nullopt};
      return {};
    });
    if (!allowed) return fail("公网链接状态不可用");
    VARO_TRY(*allowed);
    spawn_public_link_task(*s.tasks, public_link_inputs(s, *s.tasks));
    VARO_LOG("info", "varo_vodorez_lib::share", "正在重试公网快速链接…");
    return status_of(s);
  });
  if (!r) return fail("会话状态不可用");
  return *r;
}

runtime::Task<Result<ojson>> share_rotate_public_link() {
  // On a blocking worker: a parked tunnel is stopped here, under the session lock.
  auto body = [] {
    auto r = SESSION_SLOT.with([](std::unique_ptr<ShareSession>& slot) -> Result<ojson> {
      if (!slot || !slot->tasks) return fail("当前没有进行中的共享");
      auto& s = *slot;
      auto allowed = s.public_link->with([](PublicLinkInfo& info) -> Status {
        if (info.state == PublicLinkState::Off) return fail(std::string(kNoPublicLink));
        if (info.state == PublicLinkState::Starting) return fail("公网链接正在准备中，请稍候再换地址");
        info = PublicLinkInfo{PublicLinkState::Starting, std::nullopt, std::nullopt};
        return {};
      });
      if (!allowed) return fail("公网链接状态不可用");
      VARO_TRY(*allowed);
      // The parked tunnel would otherwise keep the old address alive.
      if (auto parked = take_resident_tunnel()) tunnel::kill_tunnel_process(parked->tunnel);
      spawn_public_link_task(*s.tasks, public_link_inputs(s, *s.tasks));
      VARO_LOG("info", "varo_vodorez_lib::share", "正在换一个新的公网地址…（旧链接立即失效，观众要用新链接）");
      return status_of(s);
    });
    if (!r) return Result<ojson>(fail("会话状态不可用"));
    return *r;
  };
  auto r = co_await runtime::blocking("换公网地址", std::move(body));
  if (!r) co_return fail(fmt::format("换公网地址任务执行失败：{}", r.error()));
  co_return std::move(*r);
}

bool stop_active_session_now() {
  auto session = take_session();
  if (!session) return false;
  set_server_phase(*session, ServerPhase::CloseConnections);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime::spawn([](std::unique_ptr<ShareSession> s, std::shared_ptr<std::promise<void>> d) -> runtime::Task<void> {
    co_await stop_session(std::move(s));
    d->set_value();
  }(std::move(session), done));
  // Quit waits for the stop within its own bounds (about ten seconds at the very worst).
  finished.wait_for(std::chrono::seconds(15));
  return true;
}

}  // namespace varo::share::commands
