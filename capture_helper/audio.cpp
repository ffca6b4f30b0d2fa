#include "capture_helper/audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "capture_helper/process_identity.hpp"
#include "capture_helper/protocol/protocol.hpp"
#include "capture_helper/pulse.hpp"

namespace lumo::capture {
namespace {

constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kCompactAfter = 4 * kAudioBlockBytes;
constexpr std::int64_t kMaxBufferedFrames = 48'000 * 2;
constexpr std::uint64_t kDriftLimit = 1'000'000;  // 100 ms in 100-ns units

std::uint64_t FramesToTime(std::uint64_t frames) { return frames * 625 / 3; }  // 10^7 / 48000

}  // namespace

HRESULT AudioBlockAssembler::Append(const std::uint8_t* data, std::size_t length, std::uint64_t position) {
  if (pending() == 0) {
    bytes_.clear();
    offset_ = 0;
    next_timestamp_ = position;
  }
  if (data) bytes_.insert(bytes_.end(), data, data + length);
  else bytes_.resize(bytes_.size() + length, 0);
  while (pending() >= kAudioBlockBytes) {
    const HRESULT r = write_(next_timestamp_, bytes_.data() + offset_, kAudioBlockBytes);
    if (r < 0) return r;
    offset_ += kAudioBlockBytes;
    next_timestamp_ += kAudioBlockDuration;
    if (offset_ > kCompactAfter) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_));
      offset_ = 0;
    }
  }
  return 0;
}

std::uint64_t StreamClock::PositionOf(std::size_t bytes, std::uint64_t now) {
  const std::uint64_t frames = bytes / kFrameBytes;
  const std::uint64_t duration = FramesToTime(frames);
  const std::uint64_t arrival = now > duration ? now - duration : 0;
  std::uint64_t position = anchor_ + FramesToTime(frames_);
  const std::uint64_t drift = position > arrival ? position - arrival : arrival - position;
  if (!anchored_ || drift > kDriftLimit) {
    anchored_ = true;
    anchor_ = arrival;
    frames_ = 0;
    position = arrival;
  }
  frames_ += frames;
  return position;
}

std::int64_t AudioMixer::FrameAt(std::uint64_t t) const {
  if (t <= base_) return 0;
  return static_cast<std::int64_t>((t - base_) * 3 / 625);
}

void AudioMixer::Add(std::uint32_t stream, const std::uint8_t* data, std::size_t length, std::uint64_t now) {
  const auto frames = static_cast<std::int64_t>(length / kFrameBytes);
  const std::int64_t arrival = FrameAt(now) - frames;
  auto [it, fresh] = streams_.try_emplace(stream, arrival);
  if (!fresh && std::llabs(it->second - arrival) > kLatencyFrames) it->second = arrival;
  std::int64_t pos = it->second - out_frame_;
  it->second += frames;
  if (!data) return;  // silence adds nothing
  for (std::int64_t f = 0; f < frames; ++f, ++pos) {
    if (pos < 0) continue;  // too late: that block has already gone out
    if (pos >= kMaxBufferedFrames) break;
    const auto need = static_cast<std::size_t>(pos + 1) * 2;
    if (acc_.size() < need) acc_.resize(need, 0);
    std::int16_t s[2];
    std::memcpy(s, data + f * kFrameBytes, sizeof s);
    acc_[static_cast<std::size_t>(pos) * 2] += s[0];
    acc_[static_cast<std::size_t>(pos) * 2 + 1] += s[1];
  }
}

HRESULT AudioMixer::EmitDue(std::uint64_t now, const BlockWriter& write) {
  constexpr std::int64_t kBlockFrames = kAudioBlockBytes / kFrameBytes;
  std::uint8_t block[kAudioBlockBytes];
  while (FrameAt(now) - kLatencyFrames >= out_frame_ + kBlockFrames) {
    for (std::size_t i = 0; i < kAudioBlockBytes / 2; ++i) {
      std::int32_t v = 0;
      if (!acc_.empty()) {
        v = acc_.front();
        acc_.pop_front();
      }
      const auto s = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
      std::memcpy(block + i * 2, &s, 2);
    }
    const HRESULT r = write(base_ + FramesToTime(static_cast<std::uint64_t>(out_frame_)), block, sizeof block);
    if (r < 0) return r;
    out_frame_ += kBlockFrames;
  }
  return 0;
}

namespace {

struct AudioRun {
  ProtocolWriter writer{STDOUT_FILENO};
  ControlReader reader{STDIN_FILENO};
  HRESULT write_failure = 0;

  Outcome<bool> StopRequested() {
    const auto commands = VARO_TRY(ReadControlRecords(reader));
    if (commands.empty()) return false;
    if (commands.front().letter == 'Q') return true;
    return Fail("audio-control", "audio process only accepts stop");
  }

  HRESULT WriteBlock(std::uint64_t ts, const std::uint8_t* data, std::size_t length) {
    return writer.WriteRecord(kAudio, 0, ts, kAudioBlockDuration, data, length);
  }

  HRESULT Begin() {
    HRESULT r = writer.WriteAudioStatus();
    if (r < 0) return r;
    const std::uint8_t silence[kAudioBlockBytes] = {};
    return WriteBlock(0, silence, sizeof silence);
  }
};

// A sound-server or write failure of the audio modes.
Outcome<> Failed(HRESULT code) { return Check(code, "process-audio-capture"); }

// One device stream: a microphone or the default sink's monitor.
Outcome<> RunDeviceCapture(AudioRun& run, PulseConnection& pulse, const std::string& device) {
  StreamClock clock;
  AudioBlockAssembler assembler(
      [&](std::uint64_t ts, const std::uint8_t* d, std::size_t n) { return run.WriteBlock(ts, d, n); });
  PulseRecordStream* raw = nullptr;
  HRESULT error = 0;
  auto stream = PulseRecordStream::Open(
      pulse, device, std::nullopt,
      [&](const std::uint8_t* data, std::size_t length) {
        if (run.write_failure < 0) return;
        if (raw && raw->TakeDiscontinuity()) {
          assembler.Discontinuity();
          clock.Reset();
        }
        const auto position = clock.PositionOf(length, MonotonicNow100ns());
        const HRESULT r = assembler.Append(data, length, position);
        if (r < 0) run.write_failure = r;
      },
      error);
  if (!stream) return Failed(error);
  raw = stream.get();
  if (HRESULT r = run.Begin(); r < 0) return Failed(r);
  while (true) {
    if (VARO_TRY(run.StopRequested())) return {};
    if (!pulse.Iterate(20)) return Failed(kAudioServiceNotRunning);
    if (run.write_failure < 0) return Failed(run.write_failure);
    if (stream->failed()) return Failed(kAudioDeviceInvalidated);
  }
}

Outcome<> RunMicrophone(AudioRun& run, const ProductArguments& args) {
  HRESULT error = 0;
  auto pulse = PulseConnection::Connect(error);
  if (!pulse) return Failed(error);
  const auto sources = pulse->Sources();
  if (!sources) return Failed(kAudioServiceNotRunning);
  std::string device = args.device_id;
  if (device.empty()) {
    // The server's default source may be a playback loopback when no microphone exists;
    // that is "no default capture device", never the system's own sound.
    const auto server = pulse->Server();
    if (!server) return Failed(kAudioServiceNotRunning);
    device = server->default_source;
    const auto it =
        std::find_if(sources->begin(), sources->end(), [&](const PulseSource& s) { return s.name == device; });
    if (it == sources->end() || it->is_monitor) return Failed(kElementNotFound);
  } else {
    const auto it =
        std::find_if(sources->begin(), sources->end(), [&](const PulseSource& s) { return s.name == device; });
    if (it == sources->end()) return Failed(kElementNotFound);
    if (it->is_monitor) return Failed(kEInvalidArg);  // a playback loopback is not a capture device
  }
  return RunDeviceCapture(run, *pulse, device);
}

Outcome<> RunSystemLoopback(AudioRun& run) {
  HRESULT error = 0;
  auto pulse = PulseConnection::Connect(error);
  if (!pulse) return Failed(error);
  const auto server = pulse->Server();
  if (!server || server->default_sink.empty()) return Failed(kElementNotFound);
  const auto sink = pulse->SinkByName(server->default_sink);
  if (!sink || sink->monitor_source.empty()) return Failed(kElementNotFound);
  return RunDeviceCapture(run, *pulse, sink->monitor_source);
}

// The sound of one process tree (or of everything else): one monitor stream per matching
// sink input, mixed on the monotonic clock.
Outcome<> RunProcessLoopback(AudioRun& run, const ProductArguments& args) {
  const auto pid = static_cast<std::uint32_t>(args.pid);
  if (HRESULT r = VerifyProcessCreationTime(pid, args.creation_time); r < 0) return Failed(r);
  const int watch = OpenProcessWatch(pid);
  struct WatchCloser {
    int fd;
    ~WatchCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{watch};
  HRESULT error = 0;
  auto pulse = PulseConnection::Connect(error);
  if (!pulse) return Failed(error);
  auto ended = [&] { return ProcessEnded(watch, pid, args.creation_time); };
  if (ended()) return Failed(kProcessAborted);
  if (HRESULT r = run.Begin(); r < 0) return Failed(r);

  AudioMixer mixer(MonotonicNow100ns());
  std::map<std::uint32_t, std::unique_ptr<PulseRecordStream>> streams;
  std::map<std::uint32_t, bool> judged;  // sink input -> captured
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto writer = [&](std::uint64_t ts, const std::uint8_t* d, std::size_t n) { return run.WriteBlock(ts, d, n); };
  auto next_scan = std::chrono::steady_clock::now();
  while (true) {
    if (VARO_TRY(run.StopRequested())) return {};
    if (ended()) return Failed(kProcessAborted);
    if (std::chrono::steady_clock::now() >= next_scan) {
      next_scan = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      const auto inputs = pulse->SinkInputs();
      if (!inputs) return Failed(kAudioServiceNotRunning);
      // An input's process never changes, so each input is judged once, when it appears.
      std::optional<std::set<std::uint32_t>> tree;
      std::set<std::uint32_t> wanted;
      std::map<std::uint32_t, bool> still_known;
      for (const auto& in : *inputs) {
        auto known = judged.find(in.index);
        if (known == judged.end()) {
          if (!tree) tree = ProcessTree(pid);
          const bool in_tree = in.pid && tree->count(*in.pid);
          const bool own = in.pid && *in.pid == self;
          known = judged.emplace(in.index, !own && (args.exclude ? !in_tree : in_tree)).first;
        }
        still_known.insert(*known);
        if (known->second) wanted.insert(in.index);
      }
      judged.swap(still_known);
      for (auto it = streams.begin(); it != streams.end();) {
        if (!wanted.count(it->first) || it->second->failed()) {
          mixer.Remove(it->first);
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto index : wanted) {
        if (streams.count(index)) continue;
        HRESULT open_error = 0;
        auto stream = PulseRecordStream::Open(
            *pulse, "", index,
            [&mixer, index](const std::uint8_t* data, std::size_t length) {
              mixer.Add(index, data, length, MonotonicNow100ns());
            },
            open_error);
        // An input that went away while opening is simply not captured.
        if (stream) streams.emplace(index, std::move(stream));
      }
    }
    if (!pulse->Iterate(20)) return Failed(kAudioServiceNotRunning);
    if (HRESULT r = mixer.EmitDue(MonotonicNow100ns(), writer); r < 0) return Failed(r);
  }
}

}  // namespace

Outcome<> RunAudioCapture(const ProductArguments& args) {
  AudioRun run;
  if (args.mode == Mode::CaptureMicrophone) return RunMicrophone(run, args);
  if (args.target_kind == TargetKind::Display) return RunSystemLoopback(run);
  return RunProcessLoopback(run, args);
}

}  // namespace lumo::capture
