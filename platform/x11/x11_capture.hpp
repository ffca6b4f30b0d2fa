#pragma once
// X11 grabbing over xcb: RandR monitors, shared-memory grabs of a screen area, Composite grabs of
// a window, the XFixes cursor image and window liveness. Deliberately free of the application's
// core library so that a separate capture program can link it on its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace varo::platform::x11 {

template <class T>
using Result = std::expected<T, std::string>;

// One X connection; every grabber below belongs to the connection that made it and to one thread.
class Connection {
 public:
  // `display` empty means $DISPLAY.
  static Result<std::shared_ptr<Connection>> open(const std::string& display = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* raw() const { return conn_; }
  std::uint32_t root() const { return root_; }
  std::uint8_t root_depth() const { return depth_; }
  std::uint32_t root_visual() const { return visual_; }
  int screen_width() const { return width_; }
  int screen_height() const { return height_; }
  bool has_shm() const { return shm_; }
  bool has_composite() const { return composite_; }
  bool has_xfixes() const { return xfixes_; }
  // The server's vendor text (stands in for a graphics adapter's description).
  std::string vendor() const;
  // The connection broke (server gone, I/O error): everything on it is dead.
  bool broken() const;

 private:
  Connection() = default;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t visual_ = 0;
  std::uint8_t depth_ = 0;
  int width_ = 0, height_ = 0;
  bool shm_ = false, composite_ = false, xfixes_ = false;
};

struct Monitor {
  std::string name;  // RandR monitor name (the output's name, e.g. "DP-1"; Xvfb: "screen")
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool primary = false;
};

// RandR monitors in the server's order; a server without RandR 1.5 monitors reports the whole
// screen as one monitor named "screen".
Result<std::vector<Monitor>> list_monitors(Connection& c);

// A grabbed image: 32-bit pixels in memory order B, G, R, X, rows of `stride` bytes.
struct Image {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  int stride = 0;
};

// Grabs rectangles of one drawable (the root window, or a window's Composite pixmap) through a
// shared-memory segment that is kept and grown as needed; falls back to plain GetImage when the
// server has no MIT-SHM (or it refuses the segment).
class Grabber {
 public:
  explicit Grabber(std::shared_ptr<Connection> c);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;
  // The image stays valid until the next grab.
  Result<Image> grab(std::uint32_t drawable, int x, int y, int width, int height);

 private:
  bool ensure_segment(std::size_t bytes);
  void release_segment();
  std::shared_ptr<Connection> conn_;
  int shmid_ = -1;
  std::uint32_t seg_ = 0;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
  bool shm_failed_ = false;
  std::vector<std::uint8_t> fallback_;
};

enum class WindowState { Gone, Unmapped, Viewable };

// Whether the window still exists and whether it is shown (an iconified window is unmapped).
WindowState window_state(Connection& c, std::uint32_t window);
// Size of a window (its border excluded); none when it is gone.
std::optional<std::pair<int, int>> window_size(Connection& c, std::uint32_t window);
// Position of a window's top-left corner in root coordinates; none when it is gone.
std::optional<std::pair<int, int>> window_origin(Connection& c, std::uint32_t window);

// Keeps a window redirected off-screen (Composite) and names its backing pixmap; the pixmap is
// named again after the window was resized or re-mapped.
class WindowPixmap {
 public:
  static Result<std::unique_ptr<WindowPixmap>> open(std::shared_ptr<Connection> c, std::uint32_t window);
  ~WindowPixmap();
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;
  // Re-names the pixmap for the window's current contents; none when the window is gone.
  Result<std::uint32_t> refresh();
  std::uint32_t pixmap() const { return pixmap_; }

 private:
  WindowPixmap() = default;
  std::shared_ptr<Connection> conn_;
  std::uint32_t window_ = 0;
  std::uint32_t pixmap_ = 0;
};

// The current pointer image: premultiplied ARGB (as 32-bit values: A in the top byte), position of
// the pointer's hot spot in root coordinates.
struct CursorImage {
  int x = 0, y = 0;
  int width = 0, height = 0;
  int xhot = 0, yhot = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;
};
std::optional<CursorImage> cursor_image(Connection& c);
// Only the position of the pointer (root coordinates), without the image.
std::optional<std::pair<int, int>> pointer_position(Connection& c);

// Top-level windows (children of the root, and their client windows under a window manager) whose
// name contains `title_part`; each with its name.
std::vector<std::pair<std::uint32_t, std::string>> find_windows(Connection& c, const std::string& title_part);

}  // namespace varo::platform::x11
