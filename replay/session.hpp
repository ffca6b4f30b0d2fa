#pragma once
// One replay session: its buffer folder and audio pipes, and the thread "varo-replay-session" that
// starts the capture, the ffmpeg segment writer, the frame writer, the audio tracks and the save
// hotkey, serves save and stop requests, publishes the buffer's state and winds everything down.
// The types its parts share are in session_types.hpp, each part in its own header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "media/encode/encoders.hpp"
#include "replay/session_types.hpp"
#include "replay/settings.hpp"
#include "replay/state.hpp"

namespace varo::replay::session {

// The user's own on-disk counterpart of the temporary folder: $XDG_CACHE_HOME (else ~/.cache)
// joined with "com.varotoolkit.desktop"; none when neither is known.
std::optional<std::filesystem::path> temp_folder();
// <temp folder>/varo-replay, made 0700 when missing; refused unless it is a real folder of this
// user (never a link someone planted).
Result<std::filesystem::path> buffer_root();

// min(2 × max(fps, 1), 86) frames, and at most 256 MiB of pictures of that size, never fewer than 2.
std::size_t frame_queue_limit(std::uint32_t fps, std::uint32_t width, std::uint32_t height);
// The settings' seconds within 15..1800.
std::uint32_t ring_seconds(std::uint32_t seconds);

// Creates the buffer folder and pipes, records the starting state and starts the session thread.
// `settings.source` is a display or a window (resolved by the caller).
Result<ReplaySessionHandle> start(const ReplaySettings& settings, const std::filesystem::path& ffmpeg,
                                  const media::encode::EncoderCandidate& encoder, std::shared_ptr<ReplayShared> shared,
                                  const std::string& file_template);
// Body of "varo-replay-session".
void run(SessionInputs in);
// Removes buffer folders that other (ended) runs of the program left behind.
void clean_stale_buffer_dirs();

}  // namespace varo::replay::session
