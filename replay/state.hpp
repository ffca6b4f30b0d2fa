#pragma once
// The replay buffer's process-wide state: the status record the running session writes and every
// command reads (each field behind its own lock or an atomic, so a snapshot never blocks the session
// for more than one field copy), its JSON form, the session's command messages and the handle
// through which the commands reach the one running session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "media/session_shared.hpp"
#include "replay/audio_warnings.hpp"

namespace varo::replay {

enum class ReplayPhase : std::uint8_t { off = 0, starting = 1, ready = 2, exporting = 3, error = 4 };
std::string_view phase_text(ReplayPhase phase);
// starting, ready and exporting.
bool is_running(ReplayPhase phase);

struct ReplayShared {
  Guarded<std::optional<std::string>> last_export;
  media::session_shared::TextSlot error;
  Guarded<std::string> hotkey;
  Guarded<std::vector<std::string>> recent;
  Guarded<std::optional<std::string>> output_dir;
  std::atomic<std::uint64_t> buffer_bytes{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  session::AudioWarnings audio_notes;
  std::atomic<std::uint64_t> start_generation{0};
  std::atomic<std::uint32_t> buffered_seconds_bits{0};
  std::atomic<std::uint32_t> dropped_ratio_bits{0};
  Guarded<ReplayPhase> phase{ReplayPhase::off};
  std::atomic<bool> hotkey_ready{false};

  // Each writes one field under its own lock; a poisoned lock drops the value.
  void set_phase(ReplayPhase phase);
  void set_error(std::string text);
  void clear_error();
  // The text first, then the ready flag (stored also when the text's lock is poisoned).
  void set_hotkey(std::string text, bool ready);
  // The last export, then the recent list: the path first, equal entries removed, at most 5.
  void record_export(const std::string& path);
  void set_buffered_seconds(float v);
  void set_dropped_ratio(float v);
  float buffered_seconds() const;
  float dropped_ratio() const;
};

struct ReplayStatus {
  ReplayPhase phase = ReplayPhase::off;
  float buffered_seconds = 0;
  std::uint64_t buffer_bytes = 0;
  std::uint64_t dropped_frames = 0;
  float dropped_ratio = 0;
  std::optional<std::string> last_export;
  std::optional<std::string> error;
  bool hotkey_ready = false;
  std::string hotkey;
  std::vector<std::string> recent;
  std::optional<std::string> output_dir;

  // The eleven keys in their fixed order; a float that is not finite as null.
  nlohmann::ordered_json to_json() const;
};

// A number JSON writes as the shortest text that reads back to the same single-precision value.
nlohmann::ordered_json float_json(float v);

// A save answers with the saved path (or "{path}（注意：{warnings}）"), or the error text.
using SaveReply = Result<std::string>;
// A save (with the channel for its answer; none from the save hotkey) or a stop (with the channel
// for its acknowledgement).
struct ReplayCommand {
  enum class Kind { save, stop } kind = Kind::save;
  async::Sender<SaveReply> reply;
  async::Sender<std::monostate> ack;

  static ReplayCommand save(async::Sender<SaveReply> reply = {}) { return {Kind::save, std::move(reply), {}}; }
  static ReplayCommand stop(async::Sender<std::monostate> ack) { return {Kind::stop, {}, std::move(ack)}; }
};

struct ReplaySessionHandle {
  async::Sender<ReplayCommand> commands;
  std::uint64_t seq = 0;
};

struct ReplayState {
  std::shared_ptr<ReplayShared> shared = std::make_shared<ReplayShared>();
  Guarded<std::optional<ReplaySessionHandle>> session;
  // Set for a whole start: the autostart thread, the process watch and the UI never start two
  // sessions at once (the later start returns the status instead).
  std::atomic<bool> starting{false};
};

namespace session {
// A copy of the shared record, field by field; never fails.
ReplayStatus status(const ReplayShared& shared);
}  // namespace session

}  // namespace varo::replay
