#pragma once
// A private PulseAudio for one test or benchmark run: its own runtime folder and home (set for
// this process while it lives, so the capture helper and the sound tools reach it), null sinks
// loaded on demand and sine tones played into them; everything ends with the object.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"

namespace varo::media::testsupport {

class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool up();
  // pactl's output, or none when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args);
  // The module id of a new 48 kHz null sink.
  std::optional<std::string> load_sink(const std::string& name);
  // Plays a sine tone on a sink until stopped; true once its stream exists.
  bool play(int hz, const std::string& sink);
  void stop(int hz);

 private:
  varo::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  process::Child daemon_;
  std::map<int, process::Child> players_;
};

}  // namespace varo::media::testsupport
