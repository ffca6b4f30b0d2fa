#include "matches/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/test_seams.hpp"

namespace varo::matches::timeline {

namespace {

// ⟨x⟩: nearest integer, halves away from zero, negative as 0.
std::uint64_t rounded(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  return r >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::optional<image::PixelRect> squads_box(const image::Rect& c) {
  const double kx = double(c.width) / 1920.0, ky = double(c.height) / 1080.0;
  std::uint64_t left, top, right, bottom;
  if (!add(c.x, rounded(1578 * kx), left) || !add(c.y, rounded(51 * ky), top) || !add(c.x, rounded(1617 * kx), right) ||
      !add(c.y, rounded(83 * ky), bottom))
    return std::nullopt;
  if (right > std::uint64_t(c.x) + c.width || bottom > std::uint64_t(c.y) + c.height) return std::nullopt;
  return image::PixelRect{std::uint32_t(left), std::uint32_t(top), std::uint32_t(right), std::uint32_t(bottom)};
}

std::optional<image::BinaryMask> squads_mask(const image::DecodedImage& img) {
  auto box = squads_box(img.content);
  if (!box) return std::nullopt;
  // The trimmed box: right edge 3 pixels in, bottom edge 5; a box too small for that has no text.
  if (box->x1 < box->x0 + 4 || box->y1 < box->y0 + 6) return std::nullopt;
  const std::uint32_t w = box->x1 - 3 - box->x0, h = box->y1 - 5 - box->y0;
  if (std::size_t(box->x1 - 3) > img.width || std::size_t(box->y1 - 5) > img.height ||
      img.pixels.size() < std::size_t(img.width) * img.height * 3)
    return std::nullopt;
  image::BinaryMask m;
  m.width = w;
  m.height = h;
  m.pixels.assign(std::size_t(w) * h, 0);
  std::uint32_t widest = 0;
  std::vector<std::uint32_t> counts(h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = img.pixels.data() + (std::size_t(box->y0 + y) * img.width + box->x0) * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + std::size_t(x) * 3;
      if (unsigned(p[0]) + p[1] + p[2] > 649) {
        m.pixels[std::size_t(y) * w + x] = 1;
        ++counts[y];
      }
    }
    widest = std::max(widest, counts[y]);
  }
  if (widest < 3) return std::nullopt;
  std::optional<std::uint32_t> first, last;
  for (std::uint32_t y = 0; y < h; ++y)
    if (counts[y] >= 2 && counts[y] < w) {
      if (!first) first = y;
      last = y;
    }
  if (!first) return std::nullopt;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = m.pixels.data() + std::size_t(y) * w;
    if (y < *first || y > *last) std::fill(row, row + w, 0);
    for (std::uint32_t x = w >= 2 ? w - 2 : 0; x < w; ++x) row[x] = 0;
  }
  return m;
}

std::optional<std::uint32_t> read_squads(const templates::DigitClasses& classes, const image::DecodedImage& img) {
  auto mask = squads_mask(img);
  if (!mask) return std::nullopt;
  auto reading = templates::read_digits(classes, *mask, 1, false);
  if (!reading || reading->text.empty() || reading->text.size() > 2) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : reading->text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
  }
  if (v < 1 || v > 20) return std::nullopt;
  return v;
}

void observe_frame(TimelineTracker& tracker, const image::DecodedImage& img) {
  const auto& templates = templates::shared_templates();
  if (std::getenv("VARO_MATCH_TIMELINE_DEBUG") && templates) {
    auto box = squads_box(img.content);
    auto mask = squads_mask(img);
    std::string scores;
    if (mask)
      for (const auto& s : templates::explain_glyphs(templates->digits, *mask))
        scores += (scores.empty() ? "" : " ") + s.text + ":" + std::to_string(s.score) + "/" + std::to_string(s.margin);
    if (box) std::printf("squads crop=%u,%u,%u,%u scores=[%s]\n", box->x0, box->y0, box->x1, box->y1, scores.c_str());
    else std::printf("squads crop=none scores=[]\n");
    std::fflush(stdout);
  }
  observe_frame(tracker, img, test_seams::steady_now(), templates ? &templates->digits : nullptr);
}

void observe_frame(TimelineTracker& tracker, const image::DecodedImage& img, std::chrono::steady_clock::time_point now,
                   const templates::DigitClasses* classes) {
  if (!tracker.start) tracker.start = now;
  const auto since = now - *tracker.start;
  const std::uint64_t elapsed =
      since.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  std::optional<std::uint32_t> value = classes ? read_squads(*classes, img) : std::nullopt;
  if (!value) {
    tracker.pending.reset();
    return;
  }
  if (tracker.pending && tracker.pending->first == kSquadsRemaining && tracker.pending->second == *value) {
    tracker.pending.reset();
    for (const auto& e : tracker.timeline.events)
      if (e.kind == kSquadsRemaining && e.value <= *value) return;
    push_event(tracker.timeline, TimelineEvent{elapsed, std::string(kSquadsRemaining), *value, "hud"});
    return;
  }
  tracker.pending = std::pair{std::string(kSquadsRemaining), *value};
}

void push_event(MatchTimeline& timeline, TimelineEvent event) {
  if (timeline.events.size() >= kEventCap) {
    timeline.events.erase(timeline.events.begin());
    if (std::find(timeline.notes.begin(), timeline.notes.end(), kCapNote) == timeline.notes.end())
      timeline.notes.emplace_back(kCapNote);
  }
  timeline.events.push_back(std::move(event));
}

}  // namespace varo::matches::timeline
