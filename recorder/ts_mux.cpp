#include "recorder/ts_mux.hpp"

#include <algorithm>

namespace varo::recorder {

void PtsQueue::push(std::int64_t ts) {
  std::lock_guard lk(mu_);
  q_.push_back(ts);
}

std::optional<std::int64_t> PtsQueue::pop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  const auto ts = q_.front();
  q_.pop_front();
  return ts;
}

std::size_t PtsQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

namespace ts_mux {

Status write_access_unit(AccessUnitSink& sink, std::span<const std::uint8_t> data, UnitTimes times) {
  if (sink.encoder == nullptr) return fail("录制进程输入已关闭");
  if (auto tail = sink.encoder->exited_tail()) return fail("录制进程异常退出：" + *tail);

  std::span<const std::uint8_t> out = data;
  if (sink.mux) {
    // The queue holds one capture time per picture fed; it is consumed even when the encoder
    // reported the unit's own time, so the two never drift apart.
    std::optional<std::int64_t> queued = sink.pts ? sink.pts->pop() : std::nullopt;
    const std::int64_t ts =
        times.time ? *times.time
        : queued   ? *queued
                   : static_cast<std::int64_t>(sink.index * 10'000'000 / std::max<std::uint32_t>(sink.fps, 1));
    const std::uint64_t pts = to_90khz(ts);
    std::optional<std::uint64_t> dts;
    if (times.decode_time) dts = to_90khz(*times.decode_time);
    sink.scratch.clear();
    append_unit(*sink.mux, sink.scratch, sink.pes, data, pts, dts);
    out = sink.scratch;
  }

  if (auto written = sink.encoder->write(out); !written) {
    if (auto tail = sink.encoder->ended_behind_failed_write()) return fail("录制进程异常退出：" + *tail);
    return written;
  }
  ++sink.index;
  if (sink.frames_pushed) sink.frames_pushed->fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace ts_mux
}  // namespace varo::recorder
