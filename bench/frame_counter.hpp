#pragma once
// The bench source's frame counter read back from a recorded file: every decoded picture's counter
// in file order, and what follows from it (distinct source pictures, pictures that repeat the one
// before). The source draws the counter as 16 squares of 16 px at (8 + 20 bit, 8), one bit each.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"

namespace varo::bench {

inline constexpr int kCounterBits = 16;
inline constexpr int kCounterRight = 8 + 20 * kCounterBits;
inline constexpr int kCounterBottom = 32;

inline std::optional<std::vector<std::uint16_t>> read_counters(const std::filesystem::path& file, std::uint32_t width,
                                                               std::uint32_t height) {
  const int cw = static_cast<int>(std::min<std::uint32_t>(width, kCounterRight + 2) & ~1u);
  const int ch = static_cast<int>(std::min<std::uint32_t>(height, kCounterBottom) & ~1u);
  auto r = process::run({.program = "ffmpeg",
                         .args = {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf",
                                  fmt::format("crop={}:{}:0:0", cw, ch), "-fps_mode", "passthrough", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"}},
                        std::chrono::seconds(600), std::size_t{1} << 34);
  const std::size_t picture = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
  if (!r || r->timed_out || r->exit_code != 0 || r->out.empty() || r->out.size() % picture != 0) return std::nullopt;
  const std::string& pixels = r->out;
  std::vector<std::uint16_t> out;
  for (std::size_t at = 0; at < pixels.size(); at += picture) {
    unsigned value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit)
      if (static_cast<unsigned char>(pixels[at + 16 * static_cast<std::size_t>(cw) + 16 + 20 * bit]) >= 128)
        value |= 1u << bit;
    out.push_back(static_cast<std::uint16_t>(value));
  }
  return out;
}

// What a file's pictures are made of: how many, how many distinct source pictures, and how many
// repeat the picture before them (padding where no new picture had come).
struct PictureCounts {
  std::size_t pictures = 0, distinct = 0, repeated = 0;
};
inline PictureCounts count_pictures(const std::vector<std::uint16_t>& counters) {
  PictureCounts c;
  c.pictures = counters.size();
  c.distinct = std::set<std::uint16_t>(counters.begin(), counters.end()).size();
  for (std::size_t i = 1; i < counters.size(); ++i) c.repeated += counters[i] == counters[i - 1];
  return c;
}

// Distinct source pictures per second of the file's own picture time (its pictures at the source
// rate): the span the file holds, not the wall time a bench slept, which leaves out the pictures
// before its clock started and after the stop and so read more than the source draws. Never more
// than the source rate; 0 for a file without pictures.
inline double distinct_per_second(const PictureCounts& c, double fps) {
  if (c.pictures == 0 || !(fps > 0)) return 0;
  return static_cast<double>(c.distinct) / (static_cast<double>(c.pictures) / fps);
}

// When the source finished drawing each picture, by its 16-bit counter (a counter that came round
// again has several), from the stamps file it writes as it draws.
using Stamps = std::map<std::uint16_t, std::vector<std::chrono::steady_clock::time_point>>;

inline Stamps read_stamps(const std::filesystem::path& file) {
  Stamps out;
  std::ifstream in(file, std::ios::binary);
  std::uint64_t rec[2];
  while (in.read(reinterpret_cast<char*>(rec), sizeof rec))
    out[static_cast<std::uint16_t>(rec[0])].push_back(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(rec[1])));
  return out;
}

// Pictures the source drew in [from, to).
inline std::size_t drawn_between(const Stamps& stamps, std::chrono::steady_clock::time_point from,
                                 std::chrono::steady_clock::time_point to) {
  std::size_t n = 0;
  for (const auto& [counter, times] : stamps)
    for (auto t : times) n += t >= from && t < to;
  return n;
}

// The latest drawing of `counter` no later than `by`, none when it was not drawn by then.
inline std::optional<std::chrono::steady_clock::time_point> drawn_at(const Stamps& stamps, std::uint16_t counter,
                                                                     std::chrono::steady_clock::time_point by) {
  std::optional<std::chrono::steady_clock::time_point> at;
  if (auto it = stamps.find(counter); it != stamps.end())
    for (auto t : it->second)
      if (t <= by && (!at || t > *at)) at = t;
  return at;
}

// A file's repeats told apart by whose they are. Over the span between the drawings of its first
// and last picture the source drew `drawn` pictures; where it drew fewer than the file has
// pictures, that many repeats had nothing new to show (the source's), and the rest stand where a
// drawn picture is missing from the file (the recording's).
struct RepeatSplit {
  std::size_t drawn = 0, source = 0, own = 0;
  double span_seconds = 0;
};
inline std::optional<RepeatSplit> split_repeats(const Stamps& stamps, const std::vector<std::uint16_t>& counters,
                                                std::chrono::steady_clock::time_point by) {
  if (counters.size() < 2) return std::nullopt;
  const auto last = drawn_at(stamps, counters.back(), by);
  if (!last) return std::nullopt;
  const auto first = drawn_at(stamps, counters.front(), *last);
  if (!first) return std::nullopt;
  const PictureCounts counts = count_pictures(counters);
  RepeatSplit s;
  s.drawn = drawn_between(stamps, *first, *last + std::chrono::nanoseconds(1));
  s.span_seconds = std::chrono::duration<double>(*last - *first).count();
  s.source = std::min(counts.repeated, counts.pictures > s.drawn ? counts.pictures - s.drawn : std::size_t{0});
  s.own = counts.repeated - s.source;
  return s;
}

}  // namespace varo::bench
