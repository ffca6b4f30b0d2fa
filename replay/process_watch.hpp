#pragma once
// The process watch: while the replay settings name a program and automatic start is on, the
// thread "replay-process-watch" runs the buffer while that program runs and stops it when it is
// gone (only a buffer it started itself), with one retry on the primary display when an
// automatically started buffer stays empty.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/command_registry.hpp"
#include "media/recording_settings.hpp"
#include "replay/state.hpp"

namespace varo::replay::process_watch {

// Starts or stops the watch thread to match the saved settings.
void apply(::varo::commands::AppHandle& app);
// The same on a state directly.
void apply_to(std::shared_ptr<ReplayState> state);
// Body of "replay-process-watch".
void run(std::shared_ptr<ReplayState> state, std::shared_ptr<std::atomic<bool>> stop);
// One start of the buffer, run to completion here; whether it started.
bool start_buffer(std::shared_ptr<ReplayState> state, std::optional<media::RecorderSource> override_source);

#ifdef VARO_TEST_BUILD
namespace testing {
struct Timings {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds poll{3000};
  std::chrono::milliseconds empty_retry{20000};
};
void set_timings(Timings t);
}  // namespace testing
#endif

}  // namespace varo::replay::process_watch
