#pragma once
// A text slot of a shared status record (a recording's output path, the replay buffer's error
// text): an optional text behind its own lock, which counts as broken once a holder failed inside.
#include <mutex>
#include <optional>
#include <string>

namespace varo::media::session_shared {

struct TextSlot {
  mutable std::mutex mutex;
  bool broken = false;
  std::optional<std::string> value;

  // A copy of the text; none when the lock is broken.
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    if (broken) return std::nullopt;
    return value;
  }
};

// Replaces the slot's text; a broken lock keeps the old one and drops the new.
inline void set_output_path(TextSlot& slot, std::optional<std::string> text) {
  std::lock_guard lock(slot.mutex);
  if (slot.broken) return;
  slot.value = std::move(text);
}

}  // namespace varo::media::session_shared
