#include "capture_helper/encode/output_worker.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture_helper/encode/nv12_converter.hpp"

namespace lumo::capture {

namespace {

// A signal whose only job is to make a blocking write return EINTR in the thread it is
// sent to; the handler is installed without SA_RESTART.
int InterruptSignal() {
  static const int signal_number = [] {
    const int number = SIGRTMIN + 3;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(number, &action, nullptr);
    return number;
  }();
  return signal_number;
}

}  // namespace

std::size_t OriginalOutput(bool capture_mode, std::size_t count) { return capture_mode && count >= 2 ? 1 : 0; }

std::pair<std::uint32_t, std::uint32_t> EncodeSize(std::uint32_t ow, std::uint32_t oh, std::uint32_t pw,
                                                   std::uint32_t ph) {
  const double scale = std::min({1.0, static_cast<double>(ow) / pw, static_cast<double>(oh) / ph});
  auto fit = [scale](std::uint32_t p) {
    auto v = static_cast<std::uint32_t>(scale * p) & ~1u;
    return std::max<std::uint32_t>(2, v);
  };
  return {fit(pw), fit(ph)};
}

// What a library under the encoder threw, as the output's failure.
Failure ThrownFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Failure{{}, x.what(), 0};
  } catch (...) {
    return Failure{};
  }
}

OutputWorker::OutputWorker(Setup setup)
    : setup_(std::move(setup)), bitrate_bound_(setup_.profile.bitrate), current_bitrate_(setup_.profile.bitrate) {
  InterruptSignal();
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), fmt::format("lumo-output-{}", setup_.layer).c_str());
}

OutputWorker::~OutputWorker() {
  RequestStop();
  Join();
}

bool OutputWorker::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool OutputWorker::Offer(const SourcePicturePtr& picture) {
  {
    std::lock_guard lock(mutex_);
    if (!setup_.enabled || stopping_ || failed_) return false;
    if (pending_) ++missed_;
    pending_ = picture;
  }
  wake_.notify_one();
  return true;
}

bool OutputWorker::Switch(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (setup_.enabled == on || failed_) return false;
    setup_.enabled = on;
    ++generation_;
    key_frame_requested_ = true;
    missed_ = 0;
    if (!on) {
      pending_.reset();
      reset_requested_ = true;
    }
  }
  wake_.notify_one();
  return on;
}

void OutputWorker::RequestKeyFrame() {
  std::lock_guard lock(mutex_);
  key_frame_requested_ = true;
}

Outcome<> OutputWorker::SetBitrate(std::uint32_t bitrate) {
  std::lock_guard lock(mutex_);
  if (bitrate < 1000 || bitrate > bitrate_bound_) return FailPlain("Output bitrate exceeds its codec bounds");
  current_bitrate_ = bitrate;
  return {};
}

void OutputWorker::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.reset();
  }
  wake_.notify_one();
  CancelBlockingIo();
}

void OutputWorker::CancelBlockingIo() {
  std::lock_guard lock(mutex_);
  if (!finished_ && thread_.joinable()) pthread_kill(thread_.native_handle(), InterruptSignal());
}

void OutputWorker::Join() {
  if (!thread_.joinable()) return;
  const auto slice = std::chrono::milliseconds(std::max(1, 1000 / std::max(1, setup_.profile.fps)));
  std::unique_lock lock(mutex_);
  while (!finished_cv_.wait_for(lock, slice, [this] { return finished_; })) {
    lock.unlock();
    CancelBlockingIo();
    lock.lock();
  }
  lock.unlock();
  thread_.join();
}

void OutputWorker::DropEncoder() {
  encoder_.reset();
  setup_.initial.reset();
  converter_.reset();
}

void OutputWorker::Run() {
  struct Finished {
    OutputWorker& worker;
    ~Finished() {
      std::lock_guard lock(worker.mutex_);
      worker.finished_ = true;
      worker.encoding_ = false;
      worker.finished_cv_.notify_all();
    }
  } finished{*this};
  // The worker's thread ends here: what a library throws becomes the output's failure.
  try {
    Loop();
  } catch (...) {
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && !failed_) report = failed_ = true;
    }
    if (report && setup_.on_failure) setup_.on_failure(ThrownFailure(std::current_exception()));
  }
  DropEncoder();
}

void OutputWorker::Loop() {
  for (;;) {
    SourcePicturePtr picture;
    std::uint32_t generation = 0, bitrate = 0, missed = 0;
    bool key = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || reset_requested_ || pending_; });
      if (stopping_) return;
      if (reset_requested_) {
        reset_requested_ = false;
        lock.unlock();
        DropEncoder();
        continue;
      }
      picture = std::move(pending_);
      pending_.reset();
      encoding_ = true;
      generation = generation_;
      missed = std::exchange(missed_, 0);
      bitrate = current_bitrate_;
      key = key_frame_requested_;
      key_frame_requested_ = false;
    }
    auto encoded = EncodeOne(picture, generation, bitrate, key, missed);
    const bool goes_on = encoded || Survives(generation, encoded.error());
    {
      std::lock_guard lock(mutex_);
      encoding_ = false;
    }
    if (!goes_on) return;
  }
}

bool OutputWorker::idle() const {
  std::lock_guard lock(mutex_);
  return finished_ || (!pending_ && !encoding_);
}

bool OutputWorker::Survives(std::uint32_t generation, const Failure& failure) {
  const bool device_lost = setup_.device && setup_.device->removed_reason.load() < 0;
  std::unique_lock lock(mutex_);
  if (device_lost || (setup_.enabled && generation == generation_ && !stopping_ && !failed_)) {
    if (stopping_ || failed_) return false;
    failed_ = true;
    pending_.reset();
    lock.unlock();
    DropEncoder();
    if (setup_.on_failure) setup_.on_failure(failure);
    return false;
  }
  // A picture of an earlier generation (the output was switched meanwhile): start afresh.
  lock.unlock();
  DropEncoder();
  return true;
}

Outcome<> OutputWorker::EncodeOne(const SourcePicturePtr& picture, std::uint32_t generation, std::uint32_t bitrate,
                                  bool key, std::uint32_t missed) {
  if (encoder_ && generation != encoder_generation_) {
    encoder_.reset();
    converter_.reset();
  }
  const auto& p = setup_.profile;
  if (picture->presentation_width < 1 || picture->presentation_height < 1 || p.width < 2 || p.height < 2)
    return FailPlain("Invalid capture presentation dimensions");
  const auto [ew, eh] = EncodeSize(static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height),
                                   picture->presentation_width, picture->presentation_height);
  if (!encoder_) {
    encoder_ = VARO_TRY(AdaptiveEncoder::Create(setup_.record_kind, p, setup_.device, setup_.factory,
                                                std::move(setup_.initial), setup_.layer));
    encoder_generation_ = generation;
  } else {
    // Pictures missed while an encoder was being made are the start's, not the machine's lag.
    encoder_->CountMissed(missed);
  }
  auto unit = VARO_TRY(encoder_->Encode(
      [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
        if (!converter_ || w != converter_width_ || h != converter_height_) {
          VideoProfile size = p;
          size.width = static_cast<std::int32_t>(w);
          size.height = static_cast<std::int32_t>(h);
          converter_ = std::make_unique<VideoProcessorConverter>(setup_.device.get(), size, kColorSpaceStudio601);
          converter_width_ = w;
          converter_height_ = h;
        }
        return converter_->Convert(picture->view, picture->width, picture->height, picture->presentation_width,
                                   picture->presentation_height, picture->color_space);
      },
      ew, eh, picture->timestamp, key, bitrate, SteadyTime::max()));
  if (!unit) return {};
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || failed_ || !setup_.enabled || generation != generation_) return {};
  }
  const HRESULT result = setup_.writer->WriteRecord(
      setup_.record_kind, unit->key_frame ? 1 : 0, static_cast<std::uint64_t>(unit->timestamp),
      static_cast<std::uint64_t>(unit->duration), unit->payload.data(), unit->payload.size(), setup_.layer,
      static_cast<std::uint16_t>(unit->width), static_cast<std::uint16_t>(unit->height));
  VARO_TRY(Check(result, "capture-video-output"));
  if (setup_.on_unit) VARO_TRY(setup_.on_unit(*unit));
  return {};
}

std::vector<std::unique_ptr<OutputWorker>> CreateOutputWorkers(OutputWorkersSetup s) {
  const std::size_t original = OriginalOutput(s.capture_mode, s.outputs.size());
  const std::uint8_t kind = s.selection->record_kind;
  EncoderFactory factory;
  if (kind == kH264) {
    const Adapter adapter = *s.adapter;
    const DeviceContext* context = s.context;
    const std::uint32_t index = s.mft_index;
    factory = [adapter, context, index](const VideoProfile& profile) {
      return CreateCandidateEncoder(adapter, *context, index, profile);
    };
  }
  std::vector<std::unique_ptr<OutputWorker>> workers;
  for (std::size_t i = 0; i < s.outputs.size(); ++i) {
    OutputWorker::Setup w;
    w.layer = static_cast<std::uint8_t>(i);
    w.profile = s.outputs[i];
    w.record_kind = kind;
    w.device = s.context->device;
    w.writer = s.writer;
    w.factory = factory;
    if (i == original) {
      w.initial = std::move(s.selection->encoder);
      w.on_unit = s.on_unit;
    }
    w.enabled = s.capture_mode && i <= 1;
    auto on_failure = s.on_failure;
    w.on_failure = [on_failure, i](const Failure& failure) {
      if (on_failure) on_failure(i, failure);
    };
    workers.push_back(std::make_unique<OutputWorker>(std::move(w)));
  }
  s.selection->encoder.reset();
  return workers;
}

Outcome<std::vector<std::unique_ptr<OutputWorker>>> CreateRunWorkers(ChosenEncoder& chosen, bool capture_mode,
                                                                     const std::vector<VideoProfile>& outputs,
                                                                     RecordWriter& writer, const OutputRunHooks& hooks,
                                                                     std::atomic<bool>& first_unit,
                                                                     FailureCallback on_failure) {
  if (hooks.starting) VARO_TRY(hooks.starting(chosen.request, chosen.adapter, chosen.selection));
  OutputWorkersSetup s;
  s.capture_mode = capture_mode;
  s.outputs = outputs;
  s.adapter = &chosen.adapter;
  s.context = &chosen.context;
  s.mft_index = chosen.request.mft_index;
  s.writer = &writer;
  s.selection = &chosen.selection;
  const bool h264 = chosen.selection.record_kind == kH264;
  auto active = hooks.active;
  s.on_unit = [active, h264, &first_unit](const EncodedAccessUnit& unit) -> Outcome<> {
    if (!first_unit.exchange(true) && active) return active(unit, h264);
    return {};
  };
  s.on_failure = std::move(on_failure);
  return CreateOutputWorkers(std::move(s));
}

namespace {
Outcome<OutputWorker*> WorkerAt(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer) {
  if (layer < 0 || static_cast<std::size_t>(layer) >= workers.size())
    return Fail("control-layer", "output layer is unavailable");
  return workers[static_cast<std::size_t>(layer)].get();
}
}  // namespace

Outcome<bool> SwitchOutput(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer, bool on) {
  return VARO_TRY(WorkerAt(workers, layer))->Switch(on);
}

Outcome<> RequestKeyFrames(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer) {
  if (layer == -1) {
    for (auto& w : workers) w->RequestKeyFrame();
    return {};
  }
  VARO_TRY(WorkerAt(workers, layer))->RequestKeyFrame();
  return {};
}

Outcome<> SetOutputBitrate(std::vector<std::unique_ptr<OutputWorker>>& workers, std::int32_t layer,
                           std::uint32_t bitrate) {
  return VARO_TRY(WorkerAt(workers, layer))->SetBitrate(bitrate);
}

bool ApplyControlCommand(std::vector<std::unique_ptr<OutputWorker>>& workers, char letter, std::int32_t layer,
                         std::uint32_t value, const DiagnosticSink& diagnostics) {
  Outcome<> applied;
  bool switched_on = false;
  switch (letter) {
    case 'A': {
      auto switched = SwitchOutput(workers, layer, value != 0);
      if (switched) switched_on = *switched;
      else applied = std::unexpected(std::move(switched).error());
      break;
    }
    case 'K': applied = RequestKeyFrames(workers, layer); break;
    case 'B': applied = SetOutputBitrate(workers, layer, value); break;
    default: return false;
  }
  if (applied) return switched_on;
  const Failure& f = applied.error();
  if (f.Classified())
    diagnostics(fmt::format("result=control-command-refused command={} layer={} stage={} detail={}", letter, layer,
                            f.stage, f.detail));
  else
    diagnostics(fmt::format("result=control-command-refused command={} layer={} stage=control-bitrate detail={}",
                            letter, layer, f.detail));
  return false;
}

}  // namespace lumo::capture
