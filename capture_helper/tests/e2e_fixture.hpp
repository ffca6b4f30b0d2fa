#pragma once
// End-to-end environment of the helper's tests: a private Xvfb display with openbox and a
// moving test window, a private headless PulseAudio with a "game" sink and a test
// microphone, and runs of the real lumo-capture program.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/protocol/protocol.hpp"
#include "core/testing/tone.hpp"

namespace lumo::capture::e2e {

using namespace std::chrono_literals;

// A child process; with pipes on its three streams when asked. Ends with the test process.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, bool pipes);
  ~Child();
  pid_t pid() const { return pid_; }
  bool Write(const std::vector<std::uint8_t>& bytes);
  void CloseStdin();
  // Exit code, or 128 + signal; -1 when it did not end within the time (it is then killed).
  int Wait(std::chrono::milliseconds timeout);
  void Kill(int signal);
  std::vector<std::uint8_t> Stdout();  // what arrived so far
  std::string Stderr();
  std::chrono::system_clock::time_point started() const { return started_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::system_clock::time_point started_;
  std::mutex mutex_;
  std::vector<std::uint8_t> out_;
  std::string err_;
  std::thread out_thread_, err_thread_;
};

struct RunResult {
  int exit_code = -1;
  std::vector<std::uint8_t> out;
  std::string err;
};

// Runs lumo-capture; standard input gets `input` and is then closed after `close_after`
// (never closed before the run ends when negative). Killed after `timeout`.
RunResult RunHelper(const std::vector<std::string>& args, const std::vector<std::uint8_t>& input = {},
                    std::chrono::milliseconds close_after = 0ms, std::chrono::milliseconds timeout = 15s);
std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args);

struct Record {
  RecordHeader header;
  std::vector<std::uint8_t> payload;
};
// Parses a whole record stream; fails the test on a malformed or truncated one.
std::vector<Record> ParseRecords(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ControlRecord(const std::string& text);

struct TestWindow {
  std::unique_ptr<Child> process;
  std::uint32_t window = 0;
  std::uint64_t creation_time = 0;
};
// An ffplay test pattern window with this title, once it is managed and listed.
TestWindow OpenTestWindow(const std::string& title);
// A paplay of a sine tone on the "game" sink, once its sink input exists.
std::unique_ptr<Child> PlayTone(int frequency);

std::uint64_t CreationTimeOf(pid_t pid);
std::string TempDir();
std::string Exe();

// Sine amplitude of one frequency in the left channel, and its strongest frequency (300 to 600 Hz).
inline double ToneLevel(const std::vector<std::int16_t>& stereo, double frequency) {
  return varo::testing::tone_amplitude(stereo, frequency);
}
inline double EstimateFrequency(const std::vector<std::int16_t>& stereo) {
  return varo::testing::strongest_frequency(stereo);
}
std::vector<std::int16_t> AudioOf(const std::vector<Record>& records);

}  // namespace lumo::capture::e2e
