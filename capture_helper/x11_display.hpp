#pragma once
// The X11 side of the helper (xcb): RandR monitors as displays, managed top-level client
// windows with their owner pid (X-Resource), and grabs of screen areas and windows
// (MIT-SHM, Composite) with the pointer drawn in (XFixes).

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/frame.hpp"

namespace lumo::capture {

struct MonitorInfo {
  std::uint64_t id = 0;  // the monitor's name atom: stable while the server runs
  std::string name;
  bool primary = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct PointerStamp {
  std::int16_t x = 0, y = 0;
  std::uint32_t serial = 0;
  bool operator==(const PointerStamp&) const = default;
};

// Pixels as the server sent them (B8G8R8X8: the fourth byte is undefined), left where the
// grab put them — normally a shared-memory segment that goes back for reuse once the last
// copy of `owner` is gone. Holding one keeps its segment out of use, so keep it briefly.
struct GrabbedPixels {
  std::uint32_t width = 0, height = 0, stride = 0;
  std::uint8_t* data = nullptr;
  std::shared_ptr<void> owner;
};

// An owned, opaque B8G8R8A8 copy of a grab.
FrameImage CopyOpaque(const GrabbedPixels& grab);
bool SamePixels(const GrabbedPixels& a, const GrabbedPixels& b);

class X11Display {
 public:
  // Connects to $DISPLAY; nullptr when there is no usable display.
  static std::unique_ptr<X11Display> Open();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  xcb_connection_t* connection() const { return conn_; }
  xcb_window_t root() const { return root_; }

  std::optional<std::vector<MonitorInfo>> Monitors();
  // Geometry only: the name is left empty, which saves a server round trip per monitor.
  std::optional<MonitorInfo> FindMonitor(std::uint64_t id);
  // Managed client windows, topmost first; nullopt when the window tree cannot be read.
  std::optional<std::vector<xcb_window_t>> ClientWindowsTopFirst();

  bool WindowExists(xcb_window_t w);
  std::optional<std::uint32_t> WindowOwnerPid(xcb_window_t w);
  // UTF-8 title; empty when absent or not valid text.
  std::string WindowTitle(xcb_window_t w);
  // Shown to the user as a normal or minimised window (managed, not withdrawn).
  bool WindowShown(xcb_window_t w);
  bool WindowMinimised(xcb_window_t w);
  bool WindowOwned(xcb_window_t w);
  bool WindowIsToolLike(xcb_window_t w);
  // The child of the root that holds the window (its frame under a window manager).
  xcb_window_t TopLevelOf(xcb_window_t w);
  std::optional<Rect> WindowRectOnRoot(xcb_window_t w);
  std::optional<Bgra8Image> WindowIcon(xcb_window_t w);

  // The active display paths (RandR outputs with a CRTC) that show this monitor.
  std::vector<DisplayPath> DisplayPathsOf(std::uint64_t monitor);
  // The monitor a window fills entirely (a full-screen window), if any.
  std::optional<std::uint64_t> MonitorFilledBy(xcb_window_t w);

  // Grabs an area of the root window (screen contents) through MIT-SHM when offered.
  std::optional<Bgra8Image> GrabRootArea(const Rect& area);
  // The window's own contents through Composite (also when covered); its frame included.
  std::optional<Bgra8Image> GrabWindowComposite(xcb_window_t w);
  // The window's area as shown on the screen right now.
  std::optional<Bgra8Image> GrabWindowOnScreen(xcb_window_t w);
  // The same three without the copy: the pixels stay in the grab's buffer.
  std::optional<GrabbedPixels> GrabRootAreaPixels(const Rect& area);
  std::optional<GrabbedPixels> GrabWindowCompositePixels(xcb_window_t w);
  std::optional<GrabbedPixels> GrabWindowOnScreenPixels(xcb_window_t w);
  // Draws the pointer into an image whose top-left is at (origin_x, origin_y) on the root.
  // Returns the pointer drawn (nullopt when none can be).
  std::optional<PointerStamp> DrawPointer(Bgra8Image& image, std::int32_t origin_x, std::int32_t origin_y);
  std::optional<PointerStamp> DrawPointer(GrabbedPixels& image, std::int32_t origin_x, std::int32_t origin_y);

  // Tracks drawing on the screen through DAMAGE; false when the server does not offer it.
  bool WatchScreenChanges();
  // Whether anything was drawn on the screen since the last call; always true when not
  // watching. Re-arms the tracking, so a grab made after it sees at least those changes.
  bool ScreenChanged();
  // The pointer's position and cursor shape as DrawPointer would draw them; nullopt when
  // no pointer is drawn.
  std::optional<PointerStamp> Pointer();


 private:
  X11Display() = default;
  xcb_atom_t Atom(const char* name);
  std::optional<std::vector<MonitorInfo>> ReadMonitors(bool with_names);
  std::vector<std::uint32_t> CardinalProperty(xcb_window_t w, xcb_atom_t property, std::uint32_t max_words = 16);
  std::optional<std::uint32_t> WmState(xcb_window_t w);
  class ShmSegments;
  std::optional<GrabbedPixels> GetPixels(xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t w,
                                         std::uint16_t h);
  std::optional<GrabbedPixels> ShmGetPixels(xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t w,
                                            std::uint16_t h);
  bool PixelsUsable(std::uint8_t depth) const;

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  bool randr_ = false, res_ = false, composite_ = false, shm_ = false, xfixes_ = false;
  bool redirected_ = false;
  bool damage_ext_ = false;
  std::uint8_t damage_event_base_ = 0;
  std::uint32_t damage_ = 0;
  std::map<std::string, xcb_atom_t> atoms_;
  std::shared_ptr<ShmSegments> segments_;
};

// Presentation-size source for a capture target on this display.
PresentationSizeTracker::Source X11PresentationSource(X11Display& display, TargetKind kind, std::uint64_t source);

}  // namespace lumo::capture
