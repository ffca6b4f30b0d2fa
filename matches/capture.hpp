#pragma once
// Automatic match recording: one background thread per switch-on watches the game window through
// the capture helper, keeps a summary screen as pending once it shows up, saves it when the screen
// has gone, and follows the match in between (squads timeline, legend portrait).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "matches/image.hpp"
#include "matches/recognize.hpp"
#include "matches/store.hpp"
#include "matches/timeline.hpp"
#include "media/capture/capture_client.hpp"

namespace varo::matches::capture {

using Clock = std::chrono::steady_clock;
using media::capture::CaptureSource;

inline constexpr std::string_view kDefaultMessage = "等待 Varo 游戏窗口；识别到总结页后自动记录";
inline constexpr std::string_view kNoWindow = "等待 Varo 游戏窗口";
inline constexpr std::string_view kThreadEnded = "自动记录采集线程意外停止，请关闭后重新开启自动记录";
inline constexpr std::string_view kThreadRefused = "系统拒绝启动自动记录采集线程，请稍后重试";

struct MatchCaptureProgress {
  std::string message;
  bool game_found = false;
};

struct MatchCaptureState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Guarded<MatchCaptureProgress>> progress = std::make_shared<Guarded<MatchCaptureProgress>>();
  std::atomic<bool> enabled{false};
};

struct MatchStatus {
  bool enabled = false, running = false, game_found = false;
  std::string message;
  std::uint64_t record_count = 0, review_count = 0;
  nlohmann::ordered_json to_json() const;
};

// Everything a pass reaches outside itself; the real program uses real_world(), tests their own.
struct CaptureWorld {
  std::function<Result<std::filesystem::path>()> helper_exe_path;
  std::function<Result<std::vector<CaptureSource>>(const std::filesystem::path&)> list_sources;
  std::function<Result<std::string>(const std::filesystem::path&, const CaptureSource&)> preview_bitmap;
  std::function<Result<recognize::MatchRecognitionResult>(std::string_view)> recognize;
  std::function<Result<image::DecodedImage>(std::string_view)> decode;
  std::function<void(timeline::TimelineTracker&, const image::DecodedImage&)> observe;
  std::function<std::optional<std::string>(const image::DecodedImage&)> identify_legend;
  std::function<Result<MatchRecord>(const recognize::MatchRecognitionResult&, std::string_view, std::string_view)> save;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> quitting;
  // Starts the thread; false when the system refuses one.
  std::function<bool(std::function<void()>)> start_thread;
  // Ends what the passes keep open between them (the capture helper); called as the loop ends.
  // May be empty.
  std::function<void()> end;
};
CaptureWorld real_world();

struct PendingSummary {
  std::string fingerprint;
  std::string image;
  MatchTimeline timeline;
  std::optional<std::string> legend;
  Clock::time_point seen_at;
};

struct InMatchState {
  timeline::TimelineTracker tracker;
  std::optional<std::string> previous_legend;
  std::optional<std::string> settled_legend;
  std::optional<Clock::time_point> settled_at;
  std::optional<Clock::time_point> last_read_at;
};

// The game window among the helper's sources: kind "window", pid not 0, a creation time that is a
// non-zero unsigned 64-bit decimal (an optional leading "+"), and the title "Varo Legends" with
// white space trimmed and ASCII letters compared without case.
const CaptureSource* find_game_window(const std::vector<CaptureSource>& sources);

// Errs (with running left false) when the system refuses the thread.
Status switch_on(MatchCaptureState& state, const CaptureWorld& world = real_world());
void switch_off(MatchCaptureState& state);
Result<MatchStatus> status(const MatchCaptureState& state);

void set_status(Guarded<MatchCaptureProgress>& progress, bool game_found, std::string message);
void set_message(Guarded<MatchCaptureProgress>& progress, std::string message);
void reset_in_match(InMatchState& s);
void save_pending(const CaptureWorld& world, Guarded<MatchCaptureProgress>& progress,
                  std::optional<PendingSummary>& slot);

void run(CaptureWorld world, std::shared_ptr<std::atomic<bool>> running,
         std::shared_ptr<std::atomic<std::uint64_t>> generation,
         std::shared_ptr<Guarded<MatchCaptureProgress>> progress, std::uint64_t own_generation);

}  // namespace varo::matches::capture
