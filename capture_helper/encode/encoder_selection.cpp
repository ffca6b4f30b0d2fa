/*
 * Chooses the video encoder for a run by trying hardware H.264 encoders one after another and, for
 * "auto", falling back to VP8. Candidates are collected from all adapters, the requested one is
 * put first, and each is tried on a device context of its own within one shared time budget. Under
 * "auto" a candidate must keep up with the target frame rate; under "h264" it has to encode a
 * single key frame. The winner's encoder, context and indices are written back through references,
 * and ChosenEncoder keeps them together.
 */
#include "capture_helper/encode/encoder_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "capture_helper/encode/nv12_converter.hpp"

namespace lumo::capture {

namespace {

using Clock = std::chrono::steady_clock;
// One budget for the whole hardware search, not for each candidate.
constexpr auto kSelectionBudget = std::chrono::seconds(4);

// The encoder under test, lent to the trial's adaptive encoder without giving it away.
class ProbeEncoder final : public VideoEncoder {
 public:
  explicit ProbeEncoder(VideoEncoder& target)
      : VideoEncoder(target.record_kind, target.name, target.identity), target_(target) {}
  Outcome<EncodedFrame> Encode(const Texture& texture, std::uint64_t timestamp, bool key,
                               SteadyTime deadline) override {
    return target_.Encode(texture, timestamp, key, deadline);
  }
  Outcome<> SetBitrate(std::uint32_t bitrate) override { return target_.SetBitrate(bitrate); }

 private:
  // Borrowed: the target must outlive this wrapper, and destroying the wrapper leaves the target
  // usable.
  VideoEncoder& target_;
};

// Wraps the text in quotes and puts a backslash before quotes and backslashes, so a quote inside
// can't end the field early.
std::string QuoteDetail(std::string_view detail) {
  std::string out = "\"";
  for (char c : detail) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Draws a white bar 96 pixels wide over a diagonal gradient. The seed shifts the bar and changes
// the colours, so frames with different seeds give the encoder motion to work on. The width must
// not be zero, as it is a divisor.
std::vector<std::uint8_t> ProbeSourcePixels(std::uint32_t w, std::uint32_t h, std::uint32_t s) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  const std::uint32_t f = (11 * s) % w;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      // Distance of x to the right of the bar's left edge, wrapping at the row's end; adding w
      // first keeps the unsigned value from going below zero. For w = 1280 and s = 7, f is 77 and
      // columns 77 to 172 are white.
      if ((w - f + x) % w < 96) {
        p[0] = p[1] = p[2] = 235;
      } else {
        p[0] = static_cast<std::uint8_t>(16 + ((x / 8 + y / 8 + s) % 180));
        p[1] = static_cast<std::uint8_t>(96 + (s % 64));
        p[2] = static_cast<std::uint8_t>(160 - (s % 64));
      }
      p[3] = 255;
    }
  return px;
}

Outcome<TexturePtr> RenderProbeFrame(VideoProcessorConverter& converter, const VideoProfile& profile,
                                     std::uint32_t seed) {
  const auto w = static_cast<std::uint32_t>(profile.width), h = static_cast<std::uint32_t>(profile.height);
  const auto pixels = ProbeSourcePixels(w, h, seed);
  // The view borrows the local pixel buffer, so it is valid only until this function returns.
  ImageView view{TextureFormat::Bgra8, w, h, w * 4, pixels.data(), nullptr};
  return converter.Convert(view, w, h, w, h, kColorSpaceRgbFull709);
}

// What the candidates' trials share. The context and chosen references are the caller's and are
// written only for a candidate that passed its trial.
struct Trial {
  EncoderRequest& request;
  const std::vector<Adapter>& adapters;
  SteadyTime deadline;
  DeviceContext& context;
  std::unique_ptr<VideoEncoder>& chosen;
};

Outcome<> TrialOf(Trial& t, DeviceContext& context, const Adapter& adapter, const EncoderCandidate& candidate) {
  const auto list = VARO_TRY(RequireHardwareEncoders(adapter));
  auto encoder = VARO_TRY(LiveEncoder::Create(
      VARO_TRY(ActivateHardwareEncoder(list, candidate.transform_index, context)), t.request.source));
  if (t.request.codec == "auto") {
    // Checked before the frames are rendered, so an expired search doesn't pay for them.
    VARO_TRY(CheckDeadline(t.deadline));
    const auto frames = VARO_TRY(MakeProbeFrames(context.device, t.request.source));
    if (!VARO_TRY(SustainsEncodedCadence(*encoder, context.device, t.request.source, t.deadline, frames)))
      return Fail("codec-probe-cadence", "hardware H264 did not sustain the target frame rate");
  } else {
    VideoProcessorConverter converter(context.device.get(), t.request.source, kColorSpaceStudio601);
    const auto frame = VARO_TRY(RenderProbeFrame(converter, t.request.source, 0));
    VARO_TRY(encoder->Encode(*frame, 0, true, t.deadline));
  }
  VARO_TRY(CheckDeadline(t.deadline));
  // Handed over as the last step; on an earlier failure the encoder is destroyed here, before the
  // device context held by the caller.
  t.chosen = std::move(encoder);
  return {};
}

Outcome<> TryHardwareCandidate(Trial& t, const EncoderCandidate& candidate) {
  const Adapter adapter = VARO_TRY(FindAdapter(t.adapters, candidate.adapter_index));
  DeviceContext context = CreateDeviceContext(adapter);
  auto tried = TrialOf(t, context, adapter, candidate);
  if (tried) {
    t.context = std::move(context);
    return {};
  }
  // A lost device is named in the rejection.
  Failure failure = std::move(tried).error();
  // Read before the candidate's context goes away. Failed HRESULTs are negative as signed numbers,
  // so 0 and positive values add nothing to the detail.
  const HRESULT reason = context.device ? context.device->removed_reason.load() : 0;
  if (reason < 0)
    failure.detail =
        fmt::format("{}; device-removed-reason=0x{:08x}", failure.detail, static_cast<std::uint32_t>(reason));
  return std::unexpected(std::move(failure));
}

Outcome<VideoEncoderSelection> SelectHardwareEncoder(EncoderRequest& request, const std::vector<Adapter>& adapters,
                                                     DeviceContext& context, const DiagnosticSink& diagnostics,
                                                     std::unique_ptr<VideoEncoder>& chosen) {
  const auto deadline = Clock::now() + kSelectionBudget;
  std::vector<EncoderCandidate> list;
  for (const auto& adapter : adapters) {
    VARO_TRY(CheckDeadline(deadline));
    const auto encoders = EnumerateHardwareEncoders(adapter);
    // The index is a position in this adapter's enumeration. TrialOf lists the encoders again and
    // uses the same position, so both listings must agree in order.
    for (std::uint32_t i = 0; i < encoders.size(); ++i) list.push_back({adapter.index, i});
  }
  const auto budget = request.codec == "auto" ? CadenceBudget(request.source.fps) : std::chrono::nanoseconds(0);
  list = OrderCandidates(std::move(list), {request.adapter_index, request.mft_index});
  if (list.empty()) return Fail("mft-hardware-enumeration", "no usable hardware H264 encoder was found");
  Trial trial{request, adapters, deadline, context, chosen};
  std::optional<Failure> last;
  std::optional<EncoderCandidate> winner;
  for (const auto& candidate : list) {
    // Under "auto" a trial starts only if its minimum running time still fits. At 60 fps that is
    // about 1.47 s, so none starts later than about 2.53 s into the 4 s. Running out here ends the
    // search even with candidates left.
    VARO_TRY(CheckDeadline(deadline - budget));
    auto tried = TryHardwareCandidate(trial, candidate);
    // A trial that passes but ends after the deadline is treated as a rejection.
    if (tried) tried = CheckDeadline(deadline);
    if (tried) {
      winner = candidate;
      break;
    }
    diagnostics(RejectionLine(candidate, tried.error()));
    last = std::move(tried).error();
  }
  // The list wasn't empty, so without a winner at least one rejection has set last.
  if (!winner) return std::unexpected(std::move(*last));
  // Only a win changes the request; after a failed search it still names the adapter first asked
  // for, which the VP8 path then uses.
  request.adapter_index = winner->adapter_index;
  request.mft_index = winner->transform_index;
  return VideoEncoderSelection{kH264, std::move(chosen)};
}

}  // namespace

std::string RejectionLine(const EncoderCandidate& c, const Failure& failure) {
  const std::string_view detail = failure.detail.empty() ? std::string_view("Unknown exception") : failure.detail;
  auto line = fmt::format("result=encoder-candidate-rejected adapter={} encoder={} stage={} detail={}", c.adapter_index,
                          c.transform_index, failure.StageText(), QuoteDetail(detail));
  // Only failure codes are printed; the cast shows them as unsigned hex, such as 0x80004005.
  if (failure.code < 0) line += fmt::format(" hresult=0x{:x}", static_cast<std::uint32_t>(failure.code));
  return line;
}

std::vector<EncoderCandidate> OrderCandidates(std::vector<EncoderCandidate> list, const EncoderCandidate& preferred) {
  auto it = std::find(list.begin(), list.end(), preferred);
  // Moves the preferred candidate to the front and keeps the others in order: a, b, c, d with c
  // preferred becomes c, a, b, d. A preferred candidate not in the list changes nothing.
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  return list;
}

std::chrono::nanoseconds CadenceBudget(std::int32_t fps) {
  const auto f = static_cast<std::uint32_t>(fps);
  const std::uint32_t frames = f - 2 + (f + 1) / 2;
  const std::uint64_t period_ns = static_cast<std::uint64_t>(10'000'000u / f) * 100;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * period_ns));
}

Outcome<std::vector<TexturePtr>> MakeProbeFrames(const std::shared_ptr<GraphicsDevice>& device,
                                                 const VideoProfile& profile) {
  VideoProcessorConverter converter(device.get(), profile, kColorSpaceStudio601);
  std::vector<TexturePtr> frames;
  // Rendered ahead, so conversion takes no time from the measured cadence. The bar moves 11 * 7 =
  // 77 pixels from one frame to the next. The count of 8 must match the i % 8 in
  // SustainsEncodedCadence.
  for (std::uint32_t k = 0; k < 8; ++k) frames.push_back(VARO_TRY(RenderProbeFrame(converter, profile, 7 * k)));
  return frames;
}

// Feeds frames at the target rate, half a second to warm up and then one second measured. False
// means the encoder was too slow; a failure means an error or an expired deadline.
Outcome<bool> SustainsEncodedCadence(VideoEncoder& encoder, const std::shared_ptr<GraphicsDevice>& device,
                                     const VideoProfile& profile, SteadyTime deadline,
                                     const std::vector<TexturePtr>& frames) {
  VARO_TRY(CheckDeadline(deadline));
  const std::int64_t F = profile.fps;
  const std::int64_t ticks = 10'000'000 / F;  // 100-ns units
  const auto P = std::chrono::nanoseconds(ticks * 100);
  // The lag allowed, in frames: a tenth of a second rounded up, and at least 1. At 60 fps L is 6
  // and the warm-up N is 30 frames.
  const std::int64_t L = std::max<std::int64_t>(1, (F + 9) / 10);
  const std::int64_t N = (F + 1) / 2;

  // Lets the adaptive encoder change the bitrate but not the size or frame rate, since a pass at a
  // reduced profile would say nothing about the requested one.
  EncoderFactory guard = [&encoder, profile](const VideoProfile& requested) -> Outcome<std::unique_ptr<VideoEncoder>> {
    if (requested.width != profile.width || requested.height != profile.height || requested.fps != profile.fps)
      return Fail("codec-probe-output", "encoder changed the probe profile");
    VARO_TRY(encoder.SetBitrate(requested.bitrate));
    return std::make_unique<ProbeEncoder>(encoder);
  };
  auto adaptive = VARO_TRY(AdaptiveEncoder::Create(kH264, profile, device, guard, nullptr, -1));

  auto t0 = Clock::now();
  std::int64_t produced = 0;
  for (std::int64_t i = 0; i < N + F; ++i) {
    // Restarts the schedule so that the first measured frame is due now; delays from the warm-up
    // don't count against the encoder.
    if (i == N) t0 = Clock::now() - N * P;
    const auto due = t0 + i * P;
    // Never sleeps towards a time past the deadline, so the check below can end the probe
    // promptly.
    const auto wake = std::min(due, deadline);
    if (wake > Clock::now())
      std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()));
    VARO_TRY(CheckDeadline(deadline));
    const bool measured = i >= N;
    // Too late to start this frame. The same limit is applied again after encoding, so a single
    // slow call also fails; at 60 fps it is about 100 ms.
    if (measured && Clock::now() > due + L * P) return false;
    const auto& frame = frames[static_cast<std::size_t>(i % 8)];
    auto unit = VARO_TRY(adaptive.Encode(
        [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
          if (w != static_cast<std::uint32_t>(profile.width) || h != static_cast<std::uint32_t>(profile.height))
            return Fail("codec-probe-output", "encoder reduced the probe resolution");
          return frame;
        },
        static_cast<std::uint32_t>(profile.width), static_cast<std::uint32_t>(profile.height), (i + 1) * ticks, i == 0,
        profile.bitrate, deadline));
    VARO_TRY(CheckDeadline(deadline));
    if (!measured) continue;
    if (Clock::now() > due + L * P) return false;
    if (unit && !unit->payload.empty()) ++produced;
    // The encoder may hold back up to L frames: at 60 fps, 10 measured frames must have given at
    // least 4 units. Empty units don't count.
    if ((i - N + 1) - produced > L) return false;
  }
  // At 60 fps at least 54 units are needed. The separate minimum of 1 matters at 1 fps, where L
  // alone would let zero units pass.
  return produced >= 1 && produced + L >= F;
}

// Builds the encoder without any trial. The context has to belong to the given adapter, and the
// index is a position in that adapter's list.
Outcome<std::unique_ptr<VideoEncoder>> CreateCandidateEncoder(const Adapter& adapter, const DeviceContext& context,
                                                              std::uint32_t transform_index,
                                                              const VideoProfile& profile) {
  const auto list = VARO_TRY(RequireHardwareEncoders(adapter));
  return std::unique_ptr<VideoEncoder>(
      VARO_TRY(LiveEncoder::Create(VARO_TRY(ActivateHardwareEncoder(list, transform_index, context)), profile)));
}

Outcome<VideoEncoderSelection> SelectVideoEncoder(EncoderRequest& request, const std::vector<Adapter>& adapters,
                                                  DeviceContext& context, const DiagnosticSink& diagnostics) {
  if (request.codec != "vp8") {
    // Scoped to this block, so an encoder left over from a failed search is destroyed before the
    // context is replaced below.
    std::unique_ptr<VideoEncoder> chosen;
    auto hardware = SelectHardwareEncoder(request, adapters, context, diagnostics, chosen);
    // "auto" falls back to VP8 on any failure of the choice; "h264" ends with it.
    if (hardware || request.codec == "h264") return hardware;
  }
  context = CreateDeviceContext(VARO_TRY(FindAdapter(adapters, request.adapter_index)));
  // VP8 carries no encoder object in the selection, so users of it must expect null here.
  return VideoEncoderSelection{kVp8, nullptr};
}

Outcome<std::unique_ptr<ChosenEncoder>> ChosenEncoder::Choose(EncoderRequest wanted,
                                                              const DiagnosticSink& diagnostics) {
  std::unique_ptr<ChosenEncoder> chosen(new ChosenEncoder());
  chosen->request = std::move(wanted);
  chosen->adapters = EnumerateAdapters();
  chosen->selection = VARO_TRY(SelectVideoEncoder(chosen->request, chosen->adapters, chosen->context, diagnostics));
  // Looked up after the selection, which may have moved the request to another adapter than the
  // one wanted.
  chosen->adapter = VARO_TRY(FindAdapter(chosen->adapters, chosen->request.adapter_index));
  return chosen;
}

}  // namespace lumo::capture
