#include "share/session/capture_path.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/encode/ffmpeg.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";
using namespace std::chrono_literals;

struct Target {
  std::optional<media::capture::self_capture::OwnCaptureSource> source;
  std::optional<std::string> problem;
};

Target find_target(const ShareCaptureOptions& o, const VideoCaptureConfig& c) {
  Target t;
  if (!c.window) {
    t.source = media::capture::self_capture::OwnCaptureSource{
        media::capture::self_capture::OwnDisplaySource{find_display_by_name(o.source_title, o.display_index)}};
    return t;
  }
  if (auto w = find_capture_window(system_windows(), c.sourceId, c.pid, o.source_title)) {
    t.source = media::capture::self_capture::OwnCaptureSource{
        media::capture::self_capture::OwnWindowSource{o.source_title, static_cast<std::uint32_t>(w->handle)}};
  } else {
    t.problem = fmt::format("没找到要采集的窗口（进程 {} · 标题「{}」）", c.pid, o.source_title);
  }
  return t;
}

Result<StartedCapture> start_sidecar(const std::filesystem::path& helper, const VideoCaptureConfig& c,
                                     std::optional<std::string> note) {
  VARO_LOG("info", kModule, "本次用侧车采集：{}", note ? *note : std::string("用户显式选择侧车"));
  auto args = VARO_TRY(build_capture_video_args(c));
  auto run = VARO_TRY(media::capture::spawn_helper(helper, args));
  ignore_failure(media::capture::send_control(run.stdin_fd(), media::capture::ControlCommand::key_frame_all()), kModule,
                 "the first pictures start with a key frame anyway; a helper that cannot read ends and is reported");
  return StartedCapture{SidecarCapture{std::make_unique<media::capture::HelperStream>(std::move(run))},
                        std::move(note)};
}

Result<StartedCapture> start_own(const media::capture::self_capture::OwnCaptureSource& source,
                                 const ShareCaptureOptions& o, const VideoCaptureConfig& c,
                                 const std::optional<media::capture::self_capture::EncoderChoice>& chosen) {
  media::capture::self_capture::OwnCaptureRequest req{source,       o.encoder,        c.source.width, c.source.height,
                                                      c.source.fps, c.source.bitrate, chosen};
  std::string last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto h = media::capture::self_capture::start(req);
    if (h) {
      if (attempt == 2) VARO_LOG("info", kModule, "自研采集第 {} 次尝试成功", attempt);
      return StartedCapture{
          SelfCapture{std::make_unique<media::capture::self_capture::OwnCaptureHandle>(std::move(*h))}, std::nullopt};
    }
    last = h.error();
    VARO_LOG("info", kModule, "自研采集第 {} 次尝试失败：{}", attempt, last);
    if (attempt == 1) std::this_thread::sleep_for(400ms);
  }
  const std::string text = fmt::format("自研采集启动失败：{}", last);
  VARO_LOG("error", kModule, "{}", text);
  return fail(text);
}

}  // namespace

VideoSourceMode parse_video_source(std::string_view raw) {
  const std::string t = varo::text::ascii_lower(varo::text::trim_unicode(raw));
  if (t == "self" || t == "selfcapture" || t == "self-capture") return VideoSourceMode::Self;
  if (t == "sidecar") return VideoSourceMode::Sidecar;
  return VideoSourceMode::Auto;
}

std::optional<WindowCandidate> find_capture_window(WindowList& windows, std::uint64_t stored, std::uint32_t pid,
                                                   const std::string& title) {
  if (stored != 0 && windows.visible_window_of(stored, pid)) return WindowCandidate{stored, title, 0, 0};
  std::optional<WindowCandidate> best;
  for (auto& w : windows.titled_windows_of(pid)) {
    if (!title.empty() && w.title.find(title) == std::string::npos) continue;
    // Later entries win ties.
    if (!best || w.width * w.height >= best->width * best->height) best = std::move(w);
  }
  return best;
}

std::uint32_t find_display_by_name(const std::string& name, std::uint32_t fallback) {
  const std::string_view wanted = varo::text::trim_unicode(name);
  if (wanted.empty()) return fallback;
  auto outputs = media::capture::desktop_capture::enumerate_outputs();
  if (!outputs) {
    VARO_LOG("error", kModule, "枚举显示器失败（{}），回退到索引 {}", outputs.error(), fallback);
    return fallback;
  }
  for (const auto& o : *outputs)
    if (varo::text::iequals_ascii(o.device_name, wanted)) return o.index;
  VARO_LOG("error", kModule, "按名字没匹配到显示器「{}」（当前枚举到 {} 块），回退到索引 {}", wanted, outputs->size(),
           fallback);
  return fallback;
}

Result<StartedCapture> choose_capture_path(const ShareCaptureOptions& o, const std::filesystem::path& helper,
                                           const VideoCaptureConfig& c,
                                           const std::optional<media::capture::self_capture::EncoderChoice>& chosen) {
  const bool encoder_present = media::encode::ffmpeg::locate_ffmpeg().has_value();
  const Target target = find_target(o, c);
  switch (o.video_source) {
    case VideoSourceMode::Self:
      if (target.problem) return fail(fmt::format("强制自研采集：{}", *target.problem));
      if (!encoder_present) return fail("强制自研采集，但编码组件未安装：请先在「屏幕共享」里点「下载编码组件」");
      return start_own(*target.source, o, c, chosen);
    case VideoSourceMode::Auto:
      if (target.source && encoder_present) return start_own(*target.source, o, c, chosen);
      break;
    case VideoSourceMode::Sidecar: break;
  }
  std::optional<std::string> note;
  if (target.problem)
    note = fmt::format("{}，已改用侧车采集；侧车同样会申请免边框，系统允许时窗口外不会出现采集边框", *target.problem);
  else if (!encoder_present) note = "编码组件未安装，本次用侧车采集：装好后可用硬件编码并降低 CPU";
  return start_sidecar(helper, c, std::move(note));
}

}  // namespace varo::share
