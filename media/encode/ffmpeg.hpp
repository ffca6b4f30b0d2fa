#pragma once
// The ffmpeg encoder program: where it is, its H.264 encoder rows, one-frame trials, and a running
// encoder process that takes raw NV12 frames on stdin and gives back whole H.264 access units.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture/pipes.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::share::ffmpeg {

// The encoder rows, in the automatic order. The three vendor rows keep their ffmpeg encoders; on
// this platform VAAPI takes the Media Foundation hardware row and libx264 the software row.
enum class EncoderKind : std::uint8_t { Nvenc = 0, Qsv = 1, Amf = 2, MfHw = 3, MfSw = 4 };

inline constexpr EncoderKind kAllKinds[] = {EncoderKind::Nvenc, EncoderKind::Qsv, EncoderKind::Amf, EncoderKind::MfHw,
                                            EncoderKind::MfSw};

std::string_view kind_id(EncoderKind k);        // "nvenc", "qsv", "amf", "mf-hw", "mf-sw"
std::string_view encoder_name(EncoderKind k);   // the ffmpeg encoder
std::string_view kind_label(EncoderKind k);     // shown to the user
std::vector<std::string> trial_args(EncoderKind k);

struct EncoderConfig {
  std::uint32_t source_width = 0, source_height = 0;  // raw frames written to the encoder
  std::uint32_t out_width = 0, out_height = 0;        // encoded picture
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
  bool bgra = false;          // raw frames are BGRA, else NV12
};

std::vector<std::string> encoder_args(const EncoderConfig& cfg, EncoderKind kind);

// ---- program location ----
std::optional<std::filesystem::path> encoder_component_dir();
Result<std::filesystem::path> locate_ffmpeg();

// The downloaded program is the one installed from the checked archive: the installation writes its
// digest beside it, and every run of the program in the component folder is checked against that
// first (programs elsewhere are the user's or the system's own). Error: "编码组件已被改动或不完整，请重新下载编码组件".
inline constexpr const char* kInstalledDigestFile = ".ffmpeg.sha256";
Status check_installed_program(const std::filesystem::path& program);

// ---- encoder listing, trials ----
bool encoders_list_has(std::string_view listing, std::string_view name);
Result<std::vector<EncoderKind>> list_hw_encoders(const std::filesystem::path& ffmpeg);
Status run_encoder_probe(const std::filesystem::path& ffmpeg, std::string_view encoder, std::string_view label,
                         const std::vector<std::string>& extra);
bool is_encoder_open_failure(std::string_view text);
Status probe_encoder_with_retry(const std::filesystem::path& ffmpeg, std::string_view encoder, std::string_view label,
                                const std::vector<std::string>& extra);

// ---- access units ----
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
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !q_.empty() || sender_gone_; });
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

struct ErrorTail {
  std::mutex mu;
  std::deque<std::string> lines;  // oldest first, at most 20
  bool ended = false;             // the error pump has finished
};

// A running encoder process. Dropping it releases it: input closed, process ended and reaped,
// registry entry removed.
class EncoderProcess {
 public:
  ~EncoderProcess();
  EncoderProcess(const EncoderProcess&) = delete;
  EncoderProcess& operator=(const EncoderProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  bool input_open() const { return child_.stdin_fd() >= 0; }
  int input_fd() const { return child_.stdin_fd(); }
  void close_input() { child_.close_stdin(); }
  process::Child& child() { return child_; }
  const EncoderConfig& config() const { return config_; }
  EncoderKind kind() const { return kind_; }
  UnitChannel<EncodedUnit>& units() { return *units_; }
  // Recent diagnostic lines joined with " | ".
  std::string error_lines();
  // Waits (bounded) until the error pump has read everything the process wrote before it ended.
  void settle_errors(std::chrono::milliseconds limit);

 private:
  friend Result<std::unique_ptr<EncoderProcess>> spawn_encoder(const std::filesystem::path&, const EncoderConfig&,
                                                               EncoderKind);
  EncoderProcess() = default;
  process::Child child_;
  std::uint32_t pid_ = 0;
  EncoderConfig config_;
  EncoderKind kind_ = EncoderKind::MfSw;
  std::shared_ptr<UnitChannel<EncodedUnit>> units_;
  std::shared_ptr<ErrorTail> tail_;
};

// Image name under which encoder children are registered.
inline constexpr std::string_view kFfmpegImage = "ffmpeg";

Result<std::unique_ptr<EncoderProcess>> spawn_encoder(const std::filesystem::path& ffmpeg, const EncoderConfig& cfg,
                                                      EncoderKind kind);
// Explicit release (the destructor does the same).
void release_encoder(std::unique_ptr<EncoderProcess> enc);

// Checks every 20 ms until the process has ended or the limit has passed; returns whether it ended.
bool wait_child_until(process::Child& child, std::chrono::nanoseconds limit);

// Writes the whole block (the share's one pipe writer: never a SIGPIPE, optional deadline).
using share::write_all_to_pipe;

}  // namespace varo::share::ffmpeg
