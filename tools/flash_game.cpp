// flash-game: a stand-in game for recording tests and measurements. A window at the top left of the
// X display draws a picture every frame on a fixed grid, white for the first tenth of a second of
// every two seconds and black otherwise, with the picture's number as twelve squares (white: 1,
// black: 0; square k of 48 px at (48 k, 0) holds bit k). With --beep it plays, on the default
// PulseAudio output and on the picture's clock, a loud 1 kHz tone over every flash and a quiet one
// in between; without it the game is silent (it opens no sound at all).
//   flash-game WIDTH HEIGHT FPS STAMPS [--beep]
// STAMPS receives, for every picture once the X server has it, its number and the CLOCK_MONOTONIC
// instant in nanoseconds (two native 64-bit integers, written per picture so that a killed game
// leaves every stamp it made). Prints "ready" after the first picture and runs until SIGTERM or
// SIGINT.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBits = 12;
constexpr int kSquare = 48;
constexpr std::int64_t kFlashPeriodNs = 2'000'000'000;
constexpr std::int64_t kFlashNs = 100'000'000;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t at) {
  timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0 && !g_stop.load()) {
  }
}

void stamp(int fd, std::int64_t number, std::int64_t at) {
  const std::int64_t rec[2] = {number, at};
  if (fd >= 0 && ::write(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) g_stop.store(true);
}

// The tone beside the pictures: sample s sounds at `origin` + the output's latency + s / 48000, so
// a flash at picture time t starts its tone at the same instant of the one clock.
void play(std::int64_t origin) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 48000 * 4 / 25, static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "flash-game", PA_STREAM_PLAYBACK, nullptr, "game", &spec, nullptr, &attr, &err);
  if (!s) {
    std::fprintf(stderr, "flash-game: no sound: %s\n", pa_strerror(err));
    return;
  }
  constexpr int kFrames = 480;  // 10 ms
  std::vector<std::int16_t> block(kFrames * 2);
  const pa_usec_t latency = pa_simple_get_latency(s, &err);
  // The first sample plays once what the output holds has played.
  const std::int64_t first = now_ns() + static_cast<std::int64_t>(latency) * 1000;
  std::int64_t sample = 0;
  while (!g_stop.load()) {
    for (int i = 0; i < kFrames; ++i, ++sample) {
      const std::int64_t at = first + sample * 1'000'000'000 / 48000 - origin;
      const bool loud = at >= 0 && at % kFlashPeriodNs < kFlashNs;
      const double v = std::sin(2 * M_PI * 1000.0 * static_cast<double>(sample) / 48000.0) * (loud ? 20000 : 300);
      block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(v);
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(std::int16_t), &err) < 0) break;
  }
  pa_simple_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: flash-game WIDTH HEIGHT FPS STAMPS [--beep]\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  const bool beep = argc > 5 && std::string(argv[5]) == "--beep";
  if (w < kBits * kSquare || h < kSquare || w > 8192 || h > 8192 || fps < 1 || fps > 240) return 2;
  const int stamps = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (stamps < 0) {
    std::fprintf(stderr, "flash-game: cannot write %s\n", argv[4]);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "flash-game: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
  xcb_create_gc(c, white, win, XCB_GC_FOREGROUND, &screen->white_pixel);
  xcb_create_gc(c, black, win, XCB_GC_FOREGROUND, &screen->black_pixel);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  const std::int64_t origin = now_ns();
  std::thread sound;
  if (beep) sound = std::thread([origin] { play(origin); });
  for (std::int64_t n = 0; !g_stop.load(); ++n) {
    const std::int64_t due = origin + n * 1'000'000'000 / fps;
    sleep_until_ns(due);
    const bool flash = (due - origin) % kFlashPeriodNs < kFlashNs;
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, win, flash ? white : black, 1, &all);
    for (int bit = 0; bit < kBits; ++bit) {
      const xcb_rectangle_t sq{static_cast<std::int16_t>(bit * kSquare), 0, kSquare, kSquare};
      xcb_poly_fill_rectangle(c, win, (n >> bit) & 1 ? white : black, 1, &sq);
    }
    // Stamped once the server has drawn it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) break;
    stamp(stamps, n, now_ns());
    if (n == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  g_stop.store(true);
  if (sound.joinable()) sound.join();
  xcb_disconnect(c);
  return 0;
}
