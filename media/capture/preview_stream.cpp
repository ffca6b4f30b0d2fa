/*
 * Runs a helper process that writes JPEG frames to its standard output and forwards them as
 * events. start and stop take the operation lock, raise the generation and then end the old
 * helper; a detached reader thread carries the generation it was started with and falls silent
 * once that is no longer current. The child slot has its own lock, taken only to swap or end the
 * process.
 */
#include "media/capture/preview_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/capture/capture_client.hpp"

namespace varo::media::capture::preview_stream {

namespace {

// Reads exactly `size` bytes; false at end of stream or on an error.
bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  // A pipe may deliver a frame in pieces, so the loop goes on from what has arrived. An end of
  // stream halfway through also returns false, and the partial data is dropped.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t le32(const std::uint8_t* p) {
  // Low byte first: 10 27 00 00 (hex) reads as 10000. The casts come before the shifts because a
  // byte would otherwise promote to signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Discards the helper's error output until it ends, so that a full pipe cannot block the helper.
// Takes over `fd` and closes it.
void drain(int fd) {
  std::vector<char> buf(8192);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

// Terminates and reaps the helper in the slot.
Status stop_current(PreviewStreamState& state) {
  // An empty slot counts as success, so stopping with no preview running is no error.
  const bool ok = state.child.with([](std::optional<process::Child>& slot) {
    if (slot) {
      slot->kill();
      slot.reset();
    }
  });
  if (!ok) return fail("预览流状态锁损坏");
  return {};
}

}  // namespace

// Owns `fd` and closes it on every return. The generation is checked again after each blocking
// read, since a stop or a new start may have come in meanwhile.
void read_frames(int fd, std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine) {
  auto current = [&] { return generation->load() == mine; };
  if (!current()) {
    ::close(fd);
    return;
  }
  while (true) {
    std::uint8_t header[12];
    if (!read_exact(fd, header, sizeof header)) break;
    if (!current()) {
      ::close(fd);
      return;
    }
    const std::uint32_t size = le32(header), width = le32(header + 4), height = le32(header + 8);
    // The length bounds the allocation below. After a bad one the start of the next header is
    // unknown, so the stream ends here.
    if (size == 0 || size > kMaxFrameBytes) break;
    std::string jpeg(size, '\0');
    if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(jpeg.data()), size)) break;
    if (!current()) {
      ::close(fd);
      return;
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["image"] = "data:image/jpeg;base64," + digest::base64(jpeg);
    payload["width"] = width;
    payload["height"] = height;
    events::emit_all("recorder:preview-frame", payload);
  }
  // End of stream, a read error and a bad length all arrive here; a replaced reader does not
  // announce an end, which would be taken for the new preview's.
  if (current()) events::emit_all("recorder:preview-ended", nullptr);
  ::close(fd);
}

Status start(PreviewStreamState& state, const StartRequest& r) {
  const std::uint32_t width = r.width.value_or(960), height = r.height.value_or(540), fps = r.fps.value_or(8);
  // Checked before the lock, so a bad size or frame rate leaves a running preview alone; an
  // unknown kind is found only after the old one has stopped.
  if (width < 4 || width > 2048 || height < 4 || height > 2048) return fail("预览尺寸超出允许范围");
  if (r.fps && (fps < 1 || fps > 30)) return fail("预览帧率超出允许范围");
  std::optional<Status> outcome = state.operation.with([&](bool&) -> Status {
    // Must come before the kill: with the generation going from 4 to 5, the old reader holding 4
    // sees the end of its stream and emits nothing.
    const std::uint64_t mine = state.generation->fetch_add(1) + 1;
    VARO_TRY(stop_current(state));
    const auto exe = VARO_TRY(capture::helper_exe_path());
    if (r.kind != "window" && r.kind != "display") return fail("未知的源类型");
    const std::string_view ct = text::trim_unicode(r.creation_time);
    process::Spec spec;
    spec.program = exe;
    // The arguments go by position, so a blank creation time is sent as "0" rather than left out.
    spec.args = {"--preview-stream",
                 r.kind,
                 r.source_id,
                 std::to_string(r.pid),
                 ct.empty() ? std::string("0") : r.creation_time,
                 std::to_string(width),
                 std::to_string(height),
                 std::to_string(fps)};
    spec.pipe_stdin = false;
    auto child = process::spawn(spec);
    if (!child) return fail(fmt::format("启动预览流失败：{}", child.error()));
    const int out = child->release_stdout();
    if (out < 0) {
      child->kill();
      return fail("预览流没有输出通道");
    }
    const int err = child->release_stderr();
    if (err >= 0) {
      // Losing this thread is not fatal: the error output is closed and the preview goes on.
      auto t = threads::spawn("", [err] { drain(err); });
      if (t) t->detach();
      else ::close(err);
    }
    auto reader = threads::spawn("", [out, gen = state.generation, mine] { read_frames(out, gen, mine); });
    if (!reader) {
      // Without its reader the helper would block on a full pipe: it goes at once.
      ::close(out);
      child->kill();
      return fail("启动预览流失败：无法创建读取线程");
    }
    reader->detach();
    const bool stored = state.child.with([&](std::optional<process::Child>& slot) { slot = std::move(*child); });
    if (!stored) {
      child->kill();
      return fail("预览流状态锁损坏");
    }
    return {};
  });
  // The outer optional is empty only for a broken lock; the Status inside carries the result of
  // the start itself.
  if (!outcome) return fail("预览流操作锁损坏");
  return *outcome;
}

Status stop(PreviewStreamState& state) {
  std::optional<Status> outcome = state.operation.with([&](bool&) -> Status {
    // Raised first here too, so a requested stop does not emit preview-ended.
    state.generation->fetch_add(1);
    return stop_current(state);
  });
  if (!outcome) return fail("预览流操作锁损坏");
  return *outcome;
}

}  // namespace varo::media::capture::preview_stream
