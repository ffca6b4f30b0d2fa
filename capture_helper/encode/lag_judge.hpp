#pragma once
// Whether an output's encoder keeps up, told by the pictures it could not take: the source
// puts each picture into a slot of depth one, and a picture replaced there before the encoder
// was free is one the machine could not encode in time. Counting them judges the machine by
// what it delivers; the time a frame spent in flight varies with the scheduler on a busy
// machine even while every picture is encoded.

#include <cstdint>

namespace lumo::capture {

enum class LagVerdict : std::uint8_t { None, Overuse, Underuse };

class LagJudge {
 public:
  explicit LagJudge(std::int32_t fps);

  // One encoded picture, with the pictures missed since the one before it. A verdict comes
  // at the end of a window of one second of offered pictures: down after two lagging windows
  // in a row, up after clean ones.
  LagVerdict Note(std::uint32_t missed);

 private:
  std::uint32_t window_;
  std::uint32_t offered_ = 0, missed_ = 0;
  // Steps down this judge asked for and has not given back: it only undoes its own.
  std::uint32_t steps_down_ = 0;
  std::uint32_t lagging_windows_ = 0;
  std::uint32_t quiet_windows_ = 0;
  std::uint32_t quiet_needed_;
  bool just_went_up_ = false;
};

}  // namespace lumo::capture
