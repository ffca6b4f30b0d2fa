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

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/encode/access_units.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/encoder_table.hpp"
#include "media/encode/pipes.hpp"

namespace varo::media::encode::ffmpeg {

// The encoder rows, in the automatic order. The three vendor rows keep their ffmpeg encoders; on
// this platform VAAPI takes the Media Foundation hardware row and libx264 the software row.
enum class EncoderKind : std::uint8_t { Nvenc = 0, Qsv = 1, Amf = 2, MfHw = 3, MfSw = 4 };

inline constexpr EncoderKind kAllKinds[] = {EncoderKind::Nvenc, EncoderKind::Qsv, EncoderKind::Amf, EncoderKind::MfHw,
                                            EncoderKind::MfSw};

std::string_view kind_id(EncoderKind k);       // "nvenc", "qsv", "amf", "mf-hw", "mf-sw"
std::string_view encoder_name(EncoderKind k);  // the ffmpeg encoder
std::string_view kind_label(EncoderKind k);    // shown to the user
std::vector<std::string> trial_args(EncoderKind k);
// The kind's row of the encoder table: the H.264 hardware rows in their order, then the software row.
const EncoderSpec& kind_row(EncoderKind k);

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
Status run_encoder_probe(const std::filesystem::path& ffmpeg, std::string_view encoder, std::string_view label,
                         const std::vector<std::string>& extra);
bool is_encoder_open_failure(std::string_view text);
Status probe_encoder_with_retry(const std::filesystem::path& ffmpeg, std::string_view encoder, std::string_view label,
                                const std::vector<std::string>& extra);

// The share's running H.264 encoder: the encoder process (whose output is cut into access units)
// with the row and picture it was started with. Dropping it releases the process: input closed,
// process ended and reaped, registry entry removed.
class LiveEncoder {
 public:
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  std::uint32_t pid() const { return process_.pid(); }
  bool input_open() const { return process_.has_stdin(); }
  int input_fd() const { return process_.stdin_fd(); }
  void close_input() { process_.close_stdin(); }
  process::Child& child() { return process_.process(); }
  const EncoderConfig& config() const { return config_; }
  EncoderKind kind() const { return kind_; }
  UnitChannel<EncodedUnit>& units() { return *process_.units(); }
  // Recent diagnostic lines joined with " | ".
  std::string error_lines() const;
  // Waits (bounded) until the error pump has read everything the process wrote before it ended.
  void settle_errors(std::chrono::milliseconds limit) const { process_.settle_stderr(limit); }

 private:
  friend Result<std::unique_ptr<LiveEncoder>> spawn_encoder(const std::filesystem::path&, const EncoderConfig&,
                                                            EncoderKind);
  LiveEncoder(media::encode::ffmpeg_file::EncoderProcess process, const EncoderConfig& config, EncoderKind kind)
      : process_(std::move(process)), config_(config), kind_(kind) {}
  media::encode::ffmpeg_file::EncoderProcess process_;
  EncoderConfig config_;
  EncoderKind kind_ = EncoderKind::MfSw;
};

// Image name under which encoder children are registered.
inline constexpr std::string_view kFfmpegImage = "ffmpeg";

Result<std::unique_ptr<LiveEncoder>> spawn_encoder(const std::filesystem::path& ffmpeg, const EncoderConfig& cfg,
                                                   EncoderKind kind);
// Explicit release (the destructor does the same).
void release_encoder(std::unique_ptr<LiveEncoder> enc);

// Checks every 20 ms until the process has ended or the limit has passed; returns whether it ended.
bool wait_child_until(process::Child& child, std::chrono::nanoseconds limit);

// Writes the whole block (the share's one pipe writer: never a SIGPIPE, optional deadline).
using media::encode::write_all_to_pipe;

}  // namespace varo::media::encode::ffmpeg
