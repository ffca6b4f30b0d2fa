#pragma once
// Reading pixels from the server: areas of the screen (MIT-SHM when offered, else GetImage),
// windows through Composite, and the pointer image drawn in.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

// Pixels as the server sent them (B8G8R8X8: the fourth byte is undefined), left where the grab
// put them — normally a shared-memory segment that goes back for reuse once the last copy of
// `owner` is gone (on any thread). Holding one keeps its segment out of use, so keep it briefly.
struct GrabbedPixels {
  std::uint32_t width = 0, height = 0, stride = 0;
  std::uint8_t* data = nullptr;
  std::shared_ptr<void> owner;
};

// Whether two grabs show the same colour bytes.
bool same_pixels(const GrabbedPixels& a, const GrabbedPixels& b);

// Grabs of one connection. Shared-memory segments are attached as needed and kept for the next
// grabs; a server that refuses them (another host) is read through plain GetImage from then on.
class Grabber {
 public:
  explicit Grabber(std::shared_ptr<Connection> c);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  Connection& connection() { return *conn_; }

  // An area of a drawable (the root window, or a window's pixmap) as the server holds it.
  Result<GrabbedPixels> grab(std::uint32_t drawable, std::int32_t x, std::int32_t y, std::uint32_t width,
                             std::uint32_t height);
  // An area of the screen; what lies outside the screen is black.
  Result<GrabbedPixels> grab_root_area(const Rect& area);
  // A window's own contents through Composite (also when covered), its frame included.
  Result<GrabbedPixels> grab_window(std::uint32_t window);
  // The window's area as the screen shows it now.
  Result<GrabbedPixels> grab_window_on_screen(std::uint32_t window);
  // What every window capture takes: the window's own contents, or only its area of the screen
  // (what covers it included) where the server has no Composite.
  Result<GrabbedPixels> grab_window_contents(std::uint32_t window);

 private:
  class Segments;
  std::optional<GrabbedPixels> shm_grab(std::uint32_t drawable, std::int16_t x, std::int16_t y, std::uint16_t w,
                                        std::uint16_t h);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Segments> segments_;
  bool shm_failed_ = false;
};

// Keeps one window redirected off-screen (Composite) and names its backing pixmap; the pixmap is
// named again after the window was resized or re-mapped. Undone when dropped.
class WindowPixmap {
 public:
  static Result<std::unique_ptr<WindowPixmap>> open(std::shared_ptr<Connection> c, std::uint32_t window);
  ~WindowPixmap();
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;
  // Re-names the pixmap for the window's current contents.
  Result<std::uint32_t> refresh();
  std::uint32_t pixmap() const { return pixmap_; }

 private:
  WindowPixmap() = default;
  std::shared_ptr<Connection> conn_;
  std::uint32_t window_ = 0;
  std::uint32_t pixmap_ = 0;
};

// The current pointer image: premultiplied ARGB (as 32-bit values: A in the top byte), the
// pointer's position (its hot spot) in root coordinates, and the cursor's serial.
struct CursorImage {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t xhot = 0, yhot = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;  // empty when asked without pixels
};
std::optional<CursorImage> cursor_image(Connection& c, bool with_pixels = true);
// The pointer-image request sent ahead of other requests: its reply comes back with theirs and
// costs no round trip to the server of its own. Taken at most once; dropped untaken, its reply
// is thrown away. Not for use across threads.
class CursorRequest {
 public:
  explicit CursorRequest(Connection& c);
  ~CursorRequest();
  CursorRequest(const CursorRequest&) = delete;
  CursorRequest& operator=(const CursorRequest&) = delete;
  std::optional<CursorImage> take(bool with_pixels = true);

 private:
  Connection& conn_;
  unsigned int sequence_ = 0;
  bool pending_ = false;
};
// Blends the cursor into pixels whose top-left lies at (origin_x, origin_y) on the screen.
void draw_cursor(GrabbedPixels& image, const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y);

// Tracks drawing on the screen (DAMAGE). Undone when dropped.
class ScreenDamage {
 public:
  // None when the server does not offer DAMAGE.
  static std::unique_ptr<ScreenDamage> watch(std::shared_ptr<Connection> c);
  ~ScreenDamage();
  ScreenDamage(const ScreenDamage&) = delete;
  ScreenDamage& operator=(const ScreenDamage&) = delete;
  // Whether anything was drawn since the last call (always true on a broken connection).
  // Re-arms the tracking, so a grab made after it sees at least those changes. Takes every
  // event waiting on the connection.
  bool changed();

 private:
  ScreenDamage() = default;
  std::shared_ptr<Connection> conn_;
  std::uint32_t damage_ = 0;
};

}  // namespace varo::platform::x11
