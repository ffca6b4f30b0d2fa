#pragma once
// Named threads. Linux cuts OS thread names at 15 bytes, so the full name is kept in our own table
// (the watchdog and the fatal hook read it from there).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace varo::threads {

// A started thread; join() or detach() before it is destroyed (the destructor detaches).
class Thread {
 public:
  Thread() = default;
  explicit Thread(unsigned long handle) : handle_(handle), joinable_(true) {}
  Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();
  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

// A request to stop that a loop waits on between its rounds: stop() ends every wait at once, so
// whoever owns the loop can join it without sitting out a whole round.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // Waits up to `d`; true when a stop was asked, before or during the wait.
  bool wait_for(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Starts a thread with that name (and optionally a stack size in bytes). An exception or panic that
// escapes `body` is reported through the fatal hook and ends only this thread.
// None when the system refuses a new thread.
std::optional<Thread> spawn(std::string name, std::function<void()> body, std::size_t stack_bytes = 0);

// Marks the calling thread with a name (the main thread calls this with "main").
void set_current_name(const std::string& name);
// The full name of the calling thread; empty when unnamed.
std::string current_name();
// The full name of a thread of this process by its kernel thread id; none when it was not named here.
std::optional<std::string> name_of(long tid);
bool is_main_thread();
void mark_main_thread();

// How many CPUs the calling thread may run on (its affinity, which taskset and cpusets narrow; the
// processors online count them all), at least 1.
unsigned usable_cpus();

}  // namespace varo::threads
