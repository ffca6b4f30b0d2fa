#include "replay/audio_warnings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varo::replay::session {

std::string_view missing_device_text(std::string_view label) {
  return label == "麦克风" ? "没有找到麦克风：本次回放的麦克风轨是静音（接入麦克风后重新开启回放缓冲即可录入）"
                           : "没有找到播放设备：本次回放的游戏声音轨是静音（接入播放设备后重新开启回放缓冲即可录入）";
}

std::optional<std::string> track_warning(const char* label, const AudioTrackStats& stats) {
  const std::uint64_t failures = stats.write_failures.load();
  if (failures > 0) return fmt::format("{}音频管道写入失败 {} 块，产物该轨存在缺失", label, failures);
  if (stats.device_missing.load()) return std::string(missing_device_text(label));
  const std::uint64_t blocks = stats.blocks_written.load();
  if (blocks == 0) return std::nullopt;
  // Only what the capture did not deliver: a quiet microphone delivers silence, and a source that
  // delivers in bursts leaves padded gaps between them, neither of which is a capture fault.
  const std::uint64_t delivered = stats.delivered_blocks.load();
  const std::uint64_t missing = std::min(stats.silent_blocks.load(), blocks > delivered ? blocks - delivered : 0);
  const double share = static_cast<double>(missing) / static_cast<double>(blocks);
  if (share < 0.2) return std::nullopt;
  return fmt::format("{}有 {:.1f}% 的块未收到采集投递（已补静音；安静可属正常，若应有声音请排查采集组件）", label,
                     100.0 * share);
}

void update_audio_warnings(AudioWarnings& w, const AudioTrackStats& game, const AudioTrackStats& mic) {
  auto g = track_warning("游戏声音", game);
  auto m = track_warning("麦克风", mic);
  std::lock_guard lock(w.mutex);
  if (w.broken) return;
  w.game = std::move(g);
  w.mic = std::move(m);
}

std::pair<std::optional<std::string>, std::optional<std::string>> audio_warnings(AudioWarnings& w) {
  std::lock_guard lock(w.mutex);
  if (w.broken) return {};
  return {w.game, w.mic};
}

}  // namespace varo::replay::session
