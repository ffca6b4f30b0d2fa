// Whole recordings as a user makes them: a private X desktop with a moving test window, a private
// sound server with game sound and a microphone, the capture helper, real ffmpeg, and the session
// driven by its commands, its hotkeys (xdotool) and by faults done to its encoder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "media/capture/capture_client.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/mp4_boxes.hpp"
#include "media/tests/recording_support.hpp"
#include "media/tests/x_desktop.hpp"
#include "platform/hotkey.hpp"
#include "recorder/mf_encoder.hpp"
#include "recorder/recovery.hpp"
#include "recorder/session.hpp"
#include "recorder/tests/flash_game.hpp"

namespace varo::recorder {
namespace {

using namespace media::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hk = platform::hotkey;

// "Ctrl+Alt+S" and the like; the recorder's settings parser stands behind this in the program.
std::optional<hk::Combo> parse_combo(const std::string& text) {
  hk::Combo c{hk::kModNoRepeat, 0};
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('+', start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "Ctrl") c.modifiers |= hk::kModControl;
    else if (part == "Alt") c.modifiers |= hk::kModAlt;
    else if (part == "Shift") c.modifiers |= hk::kModShift;
    else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
      c.vk = static_cast<std::uint32_t>(std::toupper(part[0]));
    else return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (c.vk == 0 || (c.modifiers & ~hk::kModNoRepeat) == 0) return std::nullopt;
  return c;
}

struct Probe {
  std::string codec;
  std::string rate;
  long frames = 0;
  int audio_streams = 0;
  double video_secs = 0, audio_secs = 0;
  bool dts_increasing = true;
  std::vector<long> key_frames;
};

Probe probe(const fs::path& file) {
  Probe p;
  auto run = [](std::vector<std::string> args) {
    auto r = process::run({.program = "ffprobe", .args = std::move(args)}, 60s);
    return r ? r->out : std::string();
  };
  const auto v = run({"-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,avg_frame_rate,duration", "-of", "default=nw=1", file.string()});
  auto field = [](const std::string& text, const std::string& key) {
    auto at = text.find(key + "=");
    if (at == std::string::npos) return std::string();
    auto end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
  };
  p.codec = field(v, "codec_name");
  p.rate = field(v, "avg_frame_rate");
  p.video_secs = std::atof(field(v, "duration").c_str());
  const auto a = run({"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of",
                      "default=nw=1", file.string()});
  p.audio_secs = std::atof(field(a, "duration").c_str());
  const auto n =
      run({"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", file.string()});
  for (char ch : n) p.audio_streams += ch == '\n';
  const auto pk = run(
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts,flags", "-of", "csv=p=0", file.string()});
  long index = 0;
  long long last = LLONG_MIN;
  std::size_t pos = 0;
  while (pos < pk.size()) {
    auto end = pk.find('\n', pos);
    const std::string line = pk.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? pk.size() : end + 1;
    if (line.empty()) continue;
    const long long dts = std::atoll(line.c_str());
    if (dts <= last) p.dts_increasing = false;
    last = dts;
    if (line.find(",K") != std::string::npos) p.key_frames.push_back(index);
    ++index;
  }
  p.frames = index;
  return p;
}

// What decoding every picture and sound of a file brings up; empty for a file that plays through.
std::string decode_errors(const fs::path& file) {
  auto r = process::run({.program = "ffprobe",
                         .args = {"-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                                  "csv=p=0", file.string()}},
                        120s);
  if (!r) return r.error();
  return r->exit_code == 0 ? r->err : fmt::format("ffprobe exit {}: {}", r->exit_code, r->err);
}

// When a file's picture and its game-sound track begin, and the flashes and tone bursts of the
// stand-in game in each (seconds on the file's time line).
struct FlashesAndBeeps {
  double picture_start = 0, sound_start = -1;  // -1: no sound at all
  std::vector<double> flashes, beeps;
};
FlashesAndBeeps flashes_and_beeps(const fs::path& file, std::uint32_t fps) {
  FlashesAndBeeps f;
  auto start_of = [&](const char* stream) {
    auto r = process::run({.program = "ffprobe",
                           .args = {"-v", "error", "-select_streams", stream, "-show_entries", "stream=start_time",
                                    "-of", "csv=p=0", file.string()}},
                          60s);
    return r ? std::atof(r->out.c_str()) : 0.0;
  };
  f.picture_start = start_of("v:0");
  const double sound_from = start_of("a:1");
  // A patch of the picture away from the numbers and the pointer: white while the game flashes;
  // read at a constant rate, as a player shows the pictures at their times (a step down lowers the
  // rate on the way, and a picture whose slot went unfilled stays on).
  auto v = process::run(
      {.program = "ffmpeg",
       .args = {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf", "crop=16:16:iw*3/4:ih*3/4",
                "-fps_mode", "cfr", "-r", std::to_string(fps), "-f", "rawvideo", "-pix_fmt", "gray", "-"}},
      300s, std::size_t{1} << 30);
  if (v && v->exit_code == 0) {
    bool was = false;
    for (std::size_t i = 0; (i + 1) * 256 <= v->out.size(); ++i) {
      const bool white = static_cast<unsigned char>(v->out[i * 256 + 8 * 16 + 8]) >= 128;
      if (white && !was) f.flashes.push_back(f.picture_start + static_cast<double>(i) / fps);
      was = white;
    }
  }
  // The game-sound track alone (the second sound stream; the mix is the first).
  auto a = process::run({.program = "ffmpeg",
                         .args = {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:a:1", "-ac", "1", "-ar",
                                  "48000", "-f", "s16le", "-"}},
                        300s, std::size_t{1} << 30);
  if (a && a->exit_code == 0) {
    const auto* pcm = reinterpret_cast<const std::int16_t*>(a->out.data());
    const std::size_t n = a->out.size() / 2;
    double last_loud = -10;
    for (std::size_t i = 0; i < n; ++i) {
      const int x = std::abs(static_cast<int>(pcm[i]));
      const double t = sound_from + static_cast<double>(i) / 48000;
      if (f.sound_start < 0 && x > 60) f.sound_start = t;
      if (x > 8000) {
        if (t - last_loud > 1.0) f.beeps.push_back(t);
        last_loud = t;
      }
    }
  }
  return f;
}

// The flashes with a tone burst within a second, and the largest distance between such a pair (a
// flash before the track's first sound, or after its last, has none).
struct InStep {
  std::size_t pairs = 0;
  double worst = 0;
};
InStep in_step(const FlashesAndBeeps& f) {
  InStep r;
  for (double flash : f.flashes) {
    // A flash the file opens with sounded before the track had sound (its 60 ms of pipe silence,
    // its helper reaching the sound server): its tone's start is not in the track to be judged.
    if (flash < f.sound_start) continue;
    double nearest = 1e9;
    for (double beep : f.beeps)
      if (std::abs(beep - flash) < std::abs(nearest)) nearest = beep - flash;
    if (std::abs(nearest) >= 1.0) continue;
    ++r.pairs;
    if (std::abs(nearest) > std::abs(r.worst)) r.worst = nearest;
  }
  return r;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child of the interrupted-recording test records on its parent's desktop and sound server.
    if (const char* d = std::getenv("VARO_REC_CHILD_DIR")) {
      out_dir_ = d;
      child_ = true;
      return;
    }
    out_dir_ = dir_.path;
    auto x = desk_.start(1280, 720);
    ASSERT_TRUE(x) << x.error();
    window_ = media::e2e::start_test_window("rec-source", 100, 100, 320, 240);
    ASSERT_TRUE(media::e2e::wait_until([] { return media::e2e::find_window("rec-source").has_value(); },
                                       media::e2e::kWindowShows));

    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    env_.emplace_back("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.emplace_back("PULSE_SERVER", std::nullopt);
    env_.emplace_back("HOME", dir_.path.string());
    env_.emplace_back("VARO_SHARE_CAPTURE_EXE", std::string(LUMO_CAPTURE_EXE));
    auto d = start_sound_server();
    ASSERT_TRUE(d) << d.error();
    pulse_ = std::move(*d);
    ASSERT_TRUE(pactl({"set-default-source", "micsrc"}));
    ASSERT_TRUE(pactl({"set-default-sink", "game"}));
    // The software path: ffmpeg encodes the raw pictures.
    mf_encoder::testing::override_encoders(
        [](platform::mft::Codec) { return Result<std::vector<std::shared_ptr<platform::mft::Activate>>>{}; });
  }
  void TearDown() override {
    if (child_) return;
    handle_.reset();
    if (session_.joinable()) session_.join();
    mf_encoder::testing::override_encoders(nullptr);
    game_.kill();
    window_.kill();
    pulse_.kill();
    desk_.stop();
  }

  static bool pactl(std::vector<std::string> args) {
    auto r = process::run({.program = "pactl", .args = std::move(args)}, 5s);
    return r && r->exit_code == 0;
  }
  static void key(const std::string& keys) {
    ASSERT_TRUE(process::run({.program = "xdotool", .args = {"key", keys}}, 10s));
  }

  // Starts a session the way recorder_start hands one over.
  void start(CaptureTarget target, SessionSettings settings = {}, std::uint32_t w = 1280, std::uint32_t h = 720,
             std::uint32_t fps = 30) {
    static std::uint64_t seq = 0;
    ++seq;
    shared_ = session::new_shared();
    output_ = out_dir_ / "clip.mp4";
    SessionStart job;
    auto [cmd_tx, cmd_rx] = async::make_channel<SessionCommand>();
    auto [st_tx, st_rx] = async::make_channel<RecorderStatus>();
    job.commands = std::move(cmd_rx);
    job.final_status = st_tx;
    job.settings = settings;
    job.ffmpeg_path = real_ffmpeg();
    job.video_fragment = out_dir_ / "clip.video.frag.mp4";
    job.audio_fragment = out_dir_ / "clip.audio.frag.mp4";
    job.output_path = output_;
    auto game = audio_pipe::create(audio_pipe::pipe_name(seq, audio_pipe::Track::Game));
    auto mic = audio_pipe::create(audio_pipe::pipe_name(seq, audio_pipe::Track::Mic));
    ASSERT_TRUE(game && mic);
    job.game_pipe = *game;
    job.game_pipe_path = game->path().string();
    job.mic_pipe = *mic;
    job.mic_pipe_path = mic->path().string();
    job.capture_target = std::move(target);
    job.encoder = media::encode::EncoderCandidate{&media::encode::software_row(codec_), codec_};
    job.codec = codec_;
    job.shared = shared_;
    job.width = w;
    job.height = h;
    job.fps = fps;
    job.parse_hotkey = parse_combo;
    session::set_phase(*shared_, RecorderPhase::recording);
    media::session_shared::set_output_path(shared_->output_path, output_.string());
    shared_->mic_enabled = true;
    st_tx.reset();
    handle_.emplace(std::move(cmd_tx), std::move(st_rx), shared_, seq);
    session_ = std::thread([job = std::move(job)]() mutable { session::start(std::move(job)); });
  }
  RecorderStatus stop_and_wait(std::chrono::seconds limit = 60s) {
    handle_->send(SessionCommand::stop);
    auto st = handle_->final_status().wait_for(limit);
    EXPECT_TRUE(st) << "no final status";
    return st.value_or(RecorderStatus{});
  }
  RecorderStatus wait_end(std::chrono::seconds limit = 60s) {
    auto st = handle_->final_status().wait_for(limit);
    EXPECT_TRUE(st) << "no final status";
    return st.value_or(RecorderStatus{});
  }
  bool recording() {
    return eventually([&] { return shared_->frames_pushed.load() > 5; }, 20000);
  }
  // When the first picture went in, bracketed: none yet at `before`, one by `by`. A loaded machine
  // widens the bracket (the poll runs late), never moves it off the moment.
  struct Moment {
    std::chrono::steady_clock::time_point before, by;
  };
  std::optional<Moment> first_picture() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto before = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const auto asked = std::chrono::steady_clock::now();
      if (shared_->frames_pushed.load() > 0) return Moment{before, std::chrono::steady_clock::now()};
      before = asked;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  std::vector<int> ffmpeg_children() {
    std::vector<int> out;
    for (int pid : process::children_of(::getpid()))
      if (process::image_name(pid).value_or("") == "ffmpeg") out.push_back(pid);
    return out;
  }
  // The pid of the ffmpeg child whose command line names `file` (its output), once there is one.
  int ffmpeg_writing(const std::string& file) {
    int found = 0;
    (void)eventually(
        [&] {
          for (int pid : ffmpeg_children())
            if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(file) != std::string::npos) found = pid;
          return found != 0;
        },
        10000);
    return found;
  }
  static CaptureTarget display() { return CaptureTarget{media::capture::self_capture::OwnDisplaySource{0}}; }
  // The stand-in game on top of the desktop, once it draws.
  void start_game(bool beep = false) {
    auto g = FlashGame::start(dir_.path, beep);
    ASSERT_TRUE(g) << g.error();
    game_ = std::move(*g);
  }
  std::optional<FlashGame::FileSpan> game_span(const fs::path& file, int width, std::int64_t at, std::int64_t end = 0) {
    return game_.span(file, width, at, end);
  }
  // Whether a copy of the file being written (the output unless named) holds a second of picture
  // within `limit_ms`.
  bool growing_file_plays_a_second(int limit_ms, const fs::path& file = {}) {
    const fs::path copy = dir_.path / "growing.mp4";
    return eventually(
        [&] {
          std::error_code ec;
          fs::copy_file(file.empty() ? output_ : file, copy, fs::copy_options::overwrite_existing, ec);
          return !ec && probe(copy).video_secs >= 1.0;
        },
        limit_ms);
  }

  // The recording of ChildRecordsUntilKilled in its own process (layout "split" or "hybrid"), once
  // it records.
  std::optional<process::Child> start_child(const std::string& layout) {
    process::Spec spec{.program = fs::read_symlink("/proc/self/exe"),
                       .args = {"--gtest_filter=Recording.ChildRecordsUntilKilled"}};
    spec.env_set = {{"VARO_REC_CHILD_DIR", dir_.path.string()}, {"VARO_REC_CHILD_LAYOUT", layout}};
    spec.pipe_stdin = spec.pipe_stderr = false;
    auto child = process::spawn(spec);
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    std::string out;
    const bool up = eventually(
        [&] {
          char buf[256];
          pollfd p{child->stdout_fd(), POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            const auto n = ::read(child->stdout_fd(), buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
          }
          return out.find("recording\n") != std::string::npos;
        },
        30000);
    EXPECT_TRUE(up) << out;
    if (!up) return std::nullopt;
    child_out_ = out;
    return std::move(*child);
  }
  // The picture the child records: 640×360 at 30 fps, or VARO_REC_CHILD_SIZE ("1280x720@60").
  struct ChildSize {
    std::uint32_t width = 640, height = 360, fps = 30;
  };
  static ChildSize child_size() {
    ChildSize c;
    if (const char* v = std::getenv("VARO_REC_CHILD_SIZE"))
      if (std::sscanf(v, "%ux%u@%u", &c.width, &c.height, &c.fps) != 3) c = ChildSize{};
    return c;
  }
  // The instant (steady clock, ns) the last child started its recording.
  std::int64_t child_press_ns() const {
    const auto at = child_out_.find("press ");
    return at == std::string::npos ? 0 : std::strtoll(child_out_.c_str() + at + 6, nullptr, 10);
  }
  // The ffmpeg processes that write into this test's folder.
  std::vector<int> ffmpeg_of_dir() {
    std::vector<int> left;
    for (int p : process::all_pids())
      if (process::image_name(p).value_or("") == "ffmpeg" &&
          read_file("/proc/" + std::to_string(p) + "/cmdline").find(dir_.path.string()) != std::string::npos)
        left.push_back(p);
    return left;
  }
  // One split recording killed with its whole process tree five seconds of pictures in, then
  // recovered and judged.
  void kill_split_recording(const char* layout);
  // A crash that takes the recording's encoders with it (a power cut, a killed session): nothing
  // finishes a file, what is on disk is what a next start has.
  void kill_with_encoders(process::Child& child) {
    const auto encoders = ffmpeg_of_dir();
    ::kill(child.pid(), SIGKILL);
    for (int pid : encoders) ::kill(pid, SIGKILL);
    (void)child.wait_for(5s);
    EXPECT_TRUE(eventually([&] { return ffmpeg_of_dir().empty(); }, 10000));
  }

  media::e2e::XDesktop desk_;
  process::Child window_, pulse_;
  FlashGame game_;
  TempDir dir_;
  fs::path out_dir_;
  bool child_ = false;
  std::deque<ScopedEnv> env_;
  SharedRef shared_;
  media::encode::VideoCodec codec_ = media::encode::VideoCodec::H264;
  fs::path output_;
  std::optional<SessionHandle> handle_;
  std::thread session_;
  std::string child_out_;
};

TEST_F(Recording, DisplayFiveSecondsBecomesOneFileWithPictureAndThreeTracks) {
  const auto started_at = std::chrono::steady_clock::now();
  start(display());
  const auto first = first_picture();
  ASSERT_TRUE(first);
  ASSERT_TRUE(recording());
  std::this_thread::sleep_until(first->by + 5s - 100ms);
  const auto stop_at = std::chrono::steady_clock::now();
  const auto st = stop_and_wait();
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_EQ(st.output_path, output_.string());
  EXPECT_FALSE(st.error) << *st.error;
  EXPECT_TRUE(st.hotkey_ready) << st.hotkey_warning.value_or("");
  EXPECT_TRUE(st.game_audio_live);
  EXPECT_TRUE(st.mic_audio_live);
  ASSERT_TRUE(fs::exists(output_));
  for (const auto& e : fs::directory_iterator(dir_.path))
    EXPECT_FALSE(e.path().string().ends_with(".frag.mp4")) << e.path();
  EXPECT_TRUE(ffmpeg_children().empty());

  const auto p = probe(output_);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.rate, "30/1");
  // 30 a second from the first picture to the stop (about five seconds): a quarter second less at
  // most. A loaded machine takes its time to carry the stop to the capture thread, so the upper
  // bound runs to the moment the stop had finished: no picture can be taken after that. Nor before
  // the start: the file begins with the capture's first picture, which the frames taken while the
  // encoder started put ahead of the first one written.
  const auto frames_in = [](auto span) { return std::chrono::duration<double>(span).count() * 30; };
  EXPECT_GE(static_cast<double>(p.frames), frames_in(stop_at - first->by) - 8);
  EXPECT_LE(static_cast<double>(p.frames), frames_in(stopped_at - started_at) + 6);
  EXPECT_TRUE(p.dts_increasing);
  ASSERT_GE(p.key_frames.size(), 2u);
  EXPECT_EQ(p.key_frames[0], 0);
  EXPECT_EQ(p.key_frames[1], 60);
  EXPECT_EQ(p.audio_streams, 3);
  EXPECT_NEAR(p.video_secs, p.audio_secs, 0.3);
  const std::string d = describe(output_);
  for (const char* n : {"混合（游戏+麦克风）", "游戏声音", "麦克风"}) EXPECT_NE(d.find(n), std::string::npos) << n;
}

TEST_F(Recording, HotkeysPauseResumeAndStop) {
  using clock = std::chrono::steady_clock;
  start(display());
  ASSERT_TRUE(recording());
  // About eight seconds, three of them paused. A loaded machine carries each key late, so the
  // length is judged against the moments each key was pressed and each change was seen.
  const auto t0 = clock::now();
  ASSERT_TRUE(eventually([&] { return shared_->hotkey_ready.load(); }, 5000));
  std::this_thread::sleep_until(t0 + 2500ms);
  const auto pause_pressed = clock::now();
  key("ctrl+alt+g");
  ASSERT_TRUE(eventually([&] { return session::status(*shared_).phase == RecorderPhase::paused; }, 5000));
  const auto paused_seen = clock::now();
  std::this_thread::sleep_until(t0 + 5500ms);
  const auto resume_pressed = clock::now();
  key("ctrl+alt+g");
  ASSERT_TRUE(eventually([&] { return session::status(*shared_).phase == RecorderPhase::recording; }, 5000));
  const auto resumed_seen = clock::now();
  std::this_thread::sleep_until(t0 + 8s);
  const auto stop_pressed = clock::now();
  key("ctrl+alt+s");
  const auto st = wait_end();
  const auto ended = clock::now();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  const auto p = probe(output_);
  const auto secs = [](auto span) { return std::chrono::duration<double>(span).count(); };
  // Surely recorded: up to the pause key, and from the resume seen to the stop key (the first
  // pictures came before t0). Recorded at most: everything but the time surely paused.
  const double least = secs(pause_pressed - t0) + secs(stop_pressed - resumed_seen);
  const double most = secs(ended - t0) + 1.0 - secs(resume_pressed - paused_seen);
  EXPECT_GE(p.video_secs, least - 0.3);
  EXPECT_LE(p.video_secs, most + 0.3);
  EXPECT_NEAR(p.video_secs, p.audio_secs, 0.4);
}

TEST_F(Recording, AStopKeyHeldElsewhereIsReportedAndTheCommandsStillWork) {
  auto waker = VARO_MUST(hk::Waker::create());
  auto other = VARO_MUST(hk::Listener::open(waker));
  ASSERT_EQ(other->register_hotkey(1, *parse_combo("Ctrl+Alt+S")), 0u);
  SessionSettings hybrid;
  hybrid.container = "hybrid";  // without a hardware encoder: the two-process layout
  start(display(), hybrid);
  ASSERT_TRUE(recording());
  ASSERT_TRUE(eventually([&] { return shared_->hotkey_warning.get().has_value(); }, 5000));
  const auto warning = *shared_->hotkey_warning.get();
  EXPECT_EQ(
      warning,
      "停止热键「Ctrl+Alt+S」未生效（可能被其他软件占用，常见是输入法或游戏加速器）——录制期间请用界面上的停止按钮，"
      "或换一个组合键后重新开始录制");
  EXPECT_FALSE(session::status(*shared_).hotkey_ready);
  handle_->send(SessionCommand::pause);
  ASSERT_TRUE(eventually([&] { return session::status(*shared_).phase == RecorderPhase::paused; }, 5000));
  handle_->send(SessionCommand::resume);
  std::this_thread::sleep_for(1s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_EQ(log_count("封装方式：停止后合并（进程内编码器不可用，自动回退）"), 1u);
  EXPECT_TRUE(fs::exists(output_));
  EXPECT_FALSE(fs::exists(out_dir_ / "clip.video.frag.mp4"));
}

TEST_F(Recording, HybridWithTheCpuEncoderIsOneFfmpegWritingAFileThatPlaysWhileRecording) {
  mf_encoder::testing::override_encoders(nullptr);  // the in-process x264 encoder
  SessionSettings hybrid;
  hybrid.container = "hybrid";
  const auto before = log_count("封装方式：边录边封装（单进程 hybrid MP4）");
  start(display(), hybrid);
  ASSERT_TRUE(recording());
  EXPECT_EQ(log_count("封装方式：边录边封装（单进程 hybrid MP4）"), before + 1);
  // The first pictures may come before the process has replaced the forked copy of this one.
  EXPECT_TRUE(eventually([&] { return ffmpeg_children().size() == 1; }, 10000))
      << "picture and sound go into one process";
  std::this_thread::sleep_for(3s);
  // A copy of the file as it grows is already a playable recording, once its first fragments are
  // out (they wait for a key frame; a loaded machine may be late to them).
  EXPECT_TRUE(growing_file_plays_a_second(15000));
  std::this_thread::sleep_for(2s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_FALSE(st.error) << "no warning, the file's own decode check among them: " << *st.error;
  EXPECT_TRUE(ffmpeg_children().empty());
  const auto p = probe(output_);
  EXPECT_EQ(p.codec, "h264");
  // Measured against the recording's own clock, which runs from the capture's start; the file
  // runs from the first picture the encoder took, after ffmpeg and the encoder had started (longer
  // on a loaded machine).
  EXPECT_LE(p.video_secs, st.elapsed_secs + 0.1);
  EXPECT_GE(p.video_secs, st.elapsed_secs - 3.0);
  EXPECT_NEAR(static_cast<double>(p.frames), p.video_secs * 30, 12) << "a picture every frame time";
  EXPECT_TRUE(p.dts_increasing);
  ASSERT_FALSE(p.key_frames.empty());
  EXPECT_EQ(p.key_frames[0], 0);
  EXPECT_EQ(p.audio_streams, 3);
  EXPECT_EQ(static_cast<std::uint64_t>(p.frames), st.frames_pushed) << "every access unit written is in the file";
  // The sound starts with the first picture of the file, not when ffmpeg first opened its pipes.
  EXPECT_NEAR(p.video_secs, p.audio_secs, 0.3);
  EXPECT_EQ(decode_errors(output_), "");
}

TEST_F(Recording, HevcInTheHybridLayoutFallsBackToTwoProcesses) {
  mf_encoder::testing::override_encoders(nullptr);  // the CPU encoder offers no HEVC
  codec_ = media::encode::VideoCodec::Hevc;
  SessionSettings hybrid;
  hybrid.container = "hybrid";
  const auto before = log_count("封装方式：停止后合并（进程内编码器不可用，自动回退）");
  start(display(), hybrid, 320, 240);
  ASSERT_TRUE(recording());
  EXPECT_EQ(log_count("封装方式：停止后合并（进程内编码器不可用，自动回退）"), before + 1);
  EXPECT_TRUE(eventually([&] { return ffmpeg_children().size() == 2; }, 10000)) << "a video and an audio process";
  std::this_thread::sleep_for(2s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  const auto p = probe(output_);
  EXPECT_EQ(p.codec, "hevc");
  EXPECT_EQ(p.audio_streams, 3);
}

TEST_F(Recording, ATenSecondPauseInAHybridRecordingIsNeitherAStoppedEncoderNorPartOfTheFile) {
  mf_encoder::testing::override_encoders(nullptr);  // the in-process x264 encoder
  SessionSettings hybrid;
  hybrid.container = "hybrid";
  const auto stopped_before = log_count("编码器已停止产出");
  start(display(), hybrid, 640, 360);
  ASSERT_TRUE(recording());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  handle_->send(SessionCommand::pause);
  ASSERT_TRUE(eventually([&] { return session::status(*shared_).phase == RecorderPhase::paused; }, 5000));
  // Longer than the encoder's 8 seconds without output.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(session::status(*shared_).phase, RecorderPhase::paused) << session::status(*shared_).error.value_or("");
  handle_->send(SessionCommand::resume);
  ASSERT_TRUE(eventually([&] { return session::status(*shared_).phase == RecorderPhase::recording; }, 5000));
  const auto resumed_at = shared_->frames_pushed.load();
  EXPECT_TRUE(eventually([&] { return shared_->frames_pushed.load() > resumed_at + 30; }, 20000)) << "pictures again";
  const auto st = stop_and_wait();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_FALSE(st.error) << *st.error;
  EXPECT_EQ(log_count("编码器已停止产出"), stopped_before);
  EXPECT_LT(st.elapsed_secs, wall - 9) << "the recording clock leaves the pause out";
  const auto p = probe(output_);
  // The file holds the recorded time only; the pictures the encoder never saw while ffmpeg was
  // starting are the only ones missing.
  EXPECT_NEAR(p.video_secs, st.elapsed_secs, 1.0);
  EXPECT_NEAR(p.video_secs, p.audio_secs, 0.4);
  EXPECT_TRUE(p.dts_increasing);
  EXPECT_EQ(p.audio_streams, 3);
  EXPECT_EQ(decode_errors(output_), "");
}

// The encoder's test faults, each through a whole hybrid recording: it ends with the encoder's
// text, failed, and keeps what the file holds.
TEST_F(Recording, AnEncoderThatFallsSilentOrStopsEndsTheHybridRecordingWithItsText) {
  mf_encoder::testing::override_encoders(nullptr);
  struct Case {
    const char* fault;
    const char* text;  // the error begins with it
    double file_secs;  // the picture the kept file holds at least; 0: nothing to keep
  };
  const Case cases[] = {
      {"silent", "编码器已接收 ", 0},
      {"stall:45", "编码器已停止产出：最后一段码流在 8 秒前（fed=", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ScopedEnv fault("VARO_TEST_MFT_FAULT", c.fault);
    std::error_code ec;
    fs::remove(out_dir_ / "clip.mp4", ec);
    SessionSettings hybrid;
    hybrid.container = "hybrid";
    start(display(), hybrid, 640, 360);
    const auto st = wait_end(120s);
    session_.join();
    handle_.reset();
    EXPECT_EQ(st.phase, RecorderPhase::failed);
    const std::string error = st.error.value_or("");
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
    if (std::string_view(c.fault) == "silent") {
      EXPECT_NE(error.find("帧输入，但 8 秒内没有产出任何码流"), std::string::npos) << error;
    }
    EXPECT_TRUE(eventually([&] { return ffmpeg_children().empty(); }, 10000));
    if (c.file_secs == 0) continue;
    ASSERT_TRUE(st.output_path) << "the file written so far is kept";
    EXPECT_TRUE(fs::exists(*st.output_path));
    const auto p = probe(*st.output_path);
    EXPECT_GE(p.video_secs, c.file_secs);
    EXPECT_EQ(decode_errors(*st.output_path), "");
  }
}

TEST_F(Recording, AnFfmpegThatDiesMidRecordingEndsTheHybridRecordingKeepingTheFile) {
  mf_encoder::testing::override_encoders(nullptr);
  SessionSettings hybrid;
  hybrid.container = "hybrid";
  start(display(), hybrid, 640, 360);
  ASSERT_TRUE(recording());
  std::vector<int> ffmpeg;
  ASSERT_TRUE(eventually([&] { return (ffmpeg = ffmpeg_children()).size() == 1; }, 10000));
  // Once the file holds a whole fragment to keep.
  ASSERT_TRUE(growing_file_plays_a_second(20000));
  ASSERT_EQ(::kill(ffmpeg[0], SIGKILL), 0);
  const auto st = wait_end();
  EXPECT_EQ(st.phase, RecorderPhase::failed);
  EXPECT_EQ(st.error.value_or("").rfind("录制进程异常退出：", 0), 0u) << st.error.value_or("");
  EXPECT_TRUE(eventually([&] { return ffmpeg_children().empty(); }, 10000));
  ASSERT_TRUE(st.output_path) << "the file written so far is kept";
  // Cut off mid-fragment, the file plays up to its last whole fragment.
  EXPECT_GE(probe(*st.output_path).video_secs, 1.0);
  auto decoded = process::run({.program = "ffprobe",
                               .args = {"-v", "quiet", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                        "stream=nb_read_frames", "-of", "csv=p=0", *st.output_path}},
                              120s);
  ASSERT_TRUE(decoded);
  EXPECT_GE(std::atoi(decoded->out.c_str()), 30) << decoded->out;
}

TEST_F(Recording, AMinimisedWindowIsRefusedAndAClosedOneEndsTheRecordingKeepingTheFile) {
  auto win = media::e2e::find_window("rec-source");
  ASSERT_TRUE(win);
  const auto minimised = media::e2e::minimise_window(*win);
  ASSERT_TRUE(minimised) << minimised.error();
  start(CaptureTarget{media::capture::self_capture::OwnWindowSource{"rec-source", *win}}, {}, 320, 240);
  auto st = wait_end();
  EXPECT_EQ(st.phase, RecorderPhase::failed);
  EXPECT_EQ(
      st.error.value_or("").rfind(
          "录制源窗口已最小化：窗口最小化时系统不再产生画面。请恢复该窗口后再开始录制，或改用「显示器」类整屏源", 0),
      0u)
      << st.error.value_or("");
  // A recording that was not refused is stopped, or the join below would wait for it for good.
  if (st.phase != RecorderPhase::failed) (void)stop_and_wait();
  session_.join();

  ASSERT_TRUE(process::run({.program = "xdotool", .args = {"windowactivate", "--sync", std::to_string(*win)}}, 10s));
  ASSERT_TRUE(media::e2e::wait_until([&] { return media::e2e::find_window("rec-source").has_value(); },
                                     media::e2e::kWindowShows));
  handle_.reset();
  start(CaptureTarget{media::capture::self_capture::OwnWindowSource{"rec-source", *win}}, {}, 320, 240);
  ASSERT_TRUE(recording());
  std::this_thread::sleep_for(3s);
  window_.kill();
  st = wait_end();
  EXPECT_EQ(st.phase, RecorderPhase::failed);
  EXPECT_EQ(st.error.value_or("").rfind("采集失败：", 0), 0u) << st.error.value_or("");
  ASSERT_TRUE(st.output_path) << "the file written so far is kept";
  EXPECT_TRUE(fs::exists(*st.output_path));
  EXPECT_GT(probe(output_).video_secs, 2.0);
}

TEST_F(Recording, AStalledEncoderIsKilledAndTheFileKept) {
  start(display());
  ASSERT_TRUE(recording());
  // Once the picture's fragment holds a second to keep (a loaded machine takes longer for that
  // than the three seconds once waited here).
  ASSERT_TRUE(growing_file_plays_a_second(20000, out_dir_ / "clip.video.frag.mp4"));
  // The video encoder is the ffmpeg that reads raw video.
  int video = 0;
  for (int pid : ffmpeg_children()) {
    const auto cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find("rawvideo") != std::string::npos) video = pid;
  }
  ASSERT_NE(video, 0);
  ASSERT_EQ(::kill(video, SIGSTOP), 0);
  // The writer is blocked on the full input by the time the user stops.
  auto stalled = [&] {
    const auto before = shared_->frames_pushed.load();
    std::this_thread::sleep_for(300ms);
    return shared_->frames_pushed.load() == before;
  };
  ASSERT_TRUE(eventually(stalled, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  const auto st = stop_and_wait();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3s);
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_NE(st.error.value_or("").find("编码进程无响应已强制结束（末尾最多丢 2 秒）"), std::string::npos)
      << st.error.value_or("");
  ASSERT_TRUE(st.output_path);
  EXPECT_TRUE(fs::exists(*st.output_path));
  EXPECT_FALSE(process_alive(video));
}

// A silent game on an output that sleeps while nothing plays (the sound server's suspend on idle)
// gives the sound helper nothing to deliver; the picture does not wait for it: the file begins at
// the press, by the game's own numbered pictures, and its sound track is silence as long as the
// picture.
TEST_F(Recording, ASilentGameOnASleepingOutputDoesNotHoldThePictureBack) {
  ASSERT_TRUE(pactl({"suspend-sink", "game", "1"}));
  start_game();
  SessionSettings split;
  split.container = "split";
  const auto press_at = steady_ns(std::chrono::steady_clock::now());
  start(display(), split);
  ASSERT_TRUE(recording());
  ASSERT_TRUE(eventually([&] { return shared_->frames_pushed.load() >= 60; }, 20000));
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  const auto span = game_span(output_, 1280, press_at);
  ASSERT_TRUE(span) << "the game's numbers are in the file";
  std::printf("the file starts %.2f s after the press\n", span->start_lag);
  // Waiting for the sound cost the whole five seconds it was given.
  EXPECT_LE(span->start_lag, 1.5) << "the picture began that long after the press";
  const auto p = probe(output_);
  EXPECT_NEAR(p.audio_secs, p.video_secs, 0.3) << "the silent game's track runs beside the picture";
  EXPECT_FALSE(st.game_audio_live) << "nothing but silence came";
}

// A game that plays at the press is in the file from its first picture with its sound, in step:
// the first press of this run and a repeat press, each judged by the game's own numbered, flashing
// pictures and its tone bursts on the same clock.
TEST_F(Recording, APlayingGameIsInTheFileFromThePressWithItsSoundInStep) {
  ASSERT_TRUE(pactl({"unload-module", "module-sine"}));
  start_game(true);
  // The game's tone is out of the sound server's output before the press: a null output renders
  // in blocks of up to two seconds until something asks it for less, and the game's first second
  // of sound would be missing from any capture of it, not only from this one.
  std::this_thread::sleep_for(3s);
  for (const char* press : {"first", "repeat"}) {
    SCOPED_TRACE(press);
    handle_.reset();
    if (session_.joinable()) session_.join();
    SessionSettings split;
    split.container = "split";
    // With VARO_REC_PLAY_HYBRID ("1920x1080@60") the file is the hybrid layout's at that size,
    // from the in-process encoder: pinned to four cores beside eight busy loops, an overload.
    std::uint32_t w = 1280, h = 720, fps = 30, hw = 0, hh = 0, hfps = 0;
    if (const char* hybrid = std::getenv("VARO_REC_PLAY_HYBRID");
        hybrid && std::sscanf(hybrid, "%ux%u@%u", &hw, &hh, &hfps) == 3) {
      mf_encoder::testing::override_encoders(nullptr);
      split.container = "hybrid";
      w = hw, h = hh, fps = hfps;
    }
    const auto press_at = steady_ns(std::chrono::steady_clock::now());
    start(display(), split, w, h, fps);
    ASSERT_TRUE(recording());
    // Five flashes.
    ASSERT_TRUE(eventually([&] { return shared_->elapsed_nanos.load() >= 9'000'000'000ull; }, 60000));
    const auto st = stop_and_wait();
    EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
    const auto span = game_span(output_, static_cast<int>(w), press_at);
    ASSERT_TRUE(span);
    const auto f = flashes_and_beeps(output_, fps);
    const auto times = [](const std::vector<double>& at) {
      std::string out;
      for (double t : at) out += fmt::format(" {:.3f}", t);
      return out;
    };
    std::printf(
        "%s press: the file starts %.3f s after the press, its game sound %.3f s into the file; %zu flashes "
        "(at%s), %zu tone bursts (at%s), picture and sound apart by %.3f s at most\n",
        press, span->start_lag, f.sound_start - f.picture_start, f.flashes.size(), times(f.flashes).c_str(),
        f.beeps.size(), times(f.beeps).c_str(), in_step(f).worst);
    EXPECT_LE(span->start_lag, 1.5) << "the picture began that long after the press";
    EXPECT_GE(f.sound_start, 0) << "the game's sound is in the file";
    EXPECT_LE(f.sound_start - f.picture_start, 0.3) << "the file's first seconds without the game's sound";
    EXPECT_GE(f.flashes.size(), 4u);
    const auto pairs = in_step(f);
    EXPECT_GE(pairs.pairs, 3u) << "flashes with their tone";
    EXPECT_LE(std::abs(pairs.worst), 0.1);
    fs::remove(output_);
  }
}

// Records until it is killed; run by the next test as its own process.
TEST_F(Recording, ChildRecordsUntilKilled) {
  if (!child_) GTEST_SKIP() << "runs as the child of the interrupted-recording tests";
  SessionSettings settings;
  if (const char* layout = std::getenv("VARO_REC_CHILD_LAYOUT"); layout && std::string(layout) == "hybrid") {
    mf_encoder::testing::override_encoders(nullptr);  // the in-process x264 encoder: one process
    settings.container = "hybrid";
  } else if (layout && std::string(layout) == "split-in-process") {
    mf_encoder::testing::override_encoders(nullptr);  // the in-process x264 encoder, split files
    settings.container = "split";
  }
  std::printf("press %lld\n", static_cast<long long>(steady_ns(std::chrono::steady_clock::now())));
  std::fflush(stdout);
  const auto size = child_size();
  start(display(), settings, size.width, size.height, size.fps);
  ASSERT_TRUE(recording());
  std::printf("recording\n");
  std::fflush(stdout);
  // How far the recording is, by the pictures the writer has handed to the encoder: what a kill
  // may cost is judged against these, not against the clock of a loaded machine.
  for (const auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    std::printf("pushed %llu\n", static_cast<unsigned long long>(shared_->frames_pushed.load()));
    std::fflush(stdout);
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(Recording, InterruptedSplitRecordingIsFinishedAtTheNextStart) {
  auto child = start_child("split");
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(5s);
  // Killed once four seconds of picture are in the fragment file: a loaded machine encodes behind
  // the clock, and what a next start can finish is what was written.
  TempDir scratch;
  const fs::path copy = scratch.path / "written.mp4";
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        fs::copy_file(dir_ / "clip.video.frag.mp4", copy, fs::copy_options::overwrite_existing, ec);
        return !ec && probe(copy).video_secs >= 4.0;
      },
      20000))
      << "the fragment file never held four seconds";
  const int pid = child->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)child->wait_for(5s);
  // Its encoder processes see their inputs end and close their files.
  ASSERT_TRUE(eventually([&] { return ffmpeg_of_dir().empty(); }, 15000));
  ASSERT_TRUE(fs::exists(dir_ / "clip.video.frag.mp4"));

  // The next start of the program.
  const auto lists = recover_fragments({real_ffmpeg(), dir_.path, std::chrono::system_clock::now(), {}});
  const auto lines = recovery_log_lines(lists);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("已收尾上次遗留的录制片段：", 0), 0u) << lines[0];
  ASSERT_TRUE(fs::exists(dir_ / "clip.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "clip.video.frag.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "clip.audio.frag.mp4"));
  const auto p = probe(dir_ / "clip.mp4");
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.audio_streams, 3);
  EXPECT_GE(p.video_secs, 4.0);
}

// The picture process of a split recording opens its file as soon as pictures come: ffmpeg left to
// probe the piped stream would wait for seconds of it, and a recording paused (or an encoder that
// stalls, or a crash) in that time left no picture file at all.
TEST_F(Recording, SplitPictureFileIsOpenedWithoutWaitingForSecondsOfStream) {
  mf_encoder::testing::override_encoders(nullptr);  // the in-process encoder: a bare H.264 stream
  SessionSettings split;
  split.container = "split";
  start(display(), split, 640, 360);
  const auto first = first_picture();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return shared_->frames_pushed.load() >= 10; }, 20000));
  handle_->send(SessionCommand::pause);
  const fs::path video = out_dir_ / "clip.video.frag.mp4";
  const bool opened = eventually(
      [&] {
        auto l = media::encode::mp4::scan_file(video);
        return l && l->movie_header;
      },
      20000);
  std::printf("picture file's header %.2f s after the first picture\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - first->before).count());
  EXPECT_TRUE(opened) << "the picture file never got its header from a third of a second of stream";
  handle_->send(SessionCommand::resume);
  std::this_thread::sleep_for(1s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_EQ(decode_errors(output_), "");
}

// A sound encoder that stalls for two seconds (a loaded machine) costs no sound: the pipes hold
// it meanwhile, and every track of the file is as long as the picture.
TEST_F(Recording, ASoundEncoderThatStallsLosesNoSound) {
  SessionSettings split;
  split.container = "split";
  start(display(), split, 640, 360);
  ASSERT_TRUE(recording());
  const int audio = ffmpeg_writing("audio.frag.mp4");
  ASSERT_NE(audio, 0);
  ASSERT_TRUE(eventually([&] { return shared_->game_audio_blocks.load() > 25; }, 20000));
  ASSERT_EQ(::kill(audio, SIGSTOP), 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(audio, SIGCONT), 0);
  std::this_thread::sleep_for(2s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_FALSE(st.error) << "no track came out short: " << *st.error;
  EXPECT_EQ(st.audio_dropped, 0u) << "sound blocks the pipes had no room for";
  auto tracks = media::encode::mp4::tracks_of_file(output_);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 4u);
  for (std::size_t i = 1; i < tracks->size(); ++i)
    EXPECT_NEAR((*tracks)[i].seconds, (*tracks)[0].seconds, 0.3) << "track " << i;
}

// A picture encoder that stalls for well over a second (ffmpeg starting on a loaded machine, or held
// up there) costs no picture: the raw frames wait for it. With one second of room the oldest went.
TEST_F(Recording, APictureEncoderThatStallsLosesNoPicture) {
  SessionSettings split;
  split.container = "split";
  start(display(), split, 640, 360);
  ASSERT_TRUE(recording());
  const int video = ffmpeg_writing("video.frag.mp4");
  ASSERT_NE(video, 0);
  // Once the encoder has taken the pictures that queued while it started (on a loaded machine a
  // second and more of them): the stall below is to meet a queue that keeps up.
  ASSERT_TRUE(eventually(
      [&] { return (shared_->frames_pushed.load() + 3) * 1'000'000'000ull >= shared_->elapsed_nanos.load() * 30; },
      20000))
      << "the encoder never caught up with the capture";
  ASSERT_EQ(::kill(video, SIGSTOP), 0);
  // 1.3 s of the capture's own clock: more than one second of pictures, well inside two.
  const auto from = shared_->elapsed_nanos.load();
  const bool held = eventually([&] { return shared_->elapsed_nanos.load() >= from + 1'300'000'000ull; }, 20000);
  ASSERT_EQ(::kill(video, SIGCONT), 0);
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(2s);
  const auto st = stop_and_wait();
  EXPECT_EQ(st.phase, RecorderPhase::idle) << st.error.value_or("");
  EXPECT_EQ(st.frames_dropped, 0u) << "pictures the queue had no room for";
  EXPECT_EQ(decode_errors(output_), "");
}

// A split recording killed with its encoders in its first seconds: its fragments were on disk every
// tenth of a second, and the next start makes one file of picture and sound that plays through.
TEST_F(Recording, ACrashedSplitRecordingKeepsItsSoundAndFirstSeconds) {
  auto child = start_child("split");
  ASSERT_TRUE(child);
  // The seconds of the file's first track in whole fragments.
  auto whole_secs = [&](const char* name) {
    const auto t = media::encode::mp4::tracks_of_file(dir_ / name);
    return t && !t->empty() ? t->front().seconds : 0.0;
  };
  // Killed as soon as picture and sound each hold two seconds in whole fragments.
  EXPECT_TRUE(eventually(
      [&] { return whole_secs("clip.video.frag.mp4") >= 2.0 && whole_secs("clip.audio.frag.mp4") >= 2.0; }, 30000))
      << "on disk: picture " << whole_secs("clip.video.frag.mp4") << " s, sound " << whole_secs("clip.audio.frag.mp4")
      << " s";
  kill_with_encoders(*child);
  std::error_code ec;
  const auto sizes = fmt::format("fragments of {} and {} bytes", fs::file_size(dir_ / "clip.video.frag.mp4", ec),
                                 fs::file_size(dir_ / "clip.audio.frag.mp4", ec));

  const auto lists = recover_fragments({real_ffmpeg(), dir_.path, std::chrono::system_clock::now(), {}});
  ASSERT_EQ(lists.finished.size(), 1u) << (lists.cleaned.empty() ? "" : lists.cleaned[0]);
  ASSERT_TRUE(fs::exists(dir_ / "clip.mp4"));
  const auto p = probe(dir_ / "clip.mp4");
  EXPECT_EQ(p.audio_streams, 3) << "the sound is kept; " << sizes;
  EXPECT_GE(p.video_secs, 0.9) << sizes;
  EXPECT_GE(p.audio_secs, 0.9) << sizes;
  EXPECT_EQ(decode_errors(dir_ / "clip.mp4"), "") << "whole fragments only: no cut last picture";
}

// A split recording whose whole process tree is killed (a crash, a power cut) loses at most the
// last second of picture, and the next start cuts the sound where the picture ends: the kept
// sound does not play on over a still last picture. The encoder's own delay (x264's frame
// threads) and the fragment interval (a key frame only every two seconds) once cost 2.6 s.
TEST_F(Recording, ASplitRecordingKilledWithItsTreeLosesAtMostASecondOfPicture) {
  // The pictures encoded by x264 in ffmpeg, and by the in-process x264 whose stream ffmpeg copies.
  for (const char* layout : {"split", "split-in-process"}) {
    SCOPED_TRACE(layout);
    std::error_code ec;
    fs::remove(dir_ / "clip.mp4", ec);
    kill_split_recording(layout);
  }
}

void Recording::kill_split_recording(const char* layout) {
  auto child = start_child(layout);
  ASSERT_TRUE(child);
  // The child's last word on the pictures handed to its encoder, once it has handed 5 s of them.
  std::string out;
  std::uint64_t pushed = 0;
  ASSERT_TRUE(eventually(
      [&] {
        char buf[4096];
        pollfd p{child->stdout_fd(), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          const auto n = ::read(child->stdout_fd(), buf, sizeof buf);
          if (n <= 0) break;
          out.append(buf, static_cast<std::size_t>(n));
        }
        for (auto at = out.rfind("pushed "); at != std::string::npos;) {
          const auto end = out.find('\n', at);
          if (end == std::string::npos) {
            at = at == 0 ? std::string::npos : out.rfind("pushed ", at - 1);
            continue;
          }
          pushed = std::strtoull(out.c_str() + at + 7, nullptr, 10);
          break;
        }
        return pushed >= 5 * 30;
      },
      60000))
      << "pictures handed to the encoder: " << pushed;
  // Every process of the recording at once: the child, its encoders and its sound helpers.
  std::vector<int> tree{child->pid()};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (int c : process::children_of(tree[i])) tree.push_back(c);
  for (int pid : tree) ::kill(pid, SIGKILL);
  (void)child->wait_for(5s);
  ASSERT_TRUE(eventually([&] { return ffmpeg_of_dir().empty(); }, 10000));
  const double killed_at = static_cast<double>(pushed) / 30;

  const auto lists = recover_fragments({real_ffmpeg(), dir_.path, std::chrono::system_clock::now(), {}});
  ASSERT_EQ(lists.finished.size(), 1u) << (lists.cleaned.empty() ? "" : lists.cleaned[0]);
  const fs::path file = dir_ / "clip.mp4";
  const auto p = probe(file);
  EXPECT_GE(p.video_secs, killed_at - 1.0) << "picture written by the kill at " << killed_at << " s";
  auto r = process::run({.program = "ffprobe",
                         .args = {"-v", "error", "-select_streams", "a", "-show_entries", "stream=duration", "-of",
                                  "csv=p=0", file.string()}},
                        60s);
  ASSERT_TRUE(r);
  int tracks = 0;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++tracks;
    EXPECT_LE(std::atof(line.c_str()), p.video_secs + 1.0 / 30)
        << "sound track " << tracks << " beside " << p.video_secs << " s of picture";
  }
  EXPECT_EQ(tracks, 3);
  EXPECT_EQ(decode_errors(file), "");
}

// A recording whose whole process tree is killed keeps all of what the game showed from the press
// but the last second, in both layouts, as the user counts it: the file's own pictures, by the
// numbers the game drew into them and the instants it drew them. The file used to start late (the
// picture waited for the game's sound, five seconds of a silent one), and its pictures ran behind
// the capture by the frames that queued while the encoder started.
TEST_F(Recording, AKilledRecordingKeepsAllButTheLastSecondSinceThePress) {
  // A game silent at the press (a menu, a loading screen) on an output that sleeps meanwhile.
  ASSERT_TRUE(pactl({"suspend-sink", "game", "1"}));
  start_game();
  // Fifteen seconds in: what a kill costs must not grow with the recording's length (the queues,
  // the encoder's delay and the fragment being written once cost two seconds there).
  double kill_after = 15;
  if (const char* at = std::getenv("VARO_REC_KILL_AT")) kill_after = std::atof(at);
  for (const char* layout : {"split", "hybrid"}) {
    SCOPED_TRACE(layout);
    std::error_code ec;
    fs::remove(dir_ / "clip.mp4", ec);
    auto child = start_child(layout);
    ASSERT_TRUE(child);
    const auto press_at = child_press_ns();
    ASSERT_GT(press_at, 0) << "the child names its press";
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(press_at)) +
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kill_after)));
    std::vector<int> tree{child->pid()};
    for (std::size_t i = 0; i < tree.size(); ++i)
      for (int c : process::children_of(tree[i])) tree.push_back(c);
    const auto killed_at = steady_ns(std::chrono::steady_clock::now());
    for (int pid : tree) ::kill(pid, SIGKILL);
    (void)child->wait_for(5s);
    ASSERT_TRUE(eventually([&] { return ffmpeg_of_dir().empty(); }, 10000));
    const auto lists = recover_fragments({real_ffmpeg(), dir_.path, std::chrono::system_clock::now(), {}});
    ASSERT_EQ(lists.finished.size(), 1u) << (lists.cleaned.empty() ? "" : lists.cleaned[0]);
    const fs::path file = dir_ / "clip.mp4";
    const auto p = probe(file);
    const auto span = game_span(file, static_cast<int>(child_size().width), press_at, killed_at);
    ASSERT_TRUE(span) << "the game's numbers are in the file";
    const double since_press = static_cast<double>(killed_at - press_at) / 1e9;
    std::printf(
        "%s: killed %.2f s after the press: %.2f s kept (%zu pictures), the file starts %.2f s after the "
        "press and ends %.2f s before the kill\n",
        layout, since_press, p.video_secs, span->pictures, span->start_lag, span->end_loss);
    EXPECT_LE(span->end_loss, 1.0) << "the last picture kept was on the screen that long before the kill";
    EXPECT_LE(span->start_lag + span->end_loss, 1.0) << "of the " << since_press << " s since the press";
    EXPECT_EQ(decode_errors(file), "");
  }
}

// A single-process recording killed before its first fragment was whole leaves nothing under the
// final name for the recent list to offer; killed later, its file plays through.
TEST_F(Recording, AHybridRecordingKilledEarlyLeavesNoUnplayableFile) {
  auto child = start_child("hybrid");
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "clip.mp4"); }, 20000));
  kill_with_encoders(*child);
  const auto at_kill = media::encode::mp4::scan_file(dir_ / "clip.mp4");
  const auto lists = recover_fragments({real_ffmpeg(), dir_.path, std::chrono::system_clock::now(), {}});
  if (fs::exists(dir_ / "clip.mp4")) {
    EXPECT_GE(at_kill ? at_kill->fragments : 0u, 1u) << "kept although killed before its first fragment";
    EXPECT_EQ(decode_errors(dir_ / "clip.mp4"), "");
    // Fragments are cut every tenth of a second, so an early kill may keep no more than one.
    EXPECT_GT(probe(dir_ / "clip.mp4").video_secs, 0.0) << "a whole fragment holds pictures";
  } else {
    EXPECT_EQ(lists.cleaned, std::vector<std::string>{"clip.mp4"});
  }
}

}  // namespace
}  // namespace varo::recorder
