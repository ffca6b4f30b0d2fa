#pragma once
// Text recognition of a whole picture: the engine of this build is Tesseract (simplified Chinese,
// else English). Lines in reading order, one box per word.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::platform::ocr {

struct Word {
  double x = 0, y = 0, width = 0, height = 0;
  std::string text;  // the word's characters; empty for a line's own box
};

struct Line {
  std::string text;
  std::vector<Word> words;
  Word box;  // the line's own box: the ink of its characters
};

struct Page {
  std::string text;  // the text of the whole picture
  std::vector<Line> lines;
};

enum class Failure { Unavailable, TimedOut, Failed };

struct Error {
  Failure kind = Failure::Failed;
  std::string detail;
};

// Makes the text engines of the calling thread run on it alone, with no threads of their own
// (the setting is the thread's; Engine does it for each of its threads, a bench for its peer).
void run_engines_on_this_thread_alone();

// One engine per thread, running on that thread only, created on first use and kept for the thread's life (starting one
// reads the language model, which costs far more than most pictures take to read).
class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The calling thread's engine. Error kind Unavailable with the reason when no language model
  // loads.
  static std::expected<Engine*, Error> for_this_thread();

  // Reads a packed 8-bit R, G, B picture (stride 3 × width) on the calling thread alone. A run
  // that has used `limit` of that thread's CPU time is given up and reported as TimedOut. `area` (x, y, width, height)
  // limits the reading to the picture inside black bars (the engine finds no text at all on a frame with wide bars);
  // boxes stay in the whole picture's pixels.
  struct Area {
    int x, y, width, height;
  };
  std::expected<Page, Error> read(const std::uint8_t* rgb, int width, int height, std::chrono::milliseconds limit,
                                  std::optional<Area> area = std::nullopt);

  // One line of characters on a white ground (8-bit grey, stride `width`, ink dark), read as a
  // single line of the characters in `allowed` alone; each character with the engine's
  // confidence in it (0 … 100). The line engine is English (digits and signs) when that model
  // loads, else the page engine's language; it starts on first use.
  struct Symbol {
    std::string text;
    float confidence = 0;
  };
  std::expected<std::vector<Symbol>, Error> read_line(const std::uint8_t* grey, int width, int height,
                                                      const std::string& allowed, std::chrono::milliseconds limit);

  // The language model in use ("chi_sim" or "eng").
  const std::string& language() const { return language_; }

  struct Impl;

 private:
  Engine(std::unique_ptr<Impl> impl, std::string language);
  std::unique_ptr<Impl> impl_;
  std::string language_;
};

}  // namespace varo::platform::ocr
