#include "share/session/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/applog.hpp"
#include "core/threads.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/encode/ffmpeg.hpp"
#include "share/publishing/publisher.hpp"
#include "share/server/http.hpp"
#include "share/session/audio_pump.hpp"
#include "share/session/video_pump.hpp"
#include "share/session/watchdogs.hpp"

namespace varo::share {

Guarded<std::unique_ptr<ShareSession>> SESSION_SLOT;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";
using namespace std::chrono_literals;
namespace asio = boost::asio;

std::uint64_t unix_time_100ns() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return units > 0 ? static_cast<std::uint64_t>(units) : 0;
}

// Follows the default playback device for a display's system sound (never for a window's).
std::shared_ptr<media::capture::DefaultDeviceWatch> start_device_watch(const VideoCaptureConfig& config,
                                                                       const async::Sender<AudioPumpCommand>& audio) {
  if (!config.audio || config.window) return nullptr;
  auto slot = std::make_shared<media::capture::DefaultDeviceWatch>();
  auto thread = threads::spawn("share-audio-device-watch", [slot, audio] {
    media::capture::default_device_watch_thread(
        slot, [audio](media::capture::AudioPumpEvent) { return audio.send(FollowDefaultDevice{}); });
  });
  if (!thread) return nullptr;
  thread->detach();
  return slot;
}

void remember_pid(media::capture::TrackedHelperPids& tracked, std::uint32_t pid) {
  std::lock_guard lk(tracked.mutex);
  if (!tracked.poisoned) tracked.pids.push_back(pid);
}

}  // namespace

SoundStart start_sound(const VideoCaptureConfig& config, const ShareCaptureOptions& options,
                       const std::filesystem::path& helper, SessionRecords& records,
                       media::capture::DefaultDeviceWatch* device_slot) {
  SoundStart out;
  if (config.audio) {
    auto run = media::capture::start_process_audio(helper, audio_target_of(config));
    if (run) {
      remember_pid(records.helper_pids, run->pid());
      if (device_slot) {
        auto device = media::capture::query_default_render_device();
        media::capture::set_bound_device(
            *device_slot, device ? std::optional<media::capture::RenderEndpoint>(std::move(*device)) : std::nullopt);
      }
      out.game.emplace(std::move(*run));
    } else {
      records.end_message.set(fmt::format("声音采集未能启动（画面继续）：{}", run.error()));
    }
  }
  records.audio_reader_counters.set(ReaderCounters{});
  if (!options.microphone) return out;
  const auto& device = options.microphone_device;
  if (!device) {
    out.microphone_label = "系统默认麦克风";
  } else {
    auto listed = media::capture::list_microphones(helper);
    std::string label = *device;
    if (listed) {
      for (const auto& m : *listed)
        if (m.id == *device) {
          if (!m.label.empty()) label = m.label;
          break;
        }
    } else {
      VARO_LOG("error", kModule, "麦克风名称查询失败，界面将显示端点 ID：{}", listed.error());
    }
    out.microphone_label = label;
  }
  auto mic = media::capture::start_microphone(helper, device);
  if (mic) {
    remember_pid(records.helper_pids, mic->pid());
    VARO_LOG("info", kModule, "麦克风采集已启动：{}（将与会场声音混音后发给观众）",
             device ? *device : "系统默认麦克风");
    out.microphone.emplace(std::move(*mic));
  } else {
    records.microphone_error.set(mic.error());
  }
  return out;
}

std::uint32_t rtp_clock_seed(std::uint64_t unix_time_100ns, std::uint32_t pid) {
  const auto sub_second = static_cast<std::uint32_t>(unix_time_100ns % 10'000'000);
  return sub_second * 0xCDAB8924u + pid;
}

std::optional<std::string> detect_lan_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket only picks the route; nothing is sent to the public DNS server.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET)
    return std::nullopt;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
  const std::uint32_t host = ntohl(v4.sin_addr.s_addr);
  if (host == 0 || (host >> 24) == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text);
}

std::string invite_path(const ViewerServerConfig& s) {
  std::string p = "/r/" + s.room;
  if (s.access_code) p += "?k=" + *s.access_code;
  return p;
}

void set_server_phase(ShareSession& session, ServerPhase phase) {
  if (session.tasks) session.tasks->server_phase.set(phase);
}

std::unique_ptr<ShareSession> take_session() {
  return SESSION_SLOT.with([](std::unique_ptr<ShareSession>& s) { return std::move(s); }).value_or(nullptr);
}

namespace {

// Which capture runs, in the records the page reads.
void record_capture(SessionRecords& records, const StartedCapture& started) {
  if (std::holds_alternative<SelfCapture>(started.capture)) {
    auto& h = *std::get<SelfCapture>(started.capture).handle;
    const auto info = h.encoder_info->snapshot();
    records.video_source.set(VideoSourceMode::Self);
    records.self_capture_status.with([&](SelfCaptureStatus& s) {
      s.active = true;
      s.encoder_id = std::string(media::encode::ffmpeg::kind_id(info.kind));
      s.encoder_label = std::string(media::encode::ffmpeg::kind_label(info.kind));
      s.explanation = info.note;
      s.stats = h.stats->snapshot();
    });
  } else {
    records.video_source.set(VideoSourceMode::Sidecar);
    records.helper_pids.pids.push_back(std::get<SidecarCapture>(started.capture).run->pid());
    records.self_capture_status.with([&](SelfCaptureStatus& s) { s.explanation = started.note; });
  }
}

// `self`: the program encodes the pictures itself (always H.264).
std::shared_ptr<SharePublisherState> make_publisher(const VideoCaptureConfig& config, const ViewerServerConfig& server,
                                                    const std::string& lan, bool self,
                                                    async::Sender<ViewerPeerEvent> events_tx) {
  auto keyframe_request = std::make_shared<std::atomic<bool>>(false);
  SharePublisherState::Init init;
  init.h264 = self || config.codec == CodecMode::H264;
  init.profile = config.source;
  init.ice_urls = server.ice_server_urls;
  init.lan_address = lan;
  if (server.bind_address != "0.0.0.0") init.media_bind_address = server.bind_address;
  init.keyframe_request = keyframe_request;
  init.viewer_events = events_tx;
  init.rtp_clock_start = rtp_clock_seed(unix_time_100ns(), static_cast<std::uint32_t>(::getpid()));
  auto publisher = std::make_shared<SharePublisherState>(std::move(init));
  // On "auto" the capture helper names its codec in its first report; viewers wait for it.
  publisher->codec_known.store(self || config.codec != CodecMode::Auto);
  events_tx.reset();  // the publisher holds the only sender
  return publisher;
}

// The tunnel parked by the previous share, or a task that starts one.
void start_public_link(ShareSession& session, SessionTasks& tasks, std::optional<tunnel::QuickTunnel> handed_over) {
  if (handed_over) {
    const std::string address = handed_over->public_address;
    session.tunnel->set(std::move(handed_over));
    session.public_link->set(PublicLinkInfo{PublicLinkState::Ready, address, std::nullopt});
    VARO_LOG("info", kModule, "[share] 已复用上一次共享的公网链接（驻留 10 分钟内），地址不变");
  } else {
    spawn_public_link_task(tasks, public_link_inputs(session, tasks));
  }
}

}  // namespace

runtime::Task<Result<std::unique_ptr<ShareSession>>> start_session(VideoCaptureConfig config, ViewerServerConfig server,
                                                                   ShareCaptureOptions options,
                                                                   std::filesystem::path helper,
                                                                   std::optional<tunnel::QuickTunnel> handed_over) {
  // What the helper can do.
  auto caps = media::capture::probe_capabilities(helper);
  if (!caps) co_return fail(caps.error());
  auto session = std::make_unique<ShareSession>();
  session->capabilities = **caps;

  // Listeners, the LAN invite link and the ready line (never with the access code).
  auto listeners = VARO_CO_TRY(bind_viewer_listeners(server));
  const std::string lan = detect_lan_ip().value_or("127.0.0.1");
  session->room = server.room;
  session->port = listeners->port;
  session->invite_path = invite_path(server);
  session->lan_invite_url = fmt::format("http://{}:{}{}", lan, session->port, session->invite_path);
  VARO_LOG("info", kModule, "[share] 会话就绪：房号 {} · 绑定 {}:{} · 局域网链接 {}（公网链接另见后续日志）",
           server.room, server.bind_address, session->port,
           fmt::format("http://{}:{}/r/{}", lan, session->port, server.room));

  // The video capture; a failure here closes the listeners as they go out of scope.
  auto started = choose_capture_path(options, helper, config);
  if (!started) co_return fail(started.error());

  // Records of the running capture.
  session->display_index = config.window ? 0 : find_display_by_name(options.source_title, options.display_index);
  auto records = std::make_shared<SessionRecords>();
  const bool self = std::holds_alternative<SelfCapture>(started->capture);
  record_capture(*records, *started);
  auto [events_tx, events_rx] = async::make_channel<ViewerPeerEvent>();
  auto publisher = make_publisher(config, server, lan, self, std::move(events_tx));

  // Control channels, the default-device watch and the first four tasks.
  auto tasks = std::make_unique<SessionTasks>();
  auto [video_tx, video_rx] = async::make_channel<VideoPumpCommand>();
  tasks->video_control = video_tx;
  auto [audio_tx, audio_rx] = async::make_channel<AudioPumpCommand>();
  if (config.audio) tasks->audio_control = audio_tx;
  auto device_slot = start_device_watch(config, audio_tx);
  VideoPumpStart pump{std::move(started->capture), config, options, helper, std::move(video_rx), publisher, records};
  tasks->video_pump = async::TaskHandle::spawn(video_pump(std::move(pump)));
  // A named record: GCC 12 destroys an aggregate built in a coroutine's argument list twice.
  NoViewerWatch watch{
      options.idle_period, options.watch_tick, options.pause_when_idle, publisher, records, video_tx, audio_tx};
  tasks->no_viewer_watchdog = async::TaskHandle::spawn(no_viewer_watchdog(std::move(watch)));
  tasks->viewer_events = async::TaskHandle::spawn(viewer_events(std::move(events_rx), video_tx, audio_tx));
  tasks->runtime_watchdog = async::TaskHandle::spawn(runtime_watchdog(publisher));

  // Sound and microphone runs and the audio pump; a failure here never fails the share.
  auto sound = start_sound(config, options, helper, *records, device_slot.get());
  session->microphone_label = std::move(sound.microphone_label);
  if (sound.game || sound.microphone) {
    AudioPumpStart audio{
        std::move(sound.game), std::move(sound.microphone), config,  helper,    options.microphone_device,
        options.microphone,    std::move(audio_rx),         records, publisher, device_slot};
    tasks->audio_pump = async::TaskHandle::spawn(audio_pump(std::move(audio)));
  } else {
    audio_rx.reset();
    if (device_slot) device_slot->stop.store(true);
  }

  // The public link: the tunnel parked by the previous share, or a task that starts one.
  session->public_link = std::make_shared<Guarded<PublicLinkInfo>>(PublicLinkInfo{
      options.public_link ? PublicLinkState::Starting : PublicLinkState::Off, std::nullopt, std::nullopt});
  session->loopback_error = listeners->loopback_error;
  if (options.public_link) start_public_link(*session, *tasks, std::move(handed_over));

  // The local server and the viewer upkeep.
  auto [phase_tx, phase_rx] = async::make_watch<ServerPhase>(ServerPhase::Serving);
  tasks->server_phase = std::move(phase_tx);
  tasks->local_server =
      async::TaskHandle::spawn(server::local_server_task(std::move(listeners), std::move(phase_rx), publisher));
  tasks->viewer_cleanup = async::TaskHandle::spawn(viewer_cleanup_watchdog(publisher));

  session->capture_config = config;
  session->audio_enabled = config.audio;
  session->microphone_enabled = options.microphone;
  session->publisher = std::move(publisher);
  session->records = std::move(records);
  session->tasks = std::move(tasks);
  session->started_at = std::chrono::steady_clock::now();
  session->phase = SharePhase::Sharing;
  co_return std::move(session);
}

runtime::Task<void> join_aborted_task(std::chrono::milliseconds grace, std::string_view label, async::TaskHandle task) {
  if (!task) co_return;
  const bool ended = co_await task.join_for(grace);
  if (!ended)
    VARO_LOG("error", kModule, "[share] 停止「{}」后任务仍未退出（已请求取消，放弃等待；它可能卡在同步阻塞调用里）",
             label);
}

runtime::Task<void> abort_and_join_task(std::chrono::milliseconds grace, std::string_view label,
                                        async::TaskHandle task) {
  task.cancel();
  co_await join_aborted_task(grace, label, std::move(task));
}

runtime::Task<void> join_or_abort_task(std::chrono::milliseconds first, std::chrono::milliseconds grace,
                                       std::string_view label, async::TaskHandle task) {
  if (!task) co_return;
  const bool ended = co_await task.join_for(first);
  if (!ended) co_await abort_and_join_task(grace, label, std::move(task));
}

namespace {

// Sends Stop to the video pump and waits for its answer; false when it cannot be asked or does
// not answer in time.
runtime::Task<bool> ask_pump_to_stop(async::Sender<VideoPumpCommand>& control) {
  if (!control) co_return false;
  auto [reply_tx, reply_rx] = async::make_channel<bool>();
  if (!control.send(StopPump{std::move(reply_tx)})) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (reply_rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

}  // namespace

runtime::Task<void> stop_session(std::unique_ptr<ShareSession> session) {
  if (!session) co_return;
  std::unique_ptr<SessionTasks> t = std::move(session->tasks);
  if (t) {
    t->public_link_stopped->store(true);
    async::TaskHandle public_link = std::move(t->public_link_task);
    public_link.cancel();
    t->server_phase.set(ServerPhase::StopAccepting);

    // Pages are told first, so a page whose connection now ends says the share is over instead of
    // trying to come back.
    publisher::end_share(*session->publisher);
    auto closing = async::TaskHandle::spawn(publisher::close_all_viewers(session->publisher));
    const bool closed = co_await closing.join_for(1s);
    if (!closed) {
      VARO_LOG("error", kModule, "关闭观众连接超时，继续回收共享会话");
      closing.cancel();
    }

    const bool answered = co_await ask_pump_to_stop(t->video_control);
    if (answered) co_await join_or_abort_task(1s, 500ms, "采集泵", std::move(t->video_pump));
    else co_await abort_and_join_task(500ms, "采集泵", std::move(t->video_pump));

    t->server_phase.set(ServerPhase::CloseConnections);
    co_await join_or_abort_task(1s, 500ms, "本地服务", std::move(t->local_server));
    t->audio_control.reset();
    co_await abort_and_join_task(500ms, "音频泵", std::move(t->audio_pump));
    co_await abort_and_join_task(500ms, "无人观看看护", std::move(t->no_viewer_watchdog));
    co_await abort_and_join_task(500ms, "观众清理看护", std::move(t->viewer_cleanup));
    co_await abort_and_join_task(500ms, "观众事件", std::move(t->viewer_events));
    co_await abort_and_join_task(500ms, "运行时看门狗", std::move(t->runtime_watchdog));
    co_await abort_and_join_task(500ms, "公网链接", std::move(public_link));
    t.reset();
  }
  // A tunnel the caller did not park stops with the session.
  auto session_tunnel = [s = session.get()] { stop_session_tunnel(*s); };
  co_await runtime::blocking("隧道停止", std::move(session_tunnel));
  if (session->publisher) {
    session->publisher->stopping.store(true);
    session->publisher->pacer_wake->notify_one();
  }
  if (session->records) media::capture::kill_tracked_helpers(session->records->helper_pids);
}

}  // namespace varo::share
