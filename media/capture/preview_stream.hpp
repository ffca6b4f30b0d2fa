#pragma once
// The live preview of a capture source: the capture helper's preview-stream run writes JPEG
// frames, a reader thread turns each into "recorder:preview-frame" and the end of the stream into
// "recorder:preview-ended". At most one stream exists; a start ends the previous one first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::media::capture::preview_stream {

inline constexpr std::uint32_t kMaxFrameBytes = 8u << 20;

struct PreviewStreamState {
  // Each start and stop moves it on; a reader is current while it still holds its own value.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<std::optional<process::Child>> child;
  // Serialises the two commands; guards no data.
  Guarded<bool> operation;
};

struct StartRequest {
  std::string kind;
  std::string source_id;
  std::uint32_t pid = 0;
  std::string creation_time;
  std::optional<std::uint32_t> width, height, fps;
};

Status start(PreviewStreamState& state, const StartRequest& request);
Status stop(PreviewStreamState& state);

// The reader thread's body (exposed for tests): frames from `fd` until it ends, a bad header or
// a stale generation; closes `fd`.
void read_frames(int fd, std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine);

}  // namespace varo::media::capture::preview_stream
