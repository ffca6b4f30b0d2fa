#pragma once
// The stand-in game of the recording tests (tools/flash_game.cpp) and what its pictures tell of a
// file: the game draws each picture's number into it and notes when each was on the screen, so a
// file's first and last pictures say, on the game's own clock, when the file began and ended.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/tests/test_support.hpp"

namespace varo::recorder {

inline std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The game's picture numbers in a file, picture by picture in file order (the game draws each
// number as twelve squares of 48 px along the top edge of the 1280 px desktop; a file `width` wide
// holds them scaled).
inline std::vector<std::int64_t> picture_numbers(const std::filesystem::path& file, int width) {
  constexpr int kBits = 12;
  const int square = 48 * width / 1280, w = kBits * square, h = square;
  auto r = process::run({.program = "ffmpeg",
                         .args = {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf",
                                  fmt::format("crop={}:{}:0:0", w, h), "-fps_mode", "passthrough", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"}},
                        std::chrono::seconds(300), std::size_t{1} << 31);
  std::vector<std::int64_t> out;
  if (!r || r->exit_code != 0) return out;
  const std::size_t picture = static_cast<std::size_t>(w) * h;
  for (std::size_t at = 0; at + picture <= r->out.size(); at += picture) {
    std::int64_t n = 0;
    for (int bit = 0; bit < kBits; ++bit)
      if (static_cast<unsigned char>(r->out[at + (square / 2) * w + square * bit + square / 2]) >= 128) n |= 1 << bit;
    out.push_back(n);
  }
  return out;
}

class FlashGame {
 public:
  // The game on top of the desktop, once it draws (with --beep, its tone on the default output).
  static Result<FlashGame> start(const std::filesystem::path& dir, bool beep) {
    FlashGame g;
    g.stamps_ = dir / "game.stamps";
    process::Spec spec{.program = FLASH_GAME_EXE, .args = {"1280", "720", "30", g.stamps_.string()}};
    if (beep) spec.args.push_back("--beep");
    spec.pipe_stdin = spec.pipe_stderr = false;
    g.child_ = VARO_TRY(process::spawn(spec));
    std::string out;
    const bool ready = media::testsupport::eventually(
        [&] {
          char buf[64];
          pollfd p{g.child_.stdout_fd(), POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            const auto n = ::read(g.child_.stdout_fd(), buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
          }
          return out.find("ready\n") != std::string::npos;
        },
        20000);
    if (!ready) return fail("flash-game did not draw: " + out);
    return g;
  }
  void kill() { child_.kill(); }

  // Seconds from `at` to when the file's first picture was on the screen (a press to the file's
  // start), and from when its newest picture was to `end` (what an end cut off).
  struct FileSpan {
    double start_lag = 0, end_loss = 0;
    std::size_t pictures = 0;
  };
  std::optional<FileSpan> span(const std::filesystem::path& file, int width, std::int64_t at,
                               std::int64_t end = 0) const {
    const auto numbers = picture_numbers(file, width);
    const auto stamps = read_stamps();
    if (numbers.empty() || stamps.empty()) return std::nullopt;
    const auto stamp_of = [&](std::int64_t n) {
      return stamps[static_cast<std::size_t>(
          std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(stamps.size()) - 1))];
    };
    FileSpan f;
    f.pictures = numbers.size();
    f.start_lag = static_cast<double>(stamp_of(numbers.front()) - at) / 1e9;
    f.end_loss = static_cast<double>(end - stamp_of(*std::max_element(numbers.begin(), numbers.end()))) / 1e9;
    return f;
  }

 private:
  // When (steady clock, in ns) each numbered picture was on the screen.
  std::vector<std::int64_t> read_stamps() const {
    const std::string bytes = media::testsupport::read_file(stamps_);
    std::vector<std::int64_t> at;
    for (std::size_t i = 0; i + 16 <= bytes.size(); i += 16) {
      std::int64_t rec[2];
      std::memcpy(rec, bytes.data() + i, sizeof rec);
      if (rec[0] != static_cast<std::int64_t>(at.size())) break;
      at.push_back(rec[1]);
    }
    return at;
  }
  process::Child child_;
  std::filesystem::path stamps_;
};

}  // namespace varo::recorder
