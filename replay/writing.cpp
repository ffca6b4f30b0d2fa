#include "replay/writing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/threads.hpp"
#include "media/encode/children.hpp"
#include "replay/frame_writer.hpp"
#include "replay/segment_writer.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;

#ifdef VARO_TEST_BUILD
namespace {
std::function<void()> g_before_origin_sent;
}
namespace testing {
void before_origin_sent(std::function<void()> hook) { g_before_origin_sent = std::move(hook); }
}  // namespace testing
#endif

std::string candidate_preset(const media::encode::EncoderCandidate& encoder) {
  const auto& extra = encoder.extra_args();
  for (std::size_t i = 0; i + 1 < extra.size(); ++i)
    if (extra[i] == "-preset") return std::string(extra[i + 1]);
  return {};
}

namespace {

// The ffmpeg process that cuts the pictures and sound into the ring's segments.
Result<media::encode::ffmpeg_file::EncoderProcess> start_segment_writer(const SessionInputs& in, const ReadyFrame& size,
                                                                        std::uint32_t n, const WriterSetup& setup) {
  SegmentWriterInput swi{size.width,
                         size.height,
                         setup.pace.fps,
                         in.settings.bitrateMbps,
                         in.settings.rateControl == media::RateControl::Cbr,
                         in.encoder,
                         setup.audio_inputs,
                         in.buffer_dir,
                         n + 3ull,
                         n + 3ull};
  if (setup.pace.preset != candidate_preset(in.encoder)) swi.preset = setup.pace.preset;
  swi.start_number = setup.start_number;
  swi.ts_offset = setup.ts_offset;
  swi.list_name = setup.list_name;
  auto spawned =
      media::encode::ffmpeg_file::spawn_encoder(in.ffmpeg, segment_writer_args(swi), true, "varo-replay-ffmpeg-err");
  if (spawned) return std::move(*spawned);
  std::string why = spawned.error();
  if (auto c = why.find("："); c != std::string::npos && why.starts_with("启动")) why = why.substr(c + 3);
  return fail(fmt::format("启动编码进程失败：{}", why));
}

// The frame writer ends by its stop flag; the session waits for its done message, bounded.
bool start_frame_writer(WriterArgs args) {
  auto held = std::make_shared<WriterArgs>(std::move(args));
  auto t = threads::spawn("varo-replay-writer", [held] { frame_writer(std::move(*held)); });
  if (!t) return false;
  t->detach();
  return true;
}

}  // namespace

void log_encoder_tail(media::encode::ffmpeg_file::EncoderProcess& encoder) {
  encoder.settle_stderr(500ms);
  if (auto tail = encoder.stderr_tail()) {
    std::lock_guard lk(tail->mutex);
    if (!tail->poisoned)
      for (const auto& line : tail->lines) log("warn", fmt::format("[ffmpeg] {}", line));
  }
}

Result<Writing> spawn_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup) {
  Writing w;
  auto spawned = start_segment_writer(in, size, n, setup);
  if (!spawned) return fail(spawned.error());
  w.encoder = std::move(*spawned);
  w.pid = w.encoder.pid();
  w.setup = std::move(setup);
  w.input = io::UniqueFd(w.encoder.process().release_stdin());
  if (w.input.get() < 0) {
    media::encode::children::kill_process_tree(w.pid);
    return fail("无法获取编码进程输入流");
  }
  return w;
}

Status feed(Writing& w, const std::shared_ptr<ReplayFrameQueue>& queue) {
  auto [origin_tx, origin_rx] = async::make_channel<Origin>();
  auto [done_tx, done_rx] = async::make_channel<std::monostate>();
  const int fd = w.input.release();
  if (!start_frame_writer(WriterArgs{std::move(origin_rx), std::move(done_tx), w.stop, queue, w.error, fd,
                                     w.setup.pace.fps, w.counters})) {
    ::close(fd);
    media::encode::children::kill_process_tree(w.pid);
    return fail("启动写线程失败：系统拒绝创建线程");
  }
  w.origin = std::move(origin_tx);
  w.done = std::move(done_rx);
  return {};
}

Result<Writing> start_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup,
                              const std::shared_ptr<ReplayFrameQueue>& queue) {
  Writing w = VARO_TRY(spawn_writing(in, size, n, std::move(setup)));
  VARO_TRY(feed(w, queue));
  return w;
}

void send_origin(Writing& w, ReplayFrameQueue& queue, std::atomic<std::int64_t>& capture_phase,
                 const std::vector<ConnectedPipe>& pipes, SoundHold& hold, std::uint32_t fps) {
  const std::uint64_t before = w.counters->begun.load();
  // The sound's time line opens with the 60 ms of silence each pipe was primed with. Where fewer
  // pictures came before (a step down's writer, whose ffmpeg was ready at once, has written one),
  // the origin lies that much earlier, so that the writer owes the pictures of the difference at
  // once: the sound would otherwise run behind its pictures by it for good.
  const double opened = static_cast<double>(before) / std::max<std::uint32_t>(fps, 1);
  const auto short_by =
      pipes.empty()
          ? Clock::duration(0)
          : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, 0.06 - opened)));
  const auto origin = Clock::now() - short_by;
  capture_phase.store(origin.time_since_epoch().count());
  std::uint64_t predating = 0;
  while (queue.size() > 1 && queue.take()) ++predating;
#ifdef VARO_TEST_BUILD
  if (g_before_origin_sent) g_before_origin_sent();
#endif
  ignore_failure(w.origin.send(Origin{origin, before}), "replay",
                 "a capture loop that no longer waits for the origin has ended");
  w.origin.reset();
  const auto blocks = static_cast<int>(std::lround(std::max(0.0, opened - 0.06) / 0.02));
  // What a pipe does not take at once its track writes before its first block: the sound's time
  // line holds all of it.
  for (const auto& p : pipes) p.slot->owe_silence(write_silence(p.pipe, static_cast<std::uint32_t>(blocks)));
  hold.release_at(Clock::now());
  log("info", fmt::format("起点：此前已写出 {} 帧（声音补 {} 块静音对齐），起点前采集的 {} 帧已丢弃", before, blocks,
                          predating));
}

}  // namespace varo::replay::session
