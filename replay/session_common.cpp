/*
 * Gives the session's threads one log category, a locked way to leave a text, and a spawner whose
 * Worker is joined later. The two wait limits are constants, except in a test build, where each
 * call copies them out of a record that a mutex guards, so a changed value counts from the next
 * call on.
 */
#include "replay/session_common.hpp"

#include <mutex>

#include "core/applog.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;

namespace {
std::mutex g_timings_mu;
#ifdef VARO_TEST_BUILD
testing::Timings g_timings;
#endif
}  // namespace

void log(std::string_view level, const std::string& text) { applog::log(level, "replay", text); }

void store(TextSlot& slot, std::string text) {
  // A second text replaces the first: the slot keeps only the latest.
  std::lock_guard lk(slot.mutex);
  slot.value = std::move(text);
}

Worker spawn_worker(std::string name, std::function<void()> body) {
  Worker w;
  w.thread = threads::spawn(std::move(name), std::move(body));
  return w;
}

std::chrono::nanoseconds ready_wait() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_timings_mu);
  return g_timings.ready_wait;
#else
  return 15s;
#endif
}

std::chrono::nanoseconds first_frame_limit() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_timings_mu);
  return g_timings.first_frame_limit;
#else
  return 20s;
#endif
}

#ifdef VARO_TEST_BUILD
void testing::set_timings(Timings t) {
  std::lock_guard lk(g_timings_mu);
  g_timings = t;
}
#endif

}  // namespace varo::replay::session
