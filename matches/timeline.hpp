#pragma once
// The in-match timeline: the squads-remaining counter of the HUD, read from each in-match frame,
// becomes an event once two frames in a row agree and it is lower than every value before.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "matches/image.hpp"
#include "matches/records.hpp"
#include "matches/templates.hpp"

namespace varo::matches::timeline {

inline constexpr std::size_t kEventCap = 120;
inline constexpr std::string_view kCapNote = "局内记录超过 120 条，仅保留最近事件";
inline constexpr std::string_view kSquadsRemaining = "squadsRemaining";

struct TimelineTracker {
  MatchTimeline timeline;
  std::optional<std::chrono::steady_clock::time_point> start;
  std::optional<std::pair<std::string, std::uint32_t>> pending;
  void reset() { *this = TimelineTracker{}; }
};

// The squads box of a content rectangle before trimming: left, top, right, bottom (exclusive);
// none when it does not fit the content rectangle.
std::optional<image::PixelRect> squads_box(const image::Rect& content);
// The cleaned mask of the box (rows outside the text rows and the two right-most columns cleared);
// none for a frame with no text in the box.
std::optional<image::BinaryMask> squads_mask(const image::DecodedImage& img);
// The squads number of a frame (1 … 20), read with `classes`.
std::optional<std::uint32_t> read_squads(const templates::DigitClasses& classes, const image::DecodedImage& img);

void observe_frame(TimelineTracker& tracker, const image::DecodedImage& img);
// The same with a given clock reading and templates (tests).
void observe_frame(TimelineTracker& tracker, const image::DecodedImage& img, std::chrono::steady_clock::time_point now,
                   const templates::DigitClasses* classes);
void push_event(MatchTimeline& timeline, TimelineEvent event);

}  // namespace varo::matches::timeline
