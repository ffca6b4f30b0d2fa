/*
 * Carries a recording from the view's commands to a detached session thread and hands it over
 * again when it ends. A start marks the shared slot as busy, resolves the source, picks an
 * encoder, plans the files, opens the sound pipes and then stores a handle in the slot. Pause,
 * resume and status work through that handle under the slot's lock, while stop takes it out and
 * gives it to a finalize thread. From then on the slot is empty and the finalizing counter tells
 * the view that an end is still under way. Slow work such as the encoder choice runs outside the
 * lock, which is why the starting mark exists.
 */
#include "recorder/session_commands.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/file_ops.hpp"
#include "media/process_source.hpp"
#include "media/sources.hpp"
#include "platform/hotkey_text.hpp"
#include "platform/notify.hpp"
#include "recorder/mf_encoder.hpp"

namespace varo::recorder {

namespace fs = std::filesystem;
using json = ::varo::commands::json;

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "recorder", text); }

// One text serves both refusals of a start: another start still preparing, and a recording that
// runs or is paused.
constexpr const char* kBusy = "已有录制进行中，请先停止";
constexpr const char* kBroken = "录制状态锁损坏";
constexpr const char* kNone = "当前没有进行中的录制";

// Numbers the recordings from 1. The number goes into the pipe names, the log line and the handle,
// and it is used up even when the start fails after drawing it.
std::atomic<std::uint64_t> g_sequence{1};

// Paused counts as running, so a paused recording blocks a new start just as an active one does.
// In any other phase the start may take the old handle out of the slot.
bool running(RecorderPhase p) { return p == RecorderPhase::recording || p == RecorderPhase::paused; }

// Turns the recorder's own parse result into the platform's type. Text that does not parse becomes
// nullopt, so the session thread receives this as a plain callback without an error text.
std::optional<platform::hotkey::Combo> parse_hotkey(const std::string& text) {
  auto b = hotkey::parse(text);
  if (!b) return std::nullopt;
  return platform::hotkey::Combo{b->modifiers, b->virtual_key};
}

// Clears the slot's start mark on every way out of a start.
struct StartMark {
  RecorderState& state;
  bool armed = true;
  ~StartMark() {
    if (armed)
      ignore_failure(state.session.with([](SessionSlot& s) { s.starting = false; }), "recorder",
                     "a poisoned slot refuses every later start, which says so");
  }
};

json to_json(const RecorderStatus& st) { return st.serialize(); }

}  // namespace

namespace commands {

// The counter decides the phase: with one recording still ending the view sees finalizing, with
// zero it sees idle.
RecorderStatus empty_status(std::uint64_t finalizing) {
  RecorderStatus st;
  st.phase = finalizing > 0 ? RecorderPhase::finalizing : RecorderPhase::idle;
  st.hotkey_ready = true;
  return st;
}

// Twenty minutes at the given rate, with 512 MiB as the floor. At 20 Mbit/s that is 2,500,000
// bytes times 1200, or 3.0 GB. The floor decides below roughly 3.6 Mbit/s, so for a planned
// recording, whose rate is at least 5, the rate term decides (750 MB). The message counts in units
// of 1e9 bytes.
Status free_space_verdict(std::optional<std::uint64_t> free_bytes, std::uint64_t bits_per_second) {
  const std::uint64_t required = std::max<std::uint64_t>(536'870'912, bits_per_second / 8 * 1200);
  if (!free_bytes || *free_bytes >= required) return {};
  return fail(fmt::format("保存位置剩余空间不足（剩 {:.1f} GB，建议至少 {:.1f} GB）",
                          static_cast<double>(*free_bytes) / 1e9, static_cast<double>(required) / 1e9));
}

Status check_free_space(const fs::path& folder, std::uint64_t bits_per_second) {
  return free_space_verdict(media::encode::disk_free_bytes(folder), bits_per_second);
}

// For a final path /v/a.mp4 and the suffix .video.frag.mp4 the result is /v/a.video.frag.mp4: the
// final extension is dropped, the folder stays.
fs::path fragment_path(const fs::path& final_path, std::string_view suffix) {
  std::string stem = final_path.stem().string();
  if (stem.empty()) stem = "recording";
  return final_path.parent_path() / (stem + std::string(suffix));
}

SharedDisplayAnswer shared_display() { return media::claims::shared_display(); }

Result<RecorderStatus> start_finalize(std::shared_ptr<std::atomic<std::uint64_t>> finalizing, SessionHandle handle) {
  // Counted before the thread exists, so a status asked for while it starts up already reads
  // finalizing.
  finalizing->fetch_add(1);
  // The status is copied before the handle is moved away below. The answer shows the phase as
  // finalizing and leaves out path and error, whatever the shared state holds at this moment.
  RecorderStatus st = session::status(*handle.shared());
  st.phase = RecorderPhase::finalizing;
  st.output_path.reset();
  st.error.reset();
  // The handle can be moved but not copied, so the lambda holds it through a shared pointer and
  // stays copyable itself.
  auto args = std::make_shared<session::FinalizeArgs>(session::FinalizeArgs{std::move(handle), finalizing});
  auto t = threads::spawn("varo-rec-finalize", [args] { session::finalize(std::move(*args)); });
  if (!t) {
    args.reset();  // releases the handle, which tells the recording to stop
    // No thread will run for this recording, so the count is taken back here. Left standing, it
    // would keep an empty slot reporting finalizing.
    finalizing->fetch_sub(1);
    return fail("启动收尾线程失败：系统拒绝创建线程");
  }
  t->detach();
  return st;
}

RecorderStatus recorder_status(RecorderState& state) {
  auto r = state.session.with([](SessionSlot& s) -> std::optional<RecorderStatus> {
    if (!s.handle) return std::nullopt;
    return session::status(*s.handle->shared());
  });
  // The first test is for the lock, the second for a handle in the slot. A broken lock and an
  // empty slot both end in the counter-based status, so this call has no failure to report.
  if (r && *r) return **r;
  return empty_status(state.finalizing->load());
}

Result<RecorderStatus> recorder_command(RecorderState& state, SessionCommand command) {
  auto r = state.session.with([&](SessionSlot& s) -> Result<RecorderStatus> {
    if (!s.handle) return fail(kNone);
    s.handle->send(command);
    // Read straight after the send, without waiting for the session thread to act. The answer to a
    // pause may therefore still show the phase from before it.
    return session::status(*s.handle->shared());
  });
  if (!r) return fail(kBroken);
  return std::move(*r);
}

Result<RecorderStatus> recorder_stop(RecorderState& state) {
  auto taken = state.session.with([](SessionSlot& s) {
    std::optional<SessionHandle> h = std::move(s.handle);
    // Moving from an optional leaves it engaged, so the slot has to be emptied by hand. Otherwise
    // later commands would find a handle whose contents are gone.
    s.handle.reset();
    return h;
  });
  if (!taken) return fail(kBroken);
  if (!*taken) return fail(kNone);
  // Runs after the lock is released, so creating the thread does not hold up a status call. A
  // second stop finds the slot empty and is told that nothing is being recorded.
  return start_finalize(state.finalizing, std::move(**taken));
}

namespace {

// The first candidate of the codec that passes its trial; SVT-AV1 cannot keep a constant rate and
// is left out for CBR, which the failure then says.
Result<media::encode::EncoderCandidate> choose_start_encoder(const RecorderSettings& settings, const fs::path& ffmpeg,
                                                             const media::encode::ProbedEncoders& probed) {
  // True when leaving out SVT-AV1 took away a software encoder that this ffmpeg has and the user
  // allows. Then the failure text can advise another rate control or codec; in other cases that
  // advice would mislead.
  const bool svt_note = settings.codec == media::encode::VideoCodec::Av1 &&
                        settings.rateControl == media::RateControl::Cbr && settings.allowSoftwareCodec &&
                        probed.contains("libsvtav1");
  auto candidates = media::encode::encoder_candidates(settings.codec, probed, settings.allowSoftwareCodec);
  if (settings.rateControl == media::RateControl::Cbr)
    std::erase_if(candidates, [](const media::encode::EncoderCandidate& c) { return c.name() == "libsvtav1"; });
  // With nothing left to try, the reason comes from the listing and the settings. The trial errors
  // in the texts further down exist only once candidates were tried.
  if (candidates.empty())
    return fail(media::encode::explain_no_encoder(settings.codec, settings.allowSoftwareCodec, probed));
  auto chosen = media::encode::choose_encoder(ffmpeg, candidates);
  if (!chosen) {
    if (svt_note)
      return fail(fmt::format(
          "编码格式 AV1 没有可用的编码器（已逐个试过：{}）。软件编码 SVT-AV1 不支持固定码率（CBR），已从候选里排除——请把「码率控制」改为「动态码率」，或改用 H.264 / H.265",
          chosen.error()));
    return fail(fmt::format("编码格式 {} 没有可用的编码器（已逐个试过：{}）",
                            media::encode::codec_label(settings.codec), chosen.error()));
  }
  return chosen;
}

}  // namespace

// Goes through the same search as a real start and drops the answers. Each early return is silent,
// because the start repeats the step and reports the failure to the user.
void prepare_start(const RecorderSettings& settings) {
  auto ffmpeg = media::encode::ffmpeg::locate_ffmpeg();
  if (!ffmpeg) return;
  auto probed = media::encode::probe_ffmpeg_encoders(*ffmpeg);
  if (!probed) return;
  ignore_failure(choose_start_encoder(settings, *ffmpeg, *probed), "recorder",
                 "a start that finds no encoder tries again and tells the user");
  (void)media::encode::ffmpeg_file::probe_features(*ffmpeg);
  // The argument can say just HEVC or not HEVC, so AV1 is kept out; it would be asked about as if
  // it were H.264.
  if (settings.codec != media::encode::VideoCodec::Av1)
    (void)mf_encoder::hardware_encoder_available(settings.codec == media::encode::VideoCodec::Hevc);
}

namespace {

// The bounded picture and rate of a start, the folder it writes to and the names of its files.
struct OutputPlan {
  std::uint32_t bitrate = 0, width = 0, height = 0, fps = 0;
  fs::path final_path, video_fragment, audio_fragment;
};

Result<OutputPlan> plan_output(const RecorderSettings& settings) {
  OutputPlan plan;
  plan.bitrate = std::clamp<std::uint32_t>(settings.bitrateMbps, 5, 100);
  // Clearing the lowest bit makes the size even: 1921 becomes 1920. Both limits are even already,
  // so the result stays inside them.
  plan.width = std::clamp<std::uint32_t>(settings.width, 320, 3840) & ~1u;
  plan.height = std::clamp<std::uint32_t>(settings.height, 240, 2160) & ~1u;
  // A rate of 0 becomes 1 and 1000 becomes 240, so later arithmetic can divide by it.
  plan.fps = settings.fps == 0 ? 1 : std::min<std::uint32_t>(settings.fps, 240);

  const fs::path dir = settings::effective_save_dir(settings.saveDir);
  std::error_code ec;
  // The folder is made before the space check, so the check asks about a folder that exists. One
  // that is already there is no error.
  fs::create_directories(dir, ec);
  if (ec) return fail("创建保存目录失败：" + text::error_code_text_with_detail(ec));
  VARO_TRY(check_free_space(dir, static_cast<std::uint64_t>(plan.bitrate) * 1'000'000));

  const auto now = local_time_parts();
  std::string codec_name(media::encode::codec_label(settings.codec));
  // Takes the dots out of the label for the file name, so H.264 would read H264.
  std::erase(codec_name, '.');
  media::settings::FileNameContext ctx{"VT",      codec_name, plan.fps, plan.width, plan.height, now.year,
                                       now.month, now.day,    now.hour, now.minute, now.second};
  auto name =
      media::settings::render_file_name(media::settings::normalize_template(settings.fileNameTemplate), ctx, dir);
  // A template that cannot be rendered does not stop the recording: it is logged and the default
  // one is tried once. The start fails when that one gives no name either.
  if (!name) {
    log("warn", fmt::format("文件名模板不可用（{}），本次改用默认命名", name.error()));
    name = media::settings::render_file_name(media::kDefaultTemplate, ctx, dir);
    if (!name) return fail(fmt::format("默认文件名也不可用：{}", name.error()));
  }
  plan.final_path = unique_output_path(dir, *name);
  // Both fragments are named after the unique path, not the rendered name, so they follow whatever
  // stem the final file ended up with.
  plan.video_fragment = fragment_path(plan.final_path, ".video.frag.mp4");
  plan.audio_fragment = fragment_path(plan.final_path, ".audio.frag.mp4");
  return plan;
}

// The recording engine's job, built from the settings in one place: what it records, how, where to,
// and the sound pipes it reads.
SessionStart build_job(const RecorderSettings& settings, const OutputPlan& plan,
                       const media::encode::EncoderCandidate& encoder, const fs::path& ffmpeg,
                       const audio_pipe::AudioPipe& game_pipe, const std::optional<audio_pipe::AudioPipe>& mic_pipe,
                       SharedRef shared) {
  // Fills everything except the command receiver and the status sender, which the caller adds once
  // it has made the channels.
  SessionStart job;
  // The bitrate goes over as the user set it, while size and frame rate below are the bounded ones
  // from the plan.
  job.settings = {.hotkey_stop = settings.hotkeyStop,
                  .hotkey_pause = settings.hotkeyPause,
                  .microphone_device = settings.microphoneDevice,
                  .bitrate_mbps = settings.bitrateMbps,
                  .rate_control = std::string(media::rate_control_text(settings.rateControl)),
                  .container = std::string(media::container_text(settings.container))};
  // The source must be set here, since it is dereferenced without a test; the start has refused an
  // empty one before it gets this far.
  if (auto* w = std::get_if<media::WindowSource>(&*settings.source))
    job.capture_target.value =
        media::capture::self_capture::OwnWindowSource{w->title, static_cast<std::uint32_t>(w->hwnd)};
  else
    job.capture_target.value =
        media::capture::self_capture::OwnDisplaySource{std::get<media::DisplaySource>(*settings.source).index};
  job.ffmpeg_path = ffmpeg;
  job.encoder = encoder;
  job.codec = settings.codec;
  job.width = plan.width;
  job.height = plan.height;
  job.fps = plan.fps;
  job.output_path = plan.final_path;
  job.video_fragment = plan.video_fragment;
  job.audio_fragment = plan.audio_fragment;
  job.game_pipe = game_pipe;
  job.game_pipe_path = game_pipe.path().string();
  job.mic_pipe = mic_pipe;
  // Without a microphone both the pipe and its path stay unset, so the two fields agree.
  if (mic_pipe) job.mic_pipe_path = mic_pipe->path().string();
  job.shared = std::move(shared);
  job.parse_hotkey = parse_hotkey;
  return job;
}

// A start records the source as it resolved, or none when it is gone; a display that a screen
// share already captures is refused.
Status take_resolved(RecorderSettings& settings, const std::optional<media::ResolvedSource>& resolved) {
  if (!resolved) {
    settings.source.reset();
    return {};
  }
  if (auto* d = std::get_if<media::DisplaySource>(&*resolved)) {
    settings.source = *d;
    const SharedDisplayAnswer shared = shared_display();
    // Refused just when the share holds a whole display with the same index. With display 1
    // shared, recording display 2 goes ahead, and so does recording a display while a window is
    // shared.
    if (auto* s = std::get_if<SharedDisplay>(&shared); s && s->index == d->index)
      return fail("该显示器正在被屏幕共享占用（同一块屏的整屏采集每进程只能一路），请先停止共享，或改录其他屏幕/窗口");
  } else {
    settings.source = std::get<media::WindowSource>(*resolved);
  }
  return {};
}

// The recording still starts with what the user chose; only keeping the choice failed, and the
// user is told so rather than finding the old settings back next time.
void keep_settings(const RecorderSettings& received) {
  auto saved = settings::save(received);
  if (saved) return;
  const std::string text = fmt::format("录制设置未能保存：{}（本次录制仍按所选设置进行）", saved.error());
  log("warn", text);
  // The notice is a best effort: if it cannot be shown, the log line remains. Taking it away
  // sleeps first, so it gets a thread of its own and the start does not wait.
  if (auto id = platform::notify::add_notice("录制设置未保存", text))
    if (auto t = threads::spawn("rec-notice", [id = *id] { notify::remove_tray_icon_later(id); })) t->detach();
}

// A recording and a microphone test do not share the microphone.
void end_mic_test(RecorderState& state) {
  // The test is taken out under the lock and stopped after it, so stopping does not block others
  // who need the lock. With no test, or a broken lock, nothing happens.
  if (auto test = state.mic_test.with([](std::optional<MicTest>& t) {
        std::optional<MicTest> out = std::move(t);
        t.reset();
        return out;
      });
      test && *test)
    stop_mic_test(std::move(**test));
}

void log_start(std::uint64_t n, const std::string& label, const RecorderSettings& settings, const OutputPlan& plan,
               bool mic_blank) {
  // Three cases: no device set means the system default, a blank one means no microphone, and any
  // other text names a device.
  const std::string audio_label = !settings.microphoneDevice ? "游戏声音 + 麦克风（系统默认）"
                                  : mic_blank                ? "仅游戏声音"
                                                             : "游戏声音 + 麦克风（指定设备）";
  log("info", fmt::format("录制启动 #{}：编码器候选={} · 格式={} · {}×{}@{} · 码率={} Mbps · 码控={} · 音轨={}", n,
                          label, media::encode::codec_label(settings.codec), plan.width, plan.height, plan.fps,
                          plan.bitrate, settings.rateControl == media::RateControl::Cbr ? "CBR" : "VBR", audio_label));
}

// The pipes the recording's sound comes through: the game's always, the microphone's unless none
// is wanted.
struct SoundPipes {
  audio_pipe::AudioPipe game;
  std::optional<audio_pipe::AudioPipe> mic;
};

Result<SoundPipes> open_sound_pipes(std::uint64_t n, bool mic_blank) {
  SoundPipes pipes{VARO_TRY(audio_pipe::create(audio_pipe::pipe_name(n, audio_pipe::Track::Game))), std::nullopt};
  if (!mic_blank) {
    auto m = audio_pipe::create(audio_pipe::pipe_name(n, audio_pipe::Track::Mic));
    if (!m) {
      // The caller gets no pipes on failure, so the game pipe that was already made has to be
      // closed here.
      audio_pipe::close(pipes.game);
      return fail(m.error());
    }
    pipes.mic = *m;
  }
  return pipes;
}

}  // namespace

// The settings are taken by value and live in the coroutine's frame across the wait below. The
// state is a reference and must outlive the whole start.
runtime::Task<Result<RecorderStatus>> recorder_start(RecorderState& state, RecorderSettings settings) {
  // One start at a time. A second start while one runs is refused like a running
  // recording, so the first is never silently replaced.
  std::optional<SessionHandle> old;
  // Check and mark happen under one lock, so two starts at once cannot both pass. The outer result
  // tells whether the lock worked, the inner one whether the start may go on.
  auto gate = state.session.with([&](SessionSlot& s) -> Status {
    if (s.starting) return fail(kBusy);
    if (s.handle) {
      if (running(session::status(*s.handle->shared()).phase)) return fail(kBusy);
      old = std::move(s.handle);
      s.handle.reset();
    }
    s.starting = true;
    return {};
  });
  if (!gate) co_return fail(kBroken);
  if (!*gate) co_return fail(gate->error());
  StartMark mark{state};

  if (old) {
    // A recording that was already ending on its own still gets its end announced through the
    // finalize thread. In other ended phases dropping the handle is enough.
    if (session::status(*old->shared()).phase == RecorderPhase::finalizing) {
      if (auto f = start_finalize(state.finalizing, std::move(*old)); !f) log("warn", f.error());
    }
    old.reset();
  }
  // Copied before the source is replaced by its resolved form, so what gets saved is the user's
  // choice.
  const RecorderSettings received = settings;
  auto resolved = co_await resolve_source(settings.source);
  if (!resolved) co_return fail(resolved.error());
  VARO_CO_TRY(take_resolved(settings, *resolved));
  keep_settings(received);
  end_mic_test(state);
  // Comes after the save, so a start without a usable source still keeps the other settings.
  if (!*resolved) co_return fail("未选择录制源（窗口或显示器）");

  const fs::path ffmpeg = VARO_CO_TRY(media::encode::ffmpeg::locate_ffmpeg());
  const auto probed = VARO_CO_TRY(media::encode::probe_ffmpeg_encoders(ffmpeg));
  // Chosen before the output is planned, so a start without an encoder creates no folder and opens
  // no pipe.
  auto chosen = choose_start_encoder(settings, ffmpeg, probed);
  if (!chosen) {
    // The page folds the trials away; the log keeps every line of them for a report.
    log("warn", fmt::format("录制未能开始：{}", chosen.error()));
    co_return fail(chosen.error());
  }

  const auto plan = VARO_CO_TRY(plan_output(settings));
  const std::uint64_t n = g_sequence.fetch_add(1);
  const std::string label = media::encode::encoder_display_text(*chosen);
  const bool mic_blank = settings.microphoneDevice && text::trim_unicode(*settings.microphoneDevice).empty();
  log_start(n, label, settings, plan, mic_blank);
  const auto [game_pipe, mic_pipe] = VARO_CO_TRY(open_sound_pipes(n, mic_blank));

  auto shared = session::new_shared();
  // The phase and the paths are set before the thread exists, so both the snapshot and the session
  // thread find them filled in.
  session::set_phase(*shared, RecorderPhase::recording);
  media::session_shared::set_output_path(shared->output_path, text::lossy_utf8(plan.final_path.string()));
  session::set_part_files(*shared, {plan.video_fragment, plan.audio_fragment});
  shared->mic_enabled.store(mic_pipe.has_value());
  media::session_shared::set_output_path(shared->encoder, label);

  // The handle keeps the command sender and the status receiver; the opposite ends travel with the
  // job.
  auto [cmd_tx, cmd_rx] = async::make_channel<SessionCommand>();
  auto [st_tx, st_rx] = async::make_channel<RecorderStatus>();
  SessionStart job = build_job(settings, plan, *chosen, ffmpeg, game_pipe, mic_pipe, shared);
  job.commands = std::move(cmd_rx);
  job.final_status = std::move(st_tx);
  auto moved = std::make_shared<SessionStart>(std::move(job));
  auto t = threads::spawn("varo-rec-session", [moved] { session::start(std::move(*moved)); });
  if (!t) {
    // The session thread would have taken over the pipes. As it does not exist, they are closed
    // here, and the slot has no handle to undo.
    audio_pipe::close(game_pipe);
    if (mic_pipe) audio_pipe::close(*mic_pipe);
    co_return fail("启动录制线程失败：系统拒绝创建线程");
  }
  t->detach();

  SessionHandle handle(std::move(cmd_tx), std::move(st_rx), shared, n);
  // Taken before the handle is stored, because from then on another command may take that handle
  // out again.
  const RecorderStatus snapshot = session::status(*shared);
  // Storing the handle and clearing the mark in one step leaves no gap in which another start
  // could slip in.
  auto stored = state.session.with([&](SessionSlot& s) {
    s.handle.reset();
    s.handle.emplace(std::move(handle));
    s.starting = false;
  });
  // The mark is already cleared above. Clearing it again on the way out could wipe the mark of a
  // newer start.
  mark.armed = false;
  // The handle was not stored then and is released on return, which tells the new session to stop.
  if (!stored) co_return fail(kBroken);
  co_return snapshot;
}

Status recorder_notify_saved(const std::string& path) {
  const std::string name = text::lossy_utf8(fs::path(path).filename().string());
  std::string body = name + " 已保存到录制目录，点击打开保存位置可找到它";
  // The notice shows at most 255 UTF-16 units.
  std::size_t units = 0, i = 0;
  while (i < body.size()) {
    const auto step = text::decode_utf8(body, i);
    const std::size_t u = step.cp >= 0x10000 ? 2 : 1;
    // Tested before counting, so a surrogate pair is not split: at 254 units a character above
    // U+FFFF would make 256 and is left out. The index stays on a character boundary, which keeps
    // the cut text valid UTF-8. A long file name loses the end of the sentence first.
    if (units + u > 255) break;
    units += u;
    i += step.len;
  }
  body.resize(i);
  auto id = platform::notify::add_notice("录制已保存", body);
  // The view tells the player once where the notice went instead: a desktop without a notification
  // service shows it nowhere, and a null answer would say it was shown.
  if (!id) return fail("桌面没有通知服务，“录制已保存”的通知没有显示");
  if (auto t = threads::spawn("rec-notice", [id = *id] { notify::remove_tray_icon_later(id); })) t->detach();
  return {};
}

}  // namespace commands

namespace notify {
void remove_tray_icon_later(std::uint32_t notice_id) {
  // Blocks its caller for the whole wait, so it is meant for a thread of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  platform::notify::remove_notice(notice_id);
}
}  // namespace notify

void register_session_commands(::varo::commands::CommandRegistry& registry) {
  using ::varo::commands::Args;
  using ::varo::commands::CallContext;
  // Context and arguments come by value here, unlike in the synchronous bindings, because a
  // coroutine that is suspended must not depend on references to its caller's objects.
  registry.bind_async("recorder_start", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    // Malformed settings end the command before the slot is touched, so a running recording is not
    // affected.
    auto settings = RecorderSettings::from_value(args.value("settings"));
    if (!settings) co_return fail(settings.error());
    auto st = co_await commands::recorder_start(ctx.state_as<RecorderState>(), std::move(*settings));
    if (!st) co_return fail(st.error());
    co_return to_json(*st);
  });
  registry.bind_sync("recorder_status", [](CallContext& ctx, const Args&) -> Result<json> {
    return to_json(commands::recorder_status(ctx.state_as<RecorderState>()));
  });
  registry.bind_sync("recorder_pause", [](CallContext& ctx, const Args&) -> Result<json> {
    return to_json(VARO_TRY(commands::recorder_command(ctx.state_as<RecorderState>(), SessionCommand::pause)));
  });
  registry.bind_sync("recorder_resume", [](CallContext& ctx, const Args&) -> Result<json> {
    return to_json(VARO_TRY(commands::recorder_command(ctx.state_as<RecorderState>(), SessionCommand::resume)));
  });
  registry.bind_sync("recorder_stop", [](CallContext& ctx, const Args&) -> Result<json> {
    return to_json(VARO_TRY(commands::recorder_stop(ctx.state_as<RecorderState>())));
  });
  registry.bind_sync("recorder_notify_saved", [](CallContext&, const Args& args) -> Result<json> {
    VARO_TRY(commands::recorder_notify_saved(args.text("path")));
    // Null tells the view that the notice was shown; a missing notification service has already
    // returned as a failure.
    return json(nullptr);
  });
}

}  // namespace varo::recorder
