#pragma once
// H.264 access units out of an encoder's byte stream: where they start, whether they hold a key
// frame, the cutting of the stream block by block, and the bounded channel that hands them on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace varo::media::encode::ffmpeg {

struct EncodedUnit {
  std::vector<std::uint8_t> bytes;
  bool key_frame = false;
};

// Positions of access unit delimiters (first zero byte of their start code).
std::vector<std::size_t> find_delimiters(std::span<const std::uint8_t> buf);
bool unit_has_keyframe(std::span<const std::uint8_t> unit);

// The output pump's cutting of the byte stream, fed block by block.
class AccessUnitSplitter {
 public:
  AccessUnitSplitter();
  std::vector<EncodedUnit> feed(std::span<const std::uint8_t> block);
  // What is left at the end of the stream, unfiltered.
  std::optional<EncodedUnit> finish();

 private:
  std::vector<std::uint8_t> acc_;
};

// The encoder's output as FLV, fed block by block: every video tag is one whole access unit, so a
// picture is handed on as soon as its last byte is read (a bare H.264 stream shows where a unit
// ends only when the next one begins, a whole frame later). The units come out in Annex B form,
// the parameter sets of the stream's header put before each key frame's first slice.
class FlvUnitReader {
 public:
  std::vector<EncodedUnit> feed(std::span<const std::uint8_t> block);
  // False once the stream broke its framing; nothing more comes out of it then.
  bool intact() const { return !broken_; }

 private:
  void take_tag(std::span<const std::uint8_t> body);
  std::optional<EncodedUnit> unit_of(std::span<const std::uint8_t> nalus) const;

  std::vector<std::uint8_t> acc_;
  std::vector<std::uint8_t> parameter_sets_;  // Annex B: SPS and PPS with their start codes
  std::vector<EncodedUnit> out_;
  std::size_t length_size_ = 4;
  bool header_done_ = false;
  bool broken_ = false;
};

// A bounded first-in first-out channel of encoded units between one producer and one consumer.
// When it is full the producer does not wait: the unit is dropped, and so is every following unit
// until a key frame arrives, so that the consumer never sees a picture whose references are gone.
template <class T>
class UnitChannel {
 public:
  enum class Push { Sent, Dropped, Closed };
  explicit UnitChannel(std::size_t capacity) : cap_(capacity) {}

  Push push(T item) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      if (receiver_gone_) return Push::Closed;
      if (skipping_ && item.key_frame && q_.size() < cap_) skipping_ = false;
      if (skipping_ || q_.size() >= cap_) {
        skipping_ = true;
        ++dropped_;
        return Push::Dropped;
      }
      q_.push_back(std::move(item));
      cv_.notify_one();
      hook = hook_;
    }
    if (hook) hook();
    return Push::Sent;
  }
  // Called after every queued unit and when the producer ends, for a consumer that waits on
  // several sources at once instead of blocking in pop_for.
  void set_ready_hook(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  // None when empty; `disconnected` tells whether more can ever come.
  std::optional<T> try_pop(bool* disconnected = nullptr) {
    std::lock_guard lk(mu_);
    if (disconnected) *disconnected = q_.empty() && sender_gone_;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Waits at most `limit` for an item.
  std::optional<T> pop_for(std::chrono::milliseconds limit, bool* disconnected = nullptr) {
    return pop_until(std::chrono::steady_clock::now() + limit, disconnected);
  }
  // Waits until `deadline` at most for an item.
  template <class Clock, class Duration>
  std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline, bool* disconnected = nullptr) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return !q_.empty() || sender_gone_; });
    if (disconnected) *disconnected = q_.empty() && sender_gone_;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close_sender() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      sender_gone_ = true;
      cv_.notify_all();
      hook = hook_;
    }
    if (hook) hook();
  }
  // The consumer is gone: queued items are discarded and further pushes report Closed.
  void close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    q_.clear();
  }
  std::uint64_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::size_t cap_;
  bool skipping_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::uint64_t dropped_ = 0;
  std::function<void()> hook_;
};

// Units that the encoder's output pump may hold for an owner that does not drain them (~8 s).
inline constexpr std::size_t kUnitQueueCapacity = 256;

}  // namespace varo::media::encode::ffmpeg
