// A window that covers the screen and draws a new picture on a fixed frame grid, the way a
// game does: the whole picture pans every frame over a detailed texture, with a moving
// block and a frame counter on top. ffplay under Xvfb redraws well below 60 Hz at 1080p,
// which would measure the source instead of the capture path.
//
// capture_bench_source WIDTH HEIGHT FPS [STAMPS]   (DISPLAY from the environment; on SIGTERM
// prints the frames per second it drew). With STAMPS, each picture's counter and the
// CLOCK_MONOTONIC instant it was complete on the server go to that file as two native 64-bit
// integers, written per picture so a killed source leaves every stamp it made.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kPan = 256;  // texture margin the view pans over

std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Smooth gradients under sharp-edged tiles, rings and thin lines: detail of the kind a game
// scene has (edges, gradients, texture at several scales) rather than per-pixel noise, so
// the encoder works as hard as on real play and motion search finds the pan.
std::vector<std::uint32_t> MakeTexture(int w, int h) {
  std::vector<std::uint32_t> t(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t tile = Hash(static_cast<std::uint32_t>((x / 48) * 7919 + (y / 48)));
      const int dx = x % 96 - 48, dy = y % 96 - 48;
      const bool ring = ((dx * dx + dy * dy) / 64) % 4 == 0;
      const bool line = (x + 2 * y) % 37 == 0;
      std::uint32_t r = ((x * 255 / w) + (tile & 0x3f)) & 0xff;
      std::uint32_t g = ((y * 255 / h) + ((tile >> 8) & 0x3f)) & 0xff;
      std::uint32_t b = (((x + y) * 127 / (w + h)) + ((tile >> 16) & 0x7f)) & 0xff;
      if (ring) r = g = b = (r + g + b) / 3 ^ 0x80;
      if (line) r = g = b = 0xf0;
      t[static_cast<std::size_t>(y) * w + x] = 0xff000000U | r << 16 | g << 8 | b;
    }
  return t;
}

volatile sig_atomic_t g_stop = 0;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: capture_bench_source WIDTH HEIGHT FPS [STAMPS]\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  if (w < 16 || h < 16 || w > 8192 || h > 8192 || fps < 1 || fps > 1000) return 2;
  const int stamps = argc > 4 ? ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (argc > 4 && stamps < 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }

  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  if (screen->root_depth != 24 && screen->root_depth != 32) {
    std::fprintf(stderr, "needs a 24-bit screen\n");
    return 1;
  }
  const xcb_window_t win = xcb_generate_id(conn);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  const char title[] = "LumoBench";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
  xcb_map_window(conn, win);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, 0, nullptr);

  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  const int shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  auto* frame = static_cast<std::uint32_t*>(shm_id >= 0 ? shmat(shm_id, nullptr, 0) : reinterpret_cast<void*>(-1));
  if (frame == reinterpret_cast<void*>(-1)) {
    std::fprintf(stderr, "no shared memory\n");
    return 1;
  }
  shmctl(shm_id, IPC_RMID, nullptr);
  const xcb_shm_seg_t seg = xcb_generate_id(conn);
  if (xcb_generic_error_t* err =
          xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(shm_id), 0))) {
    std::free(err);
    std::fprintf(stderr, "the server cannot share memory\n");
    return 1;
  }

  const int tw = w + kPan, th = h + kPan;
  const std::vector<std::uint32_t> texture = MakeTexture(tw, th);
  const std::uint64_t interval = 1'000'000'000ULL / static_cast<std::uint64_t>(fps);
  struct sigaction on_term {};
  on_term.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &on_term, nullptr);
  const std::uint64_t start = NowNs();
  std::uint64_t due = start, n = 0;
  for (; !g_stop; ++n) {
    // Pan along a closed path so the motion never stops or jumps.
    const int ox = static_cast<int>((n * 3) % (2 * kPan)), oy = static_cast<int>((n * 2) % (2 * kPan));
    const int px = ox < kPan ? ox : 2 * kPan - 1 - ox, py = oy < kPan ? oy : 2 * kPan - 1 - oy;
    for (int y = 0; y < h; ++y)
      std::memcpy(frame + static_cast<std::size_t>(y) * w, &texture[static_cast<std::size_t>(y + py) * tw + px],
                  static_cast<std::size_t>(w) * 4);
    // A solid block crossing the screen and a counter strip that changes every frame.
    const int bs = h / 6, bx = static_cast<int>((n * 11) % static_cast<std::uint64_t>(w - bs)), by = h / 3;
    for (int y = by; y < by + bs; ++y)
      for (int x = bx; x < bx + bs; ++x) frame[static_cast<std::size_t>(y) * w + x] = 0xffe04030U;
    for (int bit = 0; bit < 16; ++bit)
      for (int y = 8; y < 24; ++y)
        for (int x = 8 + bit * 20; x < 24 + bit * 20; ++x)
          frame[static_cast<std::size_t>(y) * w + x] = (n >> bit & 1) ? 0xffffffffU : 0xff000000U;
    // The reply makes each picture complete on the server before the next is drawn.
    auto cookie =
        xcb_shm_put_image_checked(conn, win, gc, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, 0,
                                  static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, 0,
                                  static_cast<std::uint8_t>(screen->root_depth), XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg, 0);
    if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
      std::free(err);
      return 1;
    }
    if (xcb_connection_has_error(conn)) return 1;
    if (stamps >= 0) {
      const std::uint64_t stamp[2] = {n, NowNs()};
      if (::write(stamps, stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) return 1;
    }
    due += interval;
    const std::uint64_t now = NowNs();
    if (due > now) {
      const timespec wait{static_cast<time_t>((due - now) / 1'000'000'000ULL),
                          static_cast<long>((due - now) % 1'000'000'000ULL)};
      nanosleep(&wait, nullptr);
    } else if (now - due > 4 * interval) {
      due = now;  // fell far behind: keep the grid from here instead of bursting
    }
  }
  // How fast the source really drew, for the bench to print beside the capture figures.
  std::printf("%.1f\n", static_cast<double>(n) / (static_cast<double>(NowNs() - start) / 1e9));
  return 0;
}
