#pragma once
// System-wide hotkeys for the thread that owns them: each key combination is grabbed on the root
// window of a private X connection (with every Caps Lock / Num Lock variant, so a lit lock key does
// not swallow the press), and presses are read from that connection. A combination another client
// holds already is refused with the code the rest of the program knows for "hotkey taken". A
// self-pipe beside the connection lets another thread wake the waiting owner.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::platform::hotkey {

// Modifier flags and key codes in the form the hotkey settings are parsed to.
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// "Hotkey already registered": another client holds the combination.
inline constexpr std::uint32_t kErrorTaken = 1409;
// No display to register on.
inline constexpr std::uint32_t kErrorNoDisplay = 1459;
// The key code has no key on this keyboard.
inline constexpr std::uint32_t kErrorNoKey = 1400;

struct Combo {
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;  // 'A'..'Z', '0'..'9', F1..F24 (0x70..0x87)
  bool operator==(const Combo&) const = default;
};

// Combinations the X server acts on itself and never hands to a client: Ctrl+Alt+F1…F12 switch
// to another console (on a real desktop, away from the game). A grab of them succeeds but no press
// ever arrives, so they are refused as taken.
bool reserved_by_server(Combo combo);

// The X keysym of a key code; none for codes without one.
std::optional<std::uint32_t> keysym_of(std::uint32_t vk);

// Wakes a Listener's wait from any thread; safe to use after the listener is gone.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> create();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const;
  // Empties the pipe (the listener's side).
  void drain() const;
  int read_fd() const { return fds_[0]; }

 private:
  Waker() = default;
  int fds_[2] = {-1, -1};
};

class Listener {
 public:
  // The thread's own connection to $DISPLAY; fails with a text when there is none.
  static Result<std::unique_ptr<Listener>> open(std::shared_ptr<Waker> waker);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // 0 when the combination is now grabbed, else the error code (kErrorTaken when another client
  // holds it). With kModNoRepeat a held key gives one press, not one per auto-repeat.
  std::uint32_t register_hotkey(int id, Combo combo);
  void unregister(int id);

  struct Message {
    enum class Kind { Hotkey, Wake, Closed } kind = Kind::Wake;
    int id = 0;
  };
  // Waits for the next press of a registered key or a wake; Closed when the connection broke.
  Message next();

 private:
  Listener() = default;
  struct Grab {
    unsigned keycode = 0;
    unsigned mask = 0;
    bool no_repeat = false;
  };
  void* display_ = nullptr;  // Display*
  std::shared_ptr<Waker> waker_;
  std::map<int, Grab> grabs_;
  std::vector<unsigned> held_;  // keys pressed and not yet released
};

}  // namespace varo::platform::hotkey
