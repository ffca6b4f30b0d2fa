/*
 * Makes small real media files, shell scripts that pose as programs, and a sound server for tests.
 * The media makers and describe go through run_ffmpeg, which reports a failed run to gtest but
 * leaves the exit code unjudged, so the makers check that their file exists.
 */
#include "media/tests/recording_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/process.hpp"

namespace varo::media::testsupport {

namespace fs = std::filesystem;

fs::path config_dir() { return media::testsupport::app_data() / "roaming" / "com.varotoolkit.desktop"; }

const fs::path& real_ffmpeg() {
  static const fs::path p = process::find_in_path("ffmpeg").value_or("/usr/bin/ffmpeg");
  return p;
}

std::string run_ffmpeg(const std::vector<std::string>& args) {
  process::Spec spec{.program = real_ffmpeg(), .args = args};
  auto out = process::run(spec, std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (!out) return {};
  // The exit code is ignored on purpose of use: describe names an input and no output, which
  // ffmpeg ends with an error after printing the stream details to standard error.
  return out->err;
}

void make_video_fragment(const fs::path& file, double secs) {
  // The test source is endless, so -t sets the length. At 10 fps, -g 10 puts a keyframe at least
  // once a second, and frag_keyframe starts a fragment at each one.
  run_ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:r=10", "-t",
              fmt::format("{}", secs), "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-movflags",
              "frag_keyframe+empty_moov", "-y", file.string()});
  ASSERT_TRUE(fs::exists(file)) << file;
}

void make_audio_fragment(const fs::path& file, int streams, double secs) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error"};
  // Each stream gets its own pitch so they can be told apart: three streams give 220, 440 and 660
  // Hz.
  for (int i = 0; i < streams; ++i)
    a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("sine=f={}:sample_rate=48000", 220 * (i + 1))});
  a.insert(a.end(), {"-t", fmt::format("{}", secs)});
  // Without explicit maps ffmpeg would pick a single audio stream. Input i becomes output stream
  // i, and all inputs must be listed before these output options.
  for (int i = 0; i < streams; ++i) a.insert(a.end(), {"-map", fmt::format("{}:a", i)});
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "empty_moov+frag_keyframe", "-frag_duration",
                     "2000000", "-y", file.string()});
  run_ffmpeg(a);
  ASSERT_TRUE(fs::exists(file)) << file;
}

fs::path fake_program(const fs::path& file, std::string_view body) {
  write_file(file, "#!/bin/sh\n" + std::string(body) + "\n");
  // Adds the owner's execute bit and keeps the permissions the file already has.
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  return file;
}

std::string describe(const fs::path& file) { return run_ffmpeg({"-hide_banner", "-i", file.string()}); }

bool process_alive(int pid) { return process::alive(pid); }

Result<process::Child> start_sound_server() {
  // Modules load in the order given, so the sink "game" has to come before the sine that plays
  // into it.
  process::Spec spec{
      .program = "pulseaudio",
      .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes", "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=game", "--load=module-sine sink=game frequency=880",
               "--load=module-sine-source source_name=micsrc frequency=440"}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto daemon = VARO_TRY(process::spawn(spec));
  const bool up = eventually(
      [] {
        auto r = process::run({.program = "pactl", .args = {"info"}}, std::chrono::seconds(2));
        return r && r->exit_code == 0;
      },
      10000);
  if (!up) return fail("the sound server did not come up");
  return daemon;
}

}  // namespace varo::media::testsupport
