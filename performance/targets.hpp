#pragma once
// Change targets: the one place that parses a target, guards the game process before any system
// call on it, reads a setting's current value in the text form its write accepts, writes a value
// and reads it back. Every target and value is checked again here, whoever supplied it (the
// planner or a journal on disk).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "performance/journal.hpp"
#include "performance/process_tuning.hpp"

namespace varo::performance {

struct ApplyContext {
  std::optional<process::TrustedIdentity> trusted;
  std::vector<std::pair<std::uint32_t, std::int32_t>> frame_originals;
};

enum class BackgroundAction { Priority, PowerThrottling };
struct BackgroundTarget {
  std::uint32_t pid = 0;
  std::uint64_t creation = 0;
  BackgroundAction action = BackgroundAction::Priority;
};

// An unsigned decimal: one optional "+", then digits only, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

Result<std::uint32_t> parse_process_target(std::string_view target, std::string_view suffix);
Result<std::uint32_t> parse_qos_target(std::string_view target, std::string_view suffix);
Result<std::uint32_t> parse_frame_target(std::string_view target);
Result<BackgroundTarget> parse_background_target(std::string_view target);
Status check_process_identity(const ApplyContext& ctx, std::uint32_t pid);
Status check_frame_identity(const ApplyContext& ctx, std::uint32_t pid);
// False (skip) whenever the frame guard fails: the threads ended with the game instance.
bool check_frame_restore_identity(const ApplyContext& ctx, std::uint32_t pid);
Result<std::vector<std::pair<std::uint32_t, std::int32_t>>> parse_thread_priorities(std::string_view text);

Result<std::string> read_original(ApplyContext& ctx, const PlannedChange& change);
Status verify_change(ApplyContext& ctx, const PlannedChange& change, std::string_view expected);
Status apply_change(ApplyContext& ctx, const PlannedChange& change, std::string_view value);

// Edits one field of a "Key=Value;" graphics preference text; the absent marker removes it.
std::string edit_graphics_field(std::string_view data, std::string_view field, std::string_view value);

}  // namespace varo::performance
