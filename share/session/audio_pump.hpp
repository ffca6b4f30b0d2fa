#pragma once
// The session task "音频泵": owns the game (or system) sound run and the microphone run, plays
// each on a clock of its own, mixes one block of each every 20 ms, bridges pauses of the game
// sound with silence, and hands every output block, Opus-encoded once, to the viewers. It
// restarts the sound capture when told to and by itself after the audio device went away.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "media/capture/capture_client.hpp"
#include "share/publishing/publisher.hpp"
#include "share/session/records.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

inline constexpr const char* kNoAudioSilenceEnv = "VARO_SHARE_NO_AUDIO_SILENCE";
// The wait between two attempts to bring the sound back (test builds may shorten it).
inline constexpr const char* kRecoveryWaitEnv = "VARO_TEST_AUDIO_RECOVERY_WAIT_S";

struct AudioPumpStart {
  std::optional<media::capture::HelperStream> game;
  std::optional<media::capture::HelperStream> microphone;
  VideoCaptureConfig target;
  std::filesystem::path helper;
  std::optional<std::string> microphone_device;
  bool microphone_enabled = false;
  async::Receiver<AudioPumpCommand> commands;
  std::shared_ptr<SessionRecords> records;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<media::capture::DefaultDeviceWatch>
      device_slot;  // none: the sound does not follow the default device
};

runtime::Task<void> audio_pump(AudioPumpStart start);

// Where the game sound run captures for a capture configuration.
media::capture::AudioTarget audio_target_of(const VideoCaptureConfig& config);

// The part of a failure text the recovery notice shows: from "hresult=" on, else 80 characters.
std::string recovery_detail(std::string_view failure);
// The attempts allowed for a recovery: min(budget, 6) within 120 s of the last one, else 6 with a
// fresh budget of 12.
struct RecoveryPlan {
  std::uint32_t budget = 0;
  std::uint32_t limit = 0;
};
RecoveryPlan plan_recovery(std::uint32_t budget, std::chrono::steady_clock::duration since_last);

}  // namespace varo::share
