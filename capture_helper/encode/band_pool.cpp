#include "capture_helper/encode/band_pool.hpp"

#include <pthread.h>

#include <string>

namespace lumo::capture {

BandPool::BandPool(std::size_t helpers) {
  for (std::size_t i = 0; i < helpers; ++i) {
    helpers_.emplace_back([this] { Help(); });
    pthread_setname_np(helpers_.back().native_handle(), ("lumo-convert-" + std::to_string(i)).c_str());
  }
}

BandPool::~BandPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : helpers_) t.join();
}

void BandPool::Work(std::unique_lock<std::mutex>& lock) {
  while (band_ != nullptr && next_ < count_) {
    const std::size_t i = next_++;
    const auto* band = band_;
    ++running_;
    lock.unlock();
    const bool ok = (*band)(i);
    lock.lock();
    if (!ok) failed_ = true;
    if (--running_ == 0 && next_ >= count_) done_.notify_all();
  }
}

void BandPool::Help() {
  std::unique_lock lock(mutex_);
  std::size_t seen = round_;
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    Work(lock);
  }
}

bool BandPool::Run(std::size_t count, const std::function<bool(std::size_t)>& band) {
  if (count == 0) return true;
  std::unique_lock lock(mutex_);
  band_ = &band;
  count_ = count;
  next_ = 0;
  failed_ = false;
  ++round_;
  if (!helpers_.empty() && count > 1) work_.notify_all();
  Work(lock);
  done_.wait(lock, [this] { return running_ == 0 && next_ >= count_; });
  band_ = nullptr;
  count_ = 0;
  return !std::exchange(failed_, false);
}

}  // namespace lumo::capture
