#pragma once
// The application's side of the capture helper `lumo-capture`: finding it, short one-shot runs
// (listings, probe, preview), streaming runs with the checked record reader, control records, the
// stop sequence, audio runs, the default playback device, and the user text of a helper failure.
#include <array>
#include <atomic>
#include <chrono>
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

#include "capture_helper/capabilities.hpp"
#include "capture_helper/protocol/record_format.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::media::capture {

// What the share session hands to the capture client (owned by the session).
// The process ids of every capture helper the session started; never emptied here.
struct TrackedHelperPids {
  std::mutex mutex;
  bool poisoned = false;  // an earlier holder failed inside the lock
  std::vector<std::uint32_t> pids;
};

// Value of the share audio pump's event channel; the device watcher sends `DeviceChanged`.
struct AudioPumpEvent {
  enum class Kind { DeviceChanged };
  Kind kind = Kind::DeviceChanged;
};
// Sending end of that channel: false once the channel is closed.
using AudioPumpSender = std::function<bool(AudioPumpEvent)>;

// The default playback endpoint: (endpoint id, friendly name).
struct RenderEndpoint {
  std::string id;
  std::string name;
  bool operator==(const RenderEndpoint&) const = default;
};

// Shared between the share session and the device watcher thread.
struct DefaultDeviceWatch {
  std::mutex bound_mutex;
  bool bound_poisoned = false;
  std::optional<RenderEndpoint> bound;
  std::mutex switch_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_switch;
  std::atomic<bool> stop{false};
};

void set_bound_device(DefaultDeviceWatch& watch, std::optional<RenderEndpoint> device);

// ---- Locator and one-shot runs -------------------------------------------------------------

inline constexpr const char* kExeEnv = "VARO_SHARE_CAPTURE_EXE";
inline constexpr std::chrono::seconds kOneShotLimit{6};

inline constexpr std::size_t kListLimit = 1'048'576;
inline constexpr std::size_t kMicrophoneListLimit = 262'144;
inline constexpr std::size_t kProbeLimit = 65'536;
inline constexpr std::size_t kThumbnailLimit = 2'097'152;
inline constexpr std::size_t kRecognitionPreviewLimit = 12'582'912;

Result<std::filesystem::path> helper_exe_path();
// The installed-runtime copy under the local app-data folder; none when that folder is unknown.
std::optional<std::filesystem::path> installed_runtime_path();

Result<std::string> run_helper_once(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                    std::size_t stdout_limit);

// ---- Listings and preview ------------------------------------------------------------------

struct CaptureSource {
  std::string kind;
  std::string source_id;
  std::uint32_t pid = 0;
  std::string title;
  std::string creation_time;
};

struct MicrophoneDevice {
  std::string id;
  std::string label;
};

Result<std::vector<CaptureSource>> list_sources(const std::filesystem::path& exe);
Result<std::vector<MicrophoneDevice>> list_microphones(const std::filesystem::path& exe);
Result<std::string> preview_bitmap(const std::filesystem::path& exe, const CaptureSource& source, std::uint32_t width,
                                   std::uint32_t height, std::size_t stdout_limit);

// Document readers (exposed for tests).
Result<std::vector<CaptureSource>> parse_sources(std::string_view json);
Result<std::vector<MicrophoneDevice>> parse_microphones(std::string_view json);

// ---- Capability probe and cache --------------------------------------------------------------

// The helper's capability record, one struct for both sides of the document.
using Encoder = lumo::capability::Encoder;
using Adapter = lumo::capability::Adapter;
using Capabilities = lumo::capability::Capabilities;

Result<std::shared_ptr<const Capabilities>> probe_capabilities(const std::filesystem::path& exe);
Result<Capabilities> parse_capabilities(std::string_view json);
// Paths equal component by component, with "\" and "/" both separating.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Records -------------------------------------------------------------------------------

using lumo::record::kHeaderSize;
inline constexpr std::uint64_t kMaxTime = lumo::record::kMaxTime;

struct CaptureRecord {
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp = 0;
  std::uint64_t duration = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool key_frame = false;
  std::uint8_t kind = 0;
  std::uint8_t layer = 0;
  // When the reader took the whole record off the helper's pipe (for the latency stages).
  std::chrono::steady_clock::time_point read_at{};
};

using RecordHeader = lumo::record::Header;

// Decodes and checks one header as the parent accepts it; the error names the failed check.
Result<RecordHeader> check_header(std::span<const std::uint8_t, kHeaderSize> bytes);
// Checks a payload against its header's kind (error text UTF-8, control text printable ASCII).
Status check_payload(const RecordHeader& header, std::span<const std::uint8_t> payload);
std::array<std::uint8_t, kHeaderSize> encode_header(const RecordHeader& header);

struct StreamStats {
  std::atomic<std::uint64_t> video_records{0};
  std::atomic<std::uint64_t> video_bytes{0};
  std::atomic<std::uint64_t> video_key_frames{0};
  std::atomic<std::uint64_t> audio_records{0};
  std::atomic<std::uint64_t> audio_bytes{0};
  std::atomic<std::uint64_t> status_records{0};
  std::atomic<std::uint64_t> error_records{0};
  std::atomic<std::uint64_t> stream_failures{0};
  std::atomic<std::uint64_t> max_audio_late_us{0};
  std::atomic<std::uint64_t> late_audio_records{0};
};

// How late audio blocks arrive behind the best arrival seen relative to their media clock.
class AudioLateness {
 public:
  // Returns the lateness in microseconds when the block was measured.
  std::optional<std::uint64_t> observe(std::uint64_t timestamp, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> anchor_at_;
  std::uint64_t anchor_ts_ = 0;
};

// The last lines the helper wrote on standard error.
struct StderrTail {
  static constexpr std::size_t kMaxLines = 24;
  static constexpr std::size_t kMaxLineBytes = 2048;  // a longer line is cut
  std::mutex mutex;
  bool poisoned = false;
  std::deque<std::string> lines;
  std::atomic<bool> ended{false};  // everything the helper wrote has been taken in
};

// Unbounded first-in, first-out channel of records; the reader thread is its only sender.
class RecordChannel;

class RecordReceiver {
 public:
  RecordReceiver() = default;
  explicit RecordReceiver(std::shared_ptr<RecordChannel> channel) : channel_(std::move(channel)) {}
  RecordReceiver(RecordReceiver&&) noexcept = default;
  RecordReceiver& operator=(RecordReceiver&&) noexcept;
  ~RecordReceiver();
  const std::shared_ptr<RecordChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<RecordChannel> channel_;
};

enum class RecvStatus { Record, Empty, Ended };
struct TryRecv {
  RecvStatus status = RecvStatus::Empty;
  CaptureRecord record;
};

// Next record in stream order; none once the reader has ended and everything queued was taken.
runtime::Task<std::optional<CaptureRecord>> recv_packet(RecordReceiver& receiver);
TryRecv try_recv_record(RecordReceiver& receiver);
// Calls `ready` (once, on the runtime) when a record is waiting or the stream has ended; a later
// call replaces an earlier one that has not fired yet.
void on_record_ready(RecordReceiver& receiver, std::function<void()> ready);

// Reads and checks records from `fd` until the stream ends, handing each to the channel.
// The body of the thread "share-frame-reader" (exposed for tests; it closes `fd`).
void read_record_stream(int fd, const std::shared_ptr<RecordChannel>& channel, StreamStats& stats,
                        std::atomic<bool>& finished);
// Sender side of a new channel, for tests that drive the reader over a pipe.
std::shared_ptr<RecordChannel> make_record_channel();

// Reads standard error to its end and keeps the last lines (thread "share-probe-stderr-tail").
void collect_stderr_tail(int fd, StderrTail& tail);

// ---- Streaming runs ------------------------------------------------------------------------

struct ControlCommand {
  enum class Type { Quit, KeyFrame, Switch, Bitrate };
  Type type = Type::Quit;
  int layer = -1;  // key frame: -1 for every layer
  bool on = false;
  std::uint32_t bitrate = 0;

  static ControlCommand quit() { return {}; }
  static ControlCommand key_frame(int layer) { return {Type::KeyFrame, layer, false, 0}; }
  static ControlCommand key_frame_all() { return {Type::KeyFrame, -1, false, 0}; }
  static ControlCommand output_switch(int layer, bool on) { return {Type::Switch, layer, on, 0}; }
  static ControlCommand set_bitrate(int layer, std::uint32_t bps) { return {Type::Bitrate, layer, false, bps}; }
};

// The control text, or the refusal of an out-of-range command.
Result<std::string> control_text(const ControlCommand& command);
// Writes one kind-7 record to the helper's standard input (`stdin_fd` < 0: absent).
Status send_control(int stdin_fd, const ControlCommand& command);

class HelperStream {
 public:
  HelperStream() = default;
  HelperStream(HelperStream&&) noexcept;
  HelperStream& operator=(HelperStream&&) noexcept;
  HelperStream(const HelperStream&) = delete;
  HelperStream& operator=(const HelperStream&) = delete;
  // Stops the run first, so a dropped run never outlives its owner by more than the stop.
  ~HelperStream();

  std::uint32_t pid() const { return pid_; }
  int stdin_fd() const { return child_.stdin_fd(); }
  const std::filesystem::path& exe() const { return exe_; }
  RecordReceiver& records() { return records_; }
  const std::shared_ptr<StderrTail>& stderr_tail() const { return tail_; }
  const std::shared_ptr<StreamStats>& stats() const { return stats_; }
  bool reader_finished() const { return finished_ && finished_->load(); }
  bool stopped() const { return stopped_; }
  // The helper's exit code once it has ended by itself; none while it runs. Does not wait.
  std::optional<int> try_wait() { return child_.try_wait(); }
  // The exit code the helper ended with inside the stop's grace; none when the kill ended it.
  std::optional<int> quit_exit() const { return quit_exit_; }

 private:
  friend Result<HelperStream> spawn_helper(const std::filesystem::path&, const std::vector<std::string>&);
  friend void stop_helper(HelperStream&);
  process::Child child_;
  std::uint32_t pid_ = 0;
  std::filesystem::path exe_;
  RecordReceiver records_;
  std::shared_ptr<StderrTail> tail_;
  std::shared_ptr<StreamStats> stats_;
  std::shared_ptr<std::atomic<bool>> finished_;
  bool stopped_ = false;
  std::optional<int> quit_exit_;
};

inline constexpr std::chrono::seconds kStopGrace{3};

Result<HelperStream> spawn_helper(const std::filesystem::path& exe, const std::vector<std::string>& args);
void stop_helper(HelperStream& stream);

// ---- Audio runs and the default playback device ----------------------------------------------

struct AudioTarget {
  bool window = false;  // true: one process tree's sound; false: the whole system's ("display")
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
};

Result<HelperStream> start_process_audio(const std::filesystem::path& exe, const AudioTarget& target);
Result<HelperStream> start_microphone(const std::filesystem::path& exe, const std::optional<std::string>& device_id);
std::vector<std::string> process_audio_args(const AudioTarget& target);
std::vector<std::string> microphone_args(const std::optional<std::string>& device_id);

Result<RenderEndpoint> query_render_endpoint();
Result<RenderEndpoint> query_default_render_device();
void log_default_endpoint();
void default_device_watch_thread(std::shared_ptr<DefaultDeviceWatch> watch, AudioPumpSender events);

// ---- Failure text and tracked helpers --------------------------------------------------------

std::optional<std::string> describe_helper_failure(StderrTail& tail);
// Whether the helper's failure report says the sound device it was to open is not there (no
// microphone plugged in, the chosen one removed): its audio stage with the code for "not found".
bool reports_missing_device(StderrTail& tail);

void kill_tracked_helpers(TrackedHelperPids& tracked);

#ifdef VARO_TEST_BUILD
namespace testing {
// The folder the locator treats as the program's own (empty: the real one).
void set_program_dir(std::filesystem::path dir);
// Makes the cached probe entry look `age` older.
void age_probe_cache(std::chrono::steady_clock::duration age);
// Replaces the default-endpoint query (none restores the real one).
void set_endpoint_query(std::function<Result<RenderEndpoint>()> query);
// Watcher pass period (default 1 s) so tests need not wait whole seconds.
void set_watch_period(std::chrono::milliseconds period);
}  // namespace testing
#endif

}  // namespace varo::media::capture
