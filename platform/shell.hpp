#pragma once
// The window shell: native windows with one web view each, found by label, the tray icon, custom
// URI schemes, events and IPC channels into the pages, and the event loop. GtkShell (app/shell/)
// is the desktop implementation, FakeShell (platform/fake_shell.hpp) the in-memory one for tests.
//
// Window operations may be called from any thread: implementations hand them to the event loop and
// wait a bounded time. Handlers set below are always called on the event-loop thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::shell {

using json = nlohmann::ordered_json;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Physical pixels.
struct Monitor {
  std::string name;
  Rect area;
  Rect work_area;
  double scale = 1.0;
};

// A page of a window's web view started or finished loading.
enum class PageLoad { Started, Finished };
// The URL a shell reports for a finished load that failed: the web view then shows its own error
// page, and this is that page's address.
inline constexpr std::string_view kErrorPageUrl = "chrome-error://chromewebdata/";

struct WindowSpec {
  std::string label;
  std::string url;  // page to load
  std::string title;
  std::uint32_t width = 800, height = 600;  // inner size, logical pixels
  std::uint32_t min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  // Unpainted pixels stay see-through: an ARGB visual when a compositing manager runs; without one
  // the window can only be cut to the pixels it paints (shape_to_painted).
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;       // takes the focus when shown (off: shown without being activated)
  bool accept_focus = true;  // off: never takes the keyboard focus
  bool skip_pager = false;
  bool closable = true;
  bool zoom_hotkeys = false;
  std::string browser_args;  // see bypass_loopback_proxy
  // Called on the event-loop thread for every load of the window's page.
  std::function<void(const std::string& url, PageLoad event)> on_page_load;
};

// The one browser argument of every web view: loopback addresses never go through a proxy.
inline constexpr std::string_view kBypassLoopbackArg = "--proxy-bypass-list=<-loopback>;localhost;127.0.0.1";
// Replaces any browser arguments the window spec carried with the loopback bypass.
inline WindowSpec& bypass_loopback_proxy(WindowSpec& builder) {
  builder.browser_args = std::string(kBypassLoopbackArg);
  return builder;
}

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  Size size;             // Resized: new inner size (physical)
  bool focused = false;  // Focused
  // CloseRequested: the handler sets this to keep the window open.
  bool prevent_close = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Other };
struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  int exit_code = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string window_label;  // empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "text/plain";
  std::string body;
  std::map<std::string, std::string> headers;
};

// May be called from any thread, exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

// One message of a page's command bridge. Only pages the program served itself, in windows that
// carry the bridge, can send one.
struct BridgeMessage {
  std::string window_label;
  std::string page_url;
  std::string body;  // JSON text: {"cmd":…, "args":…}
  // Settles the page's pending call; any thread, exactly once.
  std::function<void(std::string reply_json)> reply;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind;  // "info", "warning", "error"
  bool ok_cancel = false;
  std::string ok_label;
  std::string cancel_label;
};

struct FileDialog {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// The scheme of the program's own pages and the origin that carries the bridge.
inline constexpr std::string_view kAppScheme = "varo";
inline constexpr std::string_view kAppOrigin = "varo://localhost";
inline constexpr std::string_view kStreamPreviewScheme = "streampreview";
// Windows that carry the command bridge (in pages of the app origin only).
bool window_has_bridge(std::string_view label);
// Whether a page URL belongs to the program's own origin.
bool is_app_origin(std::string_view url);

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // Closes and destroys the window without asking the close handler.
  virtual Status destroy_window(std::string_view label) = 0;
  // Asks to close the window as its title bar would (the handler may prevent it).
  virtual Status request_close(std::string_view label) = 0;

  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<bool> is_maximized(std::string_view label) = 0;
  virtual Result<bool> is_focused(std::string_view label) = 0;
  virtual Result<Size> inner_size(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::string> title(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;

  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status toggle_maximize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status set_inner_size(std::string_view label, Size physical) = 0;
  virtual Status center(std::string_view label) = 0;
  virtual Status start_dragging(std::string_view label) = 0;
  virtual Status set_zoom(std::string_view label, double factor) = 0;
  // Points the window's web view at another page; the window keeps its size and settings.
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  virtual Status reload(std::string_view label) = 0;
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  // Physical pixels, the window's top-left corner on the screen.
  virtual Status set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // The native window (an X window id); fails while the window has none.
  virtual Result<std::uint64_t> native_handle(std::string_view label) = 0;
  // Mouse input passes through the window to whatever lies below it.
  virtual Status set_cursor_passthrough(std::string_view label, bool on) = 0;
  // A transparent window that cannot show see-through pixels (no ARGB visual) is cut to the pixels
  // its page paints now (alpha above 0); a window that can is left alone.
  virtual Status shape_to_painted(std::string_view label) = 0;

  // Events and channels into pages that carry the bridge.
  virtual void emit_all(std::string_view event, const json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  virtual void send_channel(std::string_view label, std::uint64_t channel_id, const json& message) = 0;

  // Native dialogs; the answer arrives later on the event-loop thread. A file dialog answers none
  // when cancelled.
  virtual void message_dialog(std::string_view parent_label, const MessageDialog& d,
                              std::function<void(bool)> done) = 0;
  virtual void file_dialog(std::string_view parent_label, const FileDialog& d,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;

  // Before run().
  virtual void register_scheme(std::string scheme, SchemeHandler handler) = 0;
  virtual void set_bridge_handler(std::function<void(BridgeMessage)> handler) = 0;
  virtual void set_window_event_handler(std::function<void(const std::string& label, WindowEvent&)> handler) = 0;
  virtual void set_run_event_handler(std::function<void(const RunEvent&)> handler) = 0;

  virtual Status create_tray(const TraySpec& spec) = 0;
  // Changes the tooltip of the tray icon `id` created earlier.
  virtual Status set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
  // Whether the tray icon can be seen: a tray of the desktop shows it. Without one the icon exists
  // but nobody can reach its menu.
  virtual bool tray_shown() = 0;

  // Runs `fn` on the event-loop thread (later; never inline).
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_loop_thread() = 0;

  // Runs the event loop: the ready run event first, then `setup` once (an error ends the run), and
  // events until an exit. Returns the exit code.
  virtual int run(std::function<Status()> setup) = 0;
  // Asks the loop to end with `code`: ExitRequested, then Exit, then run() returns. False when the
  // request cannot be handed to the loop.
  virtual bool request_exit(int code) = 0;
};

}  // namespace varo::shell
