#pragma once
// A few threads that work through the horizontal bands of one picture together with the
// caller. Converting a full-screen frame is mostly memory traffic, and one core on its own
// cannot move a 1080p frame through scaling and NV12 conversion inside a 60 fps interval.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::capture {

class BandPool {
 public:
  // `helpers` threads besides the caller; 0 runs every band on the caller's thread.
  explicit BandPool(std::size_t helpers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  // Runs band(i) for every i in [0, count) and returns when all are done: whether every band
  // succeeded. A failing band does not stop the others.
  bool Run(std::size_t count, const std::function<bool(std::size_t)>& band);

  std::size_t threads() const { return helpers_.size() + 1; }

 private:
  void Help();
  void Work(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_, done_;
  const std::function<bool(std::size_t)>* band_ = nullptr;
  std::size_t count_ = 0, next_ = 0, running_ = 0;
  std::size_t round_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace lumo::capture
