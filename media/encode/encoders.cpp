/*
 * Finds out which ffmpeg video encoders can be used on this machine. The listing tells which names
 * a build offers, encoder_candidates() matches them with the table's rows, and trial encodes
 * settle which of those work. Listings and trials each pass through the probe cache under a mutex
 * of their own, so callers at the same moment share one result. codec_availability() answers from
 * the listing alone, while codec_hardware() also needs trials; both are offered as commands that
 * return JSON.
 */
#include "media/encode/encoders.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "media/encode/encoder_cache.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/file_ops.hpp"

namespace varo::media::encode {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

Result<ProbedEncoders> list_ffmpeg_encoders(const fs::path& ffmpeg) {
  process::Spec spec{.program = ffmpeg, .args = {"-hide_banner", "-encoders"}};
  spec.pipe_stdin = false;
  // The listing has no reason to take long; a program that hangs here must not hold the command.
  auto out = process::run(spec, std::chrono::seconds(10));
  if (!out) return fail(fmt::format("无法探测编码器：{}", file_ops::system_error_of(out.error())));
  // Looked at before the exit code, so a program ended at the limit is reported as such and not by
  // whatever it had written to standard error.
  if (out->timed_out) return fail("无法探测编码器：FFmpeg 列出编码器 10 秒未结束，已强制结束");
  if (out->exit_code != 0) return fail(text::decode_console_output(out->err));
  return ffmpeg_file::parse_encoder_listing(text::decode_console_output(out->out));
}

Result<ProbedEncoders> probe_ffmpeg_encoders(const fs::path& ffmpeg) {
  // As with the trials: a start that meets the background listing waits for it.
  static std::mutex listings;
  std::lock_guard one_at_a_time(listings);
  // Worked out anew on each call, so an ffmpeg replaced while the app runs is listed again.
  // Without a key the cache is neither read nor written.
  const auto key = probe_cache::build_key(ffmpeg);
  if (key)
    if (auto known = probe_cache::listing(*key)) return *known;
  auto probed = VARO_TRY(list_ffmpeg_encoders(ffmpeg));
  // Reached only after a successful listing; a failed one has already returned and is asked for
  // again next time.
  if (key) probe_cache::store_listing(*key, probed);
  return probed;
}

namespace {
// A trial encode, or what the same build on this machine gave before. One trial at a time: the
// choice made in the background at start-up and a start pressed meanwhile would otherwise run the
// same trials side by side; the start waits for the running one and takes what it kept.
Status cached_trial(const fs::path& ffmpeg, const EncoderCandidate& c) {
  // One lock for all encoders and builds, held through the whole trial, so a caller may wait for a
  // trial of a different encoder.
  static std::mutex trials;
  std::lock_guard one_at_a_time(trials);
  const auto key = probe_cache::build_key(ffmpeg);
  if (key)
    if (auto known = probe_cache::trial(*key, c.name(), c.extra_args()))
      return known->ok ? Status{} : Status(std::unexpected(known->failure));
  auto r = media::encode::ffmpeg::probe_encoder_with_retry(ffmpeg, c.name(), encoder_display_text(c), c.extra_args());
  // Passes and failures are both handed over, a pass with an empty text.
  if (key) probe_cache::store_trial(*key, c.name(), c.extra_args(), {r.has_value(), r ? std::string() : r.error()});
  return r;
}
}  // namespace

// Keeps the table's order, not the listing's: for H.264, a listing of libx264, h264_vaapi and
// h264_nvenc gives h264_nvenc, h264_vaapi and, if software is allowed, libx264. The candidates
// point into the table's static rows, so they stay valid after the call.
std::vector<EncoderCandidate> encoder_candidates(VideoCodec codec, const ProbedEncoders& probed, bool allow_software) {
  std::vector<EncoderCandidate> out;
  if (probed.empty()) return out;
  for (const auto& row : hardware_rows(codec))
    if (probed.contains(row.name)) out.push_back({&row, codec});
  const auto& sw = software_row(codec);
  if (allow_software && probed.contains(sw.name)) out.push_back({&sw, codec});
  return out;
}

EncoderPresence codec_encoder_presence(VideoCodec codec, const ProbedEncoders& probed) {
  EncoderPresence p;
  // True means that the build lists such an encoder, not that it works on this machine.
  for (const auto& row : hardware_rows(codec)) p.hardware |= probed.contains(row.name);
  p.software = !probed.empty() && probed.contains(software_row(codec).name);
  return p;
}

// The order of the cases matters. Hardware that is listed but was not usable comes first, then a
// build with nothing for the codec, then software that was allowed and still not usable. What
// remains is software that is present but switched off, the one case in which the user is told
// about the setting.
std::string explain_no_encoder(VideoCodec codec, bool allow_software, const ProbedEncoders& probed) {
  const auto presence = codec_encoder_presence(codec, probed);
  const auto label = codec_label(codec);
  if (presence.hardware) return fmt::format("{} 编码器不可用。", label);
  if (!presence.software) return fmt::format("当前组件里没有可用的 {} 编码器。", label);
  if (allow_software) return fmt::format("{} 编码器不可用。", label);
  return fmt::format(
      "本机没有 {} 的硬件编码器，只有软件编码（{}）。如需使用，请在录制页开启「允许软件编码」——软件编码会占用 "
      "CPU，可能影响游戏帧率。",
      label, software_row(codec).name);
}

std::string_view encoder_vendor_label(std::string_view name) {
  for (std::string_view c : {"h264", "hevc", "av1"}) {
    if (name == fmt::format("{}_nvenc", c)) return "NVIDIA NVENC";
    if (name == fmt::format("{}_qsv", c)) return "Intel Quick Sync";
    if (name == fmt::format("{}_amf", c)) return "AMD AMF";
    if (name == fmt::format("{}_vaapi", c)) return "VAAPI";
  }
  if (name == "libx264") return "软件编码 (x264)";
  if (name == "libx265") return "软件编码 (x265)";
  if (name == "libsvtav1") return "软件编码 (SVT-AV1)";
  // Any name outside the table's rows gets this general label.
  return "编码器";
}

std::string encoder_display_text(const EncoderCandidate& c) {
  return fmt::format("{} \u00b7 {}", codec_label(c.codec), encoder_vendor_label(c.name()));
}

Result<EncoderCandidate> choose_encoder(const fs::path& ffmpeg, const std::vector<EncoderCandidate>& candidates) {
  if (candidates.empty()) return fail("没有候选编码器");
  std::vector<std::string> failures;
  for (const auto& c : candidates) {
    auto r = cached_trial(ffmpeg, c);
    // The first pass wins and later candidates are not tried. Only when all fail are their texts
    // joined, in the order tried.
    if (r) return c;
    failures.push_back(fmt::format("{}：{}", c.name(), r.error()));
  }
  return fail(fmt::format("{}", fmt::join(failures, "；")));
}

Result<std::vector<ffmpeg::EncoderKind>> list_hw_encoders(const fs::path& ffmpeg) {
  VARO_TRY(ffmpeg::check_installed_program(ffmpeg));
  // Asks the program itself and not the cache, so this listing is fresh on each call.
  const auto probed = VARO_TRY(list_ffmpeg_encoders(ffmpeg));
  std::vector<ffmpeg::EncoderKind> kinds;
  for (ffmpeg::EncoderKind k : ffmpeg::kAllKinds)
    if (probed.contains(ffmpeg::encoder_name(k))) kinds.push_back(k);
  return kinds;
}

std::vector<ffmpeg::EncoderKind> usable_encoders(const fs::path& ffmpeg,
                                                 const std::vector<ffmpeg::EncoderKind>& listed) {
  std::vector<ffmpeg::EncoderKind> out;
  // Each kind is tried as the only candidate, so one that passes does not keep the others from
  // being tried. The codec given here only goes into the display text.
  for (ffmpeg::EncoderKind k : listed)
    if (choose_encoder(ffmpeg, {{&ffmpeg::kind_row(k), VideoCodec::H264}})) out.push_back(k);
  return out;
}

bool codec_hardware_available(const fs::path& ffmpeg, VideoCodec codec, const ProbedEncoders& probed) {
  if (probed.empty()) return false;
  for (const auto& row : hardware_rows(codec)) {
    if (!probed.contains(row.name)) continue;
    // One working encoder is enough; the remaining rows are then left untried.
    if (cached_trial(ffmpeg, {&row, codec})) return true;
  }
  return false;
}

Result<ordered_json> codec_availability() {
  const auto ffmpeg = VARO_TRY(media::encode::ffmpeg::locate_ffmpeg());
  const auto probed = VARO_TRY(probe_ffmpeg_encoders(ffmpeg));
  ordered_json out = ordered_json::array();
  for (VideoCodec c : kCodecs) {
    const auto presence = codec_encoder_presence(c, probed);
    ordered_json names = ordered_json::array();
    // The list therefore holds one name or none, as the table has a single software row per codec.
    if (presence.software) names.push_back(software_row(c).name);
    ordered_json j;
    j["id"] = codec_id(c);
    j["label"] = codec_label(c);
    j["hasHardware"] = presence.hardware;
    j["hasSoftware"] = presence.software;
    j["softwareNames"] = std::move(names);
    // The replay buffer records H.264 when asked for AV1.
    j["replaySupported"] = c != VideoCodec::Av1;
    out.push_back(std::move(j));
  }
  return out;
}

Result<ordered_json> codec_hardware() {
  const auto ffmpeg = VARO_TRY(media::encode::ffmpeg::locate_ffmpeg());
  const auto probed = VARO_TRY(probe_ffmpeg_encoders(ffmpeg));
  ordered_json out = ordered_json::array();
  for (VideoCodec c : kCodecs) {
    ordered_json j;
    j["id"] = codec_id(c);
    // A failed trial gives false here, not an error; the call fails only when ffmpeg cannot be
    // found or listed. With nothing cached and no working hardware, this can mean up to twelve
    // trials, four rows for each of three codecs.
    j["hardwareAvailable"] = codec_hardware_available(ffmpeg, c, probed);
    out.push_back(std::move(j));
  }
  return out;
}

void register_encoder_commands(::varo::commands::CommandRegistry& registry) {
  using ::varo::commands::Args;
  using ::varo::commands::CallContext;
  using json = nlohmann::ordered_json;
  registry.bind_sync("recorder_codec_availability",
                     [](CallContext&, const Args&) -> Result<json> { return json(VARO_TRY(codec_availability())); });
  // Can take much longer than the command above, which needs no trial encodes.
  registry.bind_sync("recorder_codec_hardware",
                     [](CallContext&, const Args&) -> Result<json> { return json(VARO_TRY(codec_hardware())); });
}

}  // namespace varo::media::encode
