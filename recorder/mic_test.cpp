/*
 * Turns a running capture helper's sound into level events: the loop gathers records in a buffer,
 * and about every 50 ms the buffer is reduced to RMS and peak levels, sent and emptied. The loop
 * owns the helper stream and stops it whichever way it ends. The last event sent is a not-running
 * level.
 */
#include "recorder/mic_test.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/applog.hpp"
#include "core/events.hpp"

namespace varo::recorder::audio_tracks {

namespace {

constexpr auto kRound = std::chrono::milliseconds(5);
constexpr auto kWindow = std::chrono::milliseconds(50);

void emit(const MicLevel& level) { events::emit_all("recorder:mic-level", level.to_json()); }

double dbfs(double linear) { return linear > 0 ? std::max(20.0 * std::log10(linear), -90.0) : -90.0; }

}  // namespace

nlohmann::ordered_json MicLevel::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rmsDbfs"] = rmsDbfs;
  j["peakDbfs"] = peakDbfs;
  j["audible"] = audible;
  j["running"] = running;
  return j;
}

MicLevel levels_of(std::span<const std::uint8_t> pcm) {
  MicLevel m;
  const std::size_t n = pcm.size() / 2;
  // A window without sound keeps the defaults, which still say running.
  if (n == 0) return m;
  double peak = 0, sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The low byte comes first: 0x00, 0x40 is 16384, which scales to 0.5.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    const double v = s / 32768.0;
    peak = std::max(peak, std::abs(v));
    sum += v * v;
  }
  m.peakDbfs = dbfs(peak);
  m.rmsDbfs = dbfs(std::sqrt(sum / static_cast<double>(n)));
  m.audible = m.peakDbfs > -60.0;
  return m;
}

MicLevel final_level() { return MicLevel{-90.0, -90.0, false, false}; }

void mic_test_loop(media::capture::HelperStream run, std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<std::uint8_t> buffer;
  auto window_start = std::chrono::steady_clock::now();
  while (!stop->load()) {
    // Takes everything waiting before looking at the helper's state, so records do not pile up
    // between rounds.
    while (true) {
      auto r = media::capture::try_recv_record(run.records());
      if (r.status != media::capture::RecvStatus::Record) break;
      if (r.record.kind == 1 && !r.record.payload.empty())
        buffer.insert(buffer.end(), r.record.payload.begin(), r.record.payload.end());
    }
    if (run.try_wait()) {
      applog::log("warn", "recorder", "麦克风测试：采集进程已退出");
      emit(final_level());
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start >= kWindow) {
      emit(levels_of(buffer));
      buffer.clear();
      window_start = now;
    }
    std::this_thread::sleep_for(kRound);
  }
  media::capture::stop_helper(run);
  emit(final_level());
}

}  // namespace varo::recorder::audio_tracks
