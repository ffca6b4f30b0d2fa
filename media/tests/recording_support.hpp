#pragma once
// Fixtures of the recorder tests: the real ffmpeg, media fragments made with it, and stand-in
// ffmpeg programs (shell scripts) for the faults real ffmpeg does not show on demand.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/tests/test_support.hpp"

namespace varo::media::testsupport {

// The roaming app folder ("com.varotoolkit.desktop") of this test process, where settings live.
std::filesystem::path config_dir();

// Debian's ffmpeg (the tests need it).
const std::filesystem::path& real_ffmpeg();

// A fragmented H.264 video of `secs` seconds (64×64, 10 fps), as the video process writes them.
void make_video_fragment(const std::filesystem::path& file, double secs);
// A fragmented file of `streams` AAC streams of `secs` seconds (sines), as the audio process writes.
void make_audio_fragment(const std::filesystem::path& file, int streams, double secs);

// An executable shell script with that body.
std::filesystem::path fake_program(const std::filesystem::path& file, std::string_view body);

// Runs real ffmpeg once and returns what it printed on standard error.
std::string run_ffmpeg(const std::vector<std::string>& args);
// What "ffmpeg -i" says of a file.
std::string describe(const std::filesystem::path& file);

// A private sound server: a null sink "game" playing 880 Hz and a 440 Hz source "micsrc". The
// caller points XDG_RUNTIME_DIR (and HOME) at private folders first; ready when it returns.
Result<process::Child> start_sound_server();

// Whether a process id still names a live (non-zombie) process.
bool process_alive(int pid);

}  // namespace varo::media::testsupport
