#pragma once
// Global hotkey texts ("Ctrl+Alt+F10") to the modifier flags and virtual-key code of a hotkey
// registration. Pure; callable from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/hotkey.hpp"

namespace varo::hotkey {

// The parsed form is the one the system-wide hotkey layer registers.
using platform::hotkey::kModAlt;
using platform::hotkey::kModControl;
using platform::hotkey::kModNoRepeat;
using platform::hotkey::kModShift;
using platform::hotkey::kModWin;

struct HotkeyBinding {
  std::uint32_t modifiers = 0;  // always with kModNoRepeat
  std::uint32_t virtual_key = 0;
  bool operator==(const HotkeyBinding&) const = default;
};

// Modifiers, then one key: a letter, a digit or F1-F24. None when the text is not such a hotkey.
std::optional<HotkeyBinding> parse(std::string_view text);

}  // namespace varo::hotkey
