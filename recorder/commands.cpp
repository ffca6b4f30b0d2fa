#include "recorder/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/capture/preview_stream.hpp"
#include "media/claims.hpp"
#include "media/display_list.hpp"
#include "media/encode/encoders.hpp"
#include "media/process_source.hpp"
#include "media/sources.hpp"
#include "recorder/mic_test.hpp"
#include "recorder/session_commands.hpp"
#include "recorder/settings.hpp"

namespace varo::recorder {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::varo::commands::Args;
using ::varo::commands::CallContext;

namespace commands {

std::vector<std::string> list_recent(const fs::path& folder, const std::optional<std::string>& recording) {
  struct Entry {
    fs::file_time_type time;
    std::string path;
  };
  std::vector<Entry> kept;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::lossy_utf8(it->path().filename().string());
    if (name.size() < 4 || !name.ends_with(".mp4") || name.ends_with(".frag.mp4")) continue;
    if (name.find("VT回放") != std::string::npos || name.find("Varo回放") != std::string::npos) continue;
    if (name.find("VT") == std::string::npos && name.find("Varo") == std::string::npos) continue;
    const std::string full = text::lossy_utf8((folder / it->path().filename()).string());
    if (recording && full == *recording) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    kept.push_back({t, full});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < 5; ++i) out.push_back(kept[i].path);
  return out;
}

}  // namespace commands

namespace {

// The file the running recording writes; none while nothing records.
std::optional<std::string> recording_output_path(RecorderState& state) {
  auto path = state.session.with([](SessionSlot& slot) -> std::optional<std::string> {
    if (!slot.handle || !slot.handle->shared()) return std::nullopt;
    return slot.handle->shared()->output_path.get();
  });
  return path ? *path : std::nullopt;
}

Result<json> recorder_settings(CallContext&, const Args&) { return (settings::load().to_json()); }

Result<json> recorder_save_settings(CallContext& ctx, const Args& args) {
  auto s = RecorderSettings::from_value(args.value("settings"));
  if (!s) return fail(::varo::commands::invalid_args("settings", ctx.command, s.error()));
  VARO_TRY(settings::save(*s));
  return json(nullptr);
}

Result<json> recorder_resolved_dir(CallContext&, const Args&) {
  return json(text::lossy_utf8(settings::effective_save_dir(settings::load().saveDir).string()));
}

Result<json> recorder_open_dir(CallContext&, const Args&) {
  const fs::path dir = settings::effective_save_dir(settings::load().saveDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The desktop's file manager stands in for Explorer: one argument, the folder.
  process::Spec spec{.program = "xdg-open", .args = {dir.string()}};
  if (auto r = process::launch_detached(spec); !r) return fail(fmt::format("打开目录失败：{}", r.error()));
  return json(nullptr);
}

Result<json> recorder_disk_info(CallContext&, const Args& args) {
  std::optional<std::string> dir = args.opt_text("saveDir");
  if (!dir) dir = settings::load().saveDir;
  auto free = media::encode::disk_free_bytes(settings::effective_save_dir(dir));
  return json{{"freeBytes", free ? json(*free) : json(nullptr)}};
}

Result<json> recorder_recent(CallContext& ctx, const Args&) {
  const fs::path dir = settings::effective_save_dir(settings::load().saveDir);
  const auto recording = recording_output_path(ctx.state_as<RecorderState>());
  return json(commands::list_recent(dir, recording));
}

Result<json> recorder_process_running(CallContext&, const Args& args) {
  return json(media::process_source::find_processes_by_name(args.text("executable")).has_value());
}

Result<json> recorder_display_defaults(CallContext&, const Args&) {
  return (
      media::sources::display_defaults(media::capture::desktop_capture::enumerate_outputs, media::sources::current_mode)
          .to_json());
}

Result<json> recorder_microphones(CallContext&, const Args&) {
  const auto exe = VARO_TRY(media::capture::helper_exe_path());
  const auto mics = VARO_TRY(media::capture::list_microphones(exe));
  json out = json::array();
  for (const auto& m : mics) {
    json e = json::object();
    e["id"] = m.id;
    e["label"] = m.label;
    out.push_back(std::move(e));
  }
  return (out);
}

Result<json> recorder_mic_test_start(CallContext& ctx, const Args& args) {
  auto& state = ctx.state_as<RecorderState>();
  const std::optional<std::string> device = args.opt_text("device");
  std::optional<MicTest> ended;
  auto outcome = state.mic_test.with([&](std::optional<MicTest>& slot) -> Status {
    if (slot) {
      // A test whose helper went away has sent its final events; the view's retry starts anew.
      if (!slot->ended->load()) return {};
      ended = std::move(slot);
      slot.reset();
    }
    const auto exe = VARO_TRY(media::capture::helper_exe_path());
    std::optional<std::string> dev;
    if (device && !text::trim_unicode(*device).empty()) dev = std::string(text::trim_unicode(*device));
    auto run = VARO_TRY(media::capture::start_microphone(exe, dev));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto holder = std::make_shared<media::capture::HelperStream>(std::move(run));
    auto thread = threads::spawn("varo-mic-test", [holder, stop, done] {
      audio_tracks::mic_test_loop(std::move(*holder), stop);
      done->store(true);
    });
    if (!thread) {
      media::capture::stop_helper(*holder);
      return fail("启动麦克风测试线程失败：" + text::errno_text_with_detail(EAGAIN));
    }
    slot = MicTest{stop, done, std::move(*thread)};
    return {};
  });
  if (ended) stop_mic_test(std::move(*ended));
  if (!outcome) return fail("麦克风测试状态锁损坏");
  VARO_TRY(std::move(*outcome));
  return json(nullptr);
}

Result<json> recorder_mic_test_stop(CallContext& ctx, const Args&) {
  auto& state = ctx.state_as<RecorderState>();
  auto taken = state.mic_test.with([](std::optional<MicTest>& slot) {
    std::optional<MicTest> t = std::move(slot);
    slot.reset();
    return t;
  });
  if (!taken) return fail("麦克风测试状态锁损坏");
  if (*taken) stop_mic_test(std::move(**taken));
  return json(nullptr);
}

runtime::Task<Result<json>> recorder_sources(CallContext, Args) {
  auto listed = co_await media::list_sources();
  std::vector<media::capture::CaptureSource> list;
  bool screen_area_only = false;
  if (listed)
    for (auto& e : *listed) {
      screen_area_only = screen_area_only || e.screenAreaOnly;
      list.push_back(std::move(e.source));
    }
  auto entries =
      media::sources::source_entries(list, media::capture::desktop_capture::enumerate_outputs, screen_area_only);
  if (!entries) co_return fail(entries.error());
  co_return (*entries);
}

runtime::Task<Result<json>> recorder_process_sources(CallContext, Args) {
  auto listed = co_await media::list_sources();
  std::vector<media::capture::CaptureSource> list;
  if (listed)
    for (auto& e : *listed) list.push_back(std::move(e.source));
  co_return (media::process_source::process_entries(list, media::process_source::executable_of));
}

Result<json> start_recorder_preview_stream(CallContext& ctx, const Args& args) {
  media::capture::preview_stream::StartRequest r;
  r.kind = args.text("kind");
  r.source_id = args.text("sourceId");
  r.pid = static_cast<std::uint32_t>(args.u64("pid"));
  r.creation_time = args.text("creationTime");
  auto opt32 = [&](const char* key) -> std::optional<std::uint32_t> {
    if (auto v = args.opt_u64(key)) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
  };
  r.width = opt32("width");
  r.height = opt32("height");
  r.fps = opt32("fps");
  VARO_TRY(
      media::capture::preview_stream::start(ctx.state_as<media::capture::preview_stream::PreviewStreamState>(), r));
  return json(nullptr);
}

Result<json> stop_recorder_preview_stream(CallContext& ctx, const Args&) {
  VARO_TRY(media::capture::preview_stream::stop(ctx.state_as<media::capture::preview_stream::PreviewStreamState>()));
  return json(nullptr);
}

}  // namespace

void register_states(::varo::commands::StateRegistry& states) {
  auto state = std::make_shared<RecorderState>();
  // Whether a recording is under way, for the replay buffer: a slot whose lock a holder broke
  // counts as not recording, as it did when the buffer read the slot itself.
  media::claims::register_recording_claim([weak = std::weak_ptr<RecorderState>(state)] {
    auto s = weak.lock();
    if (!s) return false;
    return s->session
        .with([](SessionSlot& slot) {
          return slot.handle && session::status(*slot.handle->shared()).phase != RecorderPhase::idle;
        })
        .value_or(false);
  });
  states.manage("RecorderState", std::move(state));
  states.manage("PreviewStreamState", std::make_shared<media::capture::preview_stream::PreviewStreamState>());
}

void register_commands(::varo::commands::CommandRegistry& registry) {
  // Saved replays are named with the recordings' template.
  media::settings::set_file_name_template_source([] { return settings::load().fileNameTemplate; });
  media::encode::register_encoder_commands(registry);
  register_session_commands(registry);
  registry.bind_sync("recorder_settings", recorder_settings);
  registry.bind_sync("recorder_save_settings", recorder_save_settings);
  registry.bind_sync("recorder_resolved_dir", recorder_resolved_dir);
  registry.bind_sync("recorder_open_dir", recorder_open_dir);
  registry.bind_sync("recorder_disk_info", recorder_disk_info);
  registry.bind_sync("recorder_recent", recorder_recent);
  registry.bind_sync("recorder_process_running", recorder_process_running);
  registry.bind_blocking("recorder_display_defaults", recorder_display_defaults);
  registry.bind_blocking("recorder_microphones", recorder_microphones);
  registry.bind_blocking("recorder_mic_test_start", recorder_mic_test_start);
  registry.bind_blocking("recorder_mic_test_stop", recorder_mic_test_stop);
  registry.bind_async("recorder_sources", recorder_sources);
  registry.bind_async("recorder_process_sources", recorder_process_sources);
  registry.bind_blocking("start_recorder_preview_stream", start_recorder_preview_stream);
  registry.bind_blocking("stop_recorder_preview_stream", stop_recorder_preview_stream);
}

}  // namespace varo::recorder
