#pragma once
// Global hotkey texts ("Ctrl+Alt+F10") to the modifier flags and virtual-key code of a hotkey
// registration. Pure; callable from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace varo::hotkey {

inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

struct HotkeyBinding {
  std::uint32_t modifiers = 0;  // always with kModNoRepeat
  std::uint32_t virtual_key = 0;
  bool operator==(const HotkeyBinding&) const = default;
};

// Modifiers, then one key: a letter, a digit or F1-F24. None when the text is not such a hotkey.
std::optional<HotkeyBinding> parse(std::string_view text);

}  // namespace varo::hotkey
