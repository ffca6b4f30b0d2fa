#pragma once
// One X connection (xcb) and what the server offers on it. Everything in this library belongs to
// the connection it was made with, and a connection to one thread at a time. Free of the
// application's core library beyond its base helpers, so the capture helper links it too.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/result.hpp"

struct xcb_connection_t;

namespace varo::platform::x11 {

// An area in root-window (screen) coordinates.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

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
  std::uint32_t screen_width() const { return width_; }
  std::uint32_t screen_height() const { return height_; }
  bool has_shm() const { return shm_; }
  bool has_composite() const { return composite_; }
  bool has_xfixes() const { return xfixes_; }
  bool has_randr_monitors() const { return randr_; }  // RandR 1.5
  bool has_res() const { return res_; }               // X-Resource 1.2: a window's owner pid
  bool has_damage() const { return damage_; }
  std::uint8_t damage_event_base() const { return damage_event_base_; }
  // The server's vendor text (stands in for a graphics adapter's description).
  std::string vendor() const;
  // The connection broke (server gone, I/O error): everything on it is dead.
  bool broken() const;
  // Requests sent on this connection so far (a no-op request tells its own number; it is counted).
  std::uint64_t requests_sent();
  // An atom by name, asked once and kept; XCB_ATOM_NONE (0) when the server does not know it.
  std::uint32_t atom(const char* name);
  // The same, made on the server when it does not exist yet: for names whose owner may come later
  // (a window manager's or compositor's atoms), so a change can still be recognised.
  std::uint32_t atom_made(const char* name);
  // Whether images of this depth come as 32-bit little-endian pixels (B, G, R, X in memory).
  bool pixels_usable(std::uint8_t depth) const;
  // Keeps every top-level window's contents off-screen too (Composite, automatic: the screen
  // is painted as before), so windows can be read also when covered. Asked once; the server
  // undoes it when the connection closes.
  bool redirect_top_levels();
  bool top_levels_redirected() const { return redirected_; }

 private:
  Connection() = default;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t visual_ = 0;
  std::uint8_t depth_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  bool shm_ = false, composite_ = false, xfixes_ = false, randr_ = false, res_ = false, damage_ = false;
  bool redirected_ = false;
  std::uint8_t damage_event_base_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> atoms_;
};

// The text of every failure on a connection that broke.
inline constexpr const char* kConnectionLost = "与 X 显示服务器的连接已断开";

}  // namespace varo::platform::x11
