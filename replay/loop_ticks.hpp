#pragma once
// The running buffer's half-second look: segments on disk, buffered length and size, dropped
// pictures, the pace of the writers, and the buffer a full disk leaves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/encode/pace.hpp"
#include "replay/export.hpp"
#include "replay/segments.hpp"
#include "replay/session_types.hpp"

namespace varo::replay::session {

// The writers' counts as one time line for the pace watch: a step down replaces the writer, and
// the ring then holds pictures of both.
struct PaceBook {
  std::int64_t origin = -1;  // the current writer's origin as it published it
  std::int64_t first = -1;   // the first writer's: the watch's seconds run from it
  std::uint32_t fps = 1;     // the current writer's rate
  double due = 0;            // pictures due under the writers before the current one
  std::uint64_t written = 0, repeated = 0, dropped_from = 0;
  bool handing_over = false;  // a new writer has not published its origin yet
};

// The running buffer's half-second look: segments on disk, buffered length and size, dropped
// pictures, and the warnings a stalled start or a slow encoder earn.
struct LoopTicks {
  Clock::time_point loop_start, last_tick, last_no_segment;
  bool first_seen = false;
  std::uint64_t last_logged_dropped = 0;
  ReplaySegmentList last_list;               // the longest list read lately, for a list a full disk emptied
  const CarriedSegments* carried = nullptr;  // the earlier writers' segments (the save's context holds them)
  std::shared_ptr<WriterCounters> writer;
  // What a save takes: the ring's seconds, judged beside the last ten.
  std::uint32_t ring_seconds = 15;
  std::optional<media::encode::pace::Watch> pace;
  media::encode::pace::LagWatch lag;  // the current writer's
  PaceBook book;
  media::encode::pace::Settings settings;           // the current writer's preset and rate
  std::vector<std::string> steps;                   // what the step downs did, for the status
  std::optional<media::encode::pace::Next> wanted;  // the step down the last look asks for
  std::optional<std::string> behind_note;           // the status text this session put up, while it stands
};

// The loop's clocks from this moment on, watching the writer's counters against the frame rate.
LoopTicks loop_ticks(std::shared_ptr<WriterCounters> writer, std::uint32_t ring_seconds,
                     media::encode::pace::Settings settings, const CarriedSegments& carried);

// The look itself: status, warnings and what the pace asks for.
void tick_status(SessionInputs& in, const ReplayFrameQueue& queue, LoopTicks& t);

// The writing has ended on a full disk: saves from now on take the segments still there.
void hold_full_disk_buffer(const SessionInputs& in, exports::SnapshotContext& snap, const LoopTicks& ticks);

}  // namespace varo::replay::session
