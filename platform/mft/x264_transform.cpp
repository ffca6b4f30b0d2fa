// The encoder transform of this platform: libx264 behind the asynchronous contract. The caller's
// thread only queues pictures and takes finished access units; one worker thread owns the x264
// encoder and posts NeedInput for every picture it can take and HaveOutput for every unit.
// x264.h expects the fixed-width integer types to be declared before it.
#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/library.hpp"
#include "core/threads.hpp"
#include "platform/mft/mft.hpp"

namespace varo::platform::mft {

namespace {

// Pictures the caller may hand over before the worker has taken the first of them.
constexpr std::uint32_t kInputSlots = 2;
// How long ProcessOutput waits, after end of stream, for the next unit still inside the encoder.
constexpr std::chrono::seconds kDrainWait{10};

struct Fault {
  enum Kind { none, silent, stall } kind = none;
  std::uint64_t stall_after = 0;
};

#ifdef VARO_TEST_BUILD
std::mutex g_fault_mu;
std::string g_fault;

Fault parse_fault(const std::string& text) {
  if (text == "silent") return {Fault::silent, 0};
  if (text == "stall") return {Fault::stall, 30};
  if (text.starts_with("stall:")) {
    char* end = nullptr;
    const auto n = std::strtoull(text.c_str() + 6, &end, 10);
    if (end != nullptr && *end == '\0' && end != text.c_str() + 6) return {Fault::stall, n};
  }
  return {};
}

Fault current_fault() {
  {
    std::lock_guard lk(g_fault_mu);
    if (!g_fault.empty()) return parse_fault(g_fault);
  }
  const char* env = std::getenv("VARO_TEST_MFT_FAULT");
  return env != nullptr ? parse_fault(env) : Fault{};
}
#else
Fault current_fault() { return {}; }
#endif

// libx264, loaded with the first recording that encodes on the CPU: the program needs it for
// nothing else. `x264_encoder_open` is the header's name for the build's versioned function.
struct X264 {
  decltype(&x264_param_default_preset) param_default_preset;
  decltype(&x264_encoder_open) encoder_open;
  decltype(&x264_encoder_close) encoder_close;
  decltype(&x264_encoder_encode) encoder_encode;
  decltype(&x264_encoder_delayed_frames) encoder_delayed_frames;
  decltype(&x264_picture_init) picture_init;
};

#define VARO_STRINGIFY_(x) #x
#define VARO_STRINGIFY(x) VARO_STRINGIFY_(x)

Result<X264> open_x264_library() {
  X264 x{};
  auto lib = VARO_TRY(library::Library::open(VARO_X264_SONAME, "视频编码组件"));
  lib.bind(x.param_default_preset, "x264_param_default_preset");
  lib.bind(x.encoder_open, VARO_STRINGIFY(x264_encoder_open));
  lib.bind(x.encoder_close, "x264_encoder_close");
  lib.bind(x.encoder_encode, "x264_encoder_encode");
  lib.bind(x.encoder_delayed_frames, "x264_encoder_delayed_frames");
  lib.bind(x.picture_init, "x264_picture_init");
  VARO_TRY(lib.complete());
  return x;
}

constinit library::OnFirstUse<X264> g_x264{open_x264_library};

// Only called where an encoder was opened, or once the library is known to have loaded.
const X264& x264() { return *g_x264; }

struct X264Deleter {
  void operator()(x264_t* e) const { x264().encoder_close(e); }
};
using X264Handle = std::unique_ptr<x264_t, X264Deleter>;

std::uint32_t rounded_fps(const MediaType& t) {
  return std::max<std::uint32_t>(1, (t.fps_num + t.fps_den / 2) / std::max<std::uint32_t>(1, t.fps_den));
}

// The preset a recording starts with.
constexpr const char* kFirstPreset = "superfast";

// `preset` (superfast at first) without B-frames, a key frame every two seconds, the average rate
// also the VBV ceiling with one second of buffer, SPS and PPS before every IDR, Annex B start codes.
Result<X264Handle> open_x264(const MediaType& out, const std::string& preset) {
  VARO_TRY(g_x264.get());
  x264_param_t p;
  if (x264().param_default_preset(&p, preset.c_str(), nullptr) < 0)
    return fail(fmt::format("x264 不支持 {} 预设", preset));
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(out.width);
  p.i_height = static_cast<int>(out.height);
  p.i_fps_num = out.fps_num;
  p.i_fps_den = out.fps_den;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  // Frame threads hold a picture each (24 of them on 16 cores, with as many again in the
  // look-ahead: most of a second at 30 fps) and a crash loses what they hold. A fifth of a second
  // of them keeps the throughput (sliced threads would hold nothing but halve it).
  p.i_threads = std::max(2, static_cast<int>(rounded_fps(out) / 5));
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  const int keyint = static_cast<int>(2 * rounded_fps(out));
  p.i_keyint_max = keyint;
  p.i_keyint_min = keyint;
  p.i_scenecut_threshold = 0;  // key frames on the two-second grid only
  const int kbps = static_cast<int>(std::max<std::uint32_t>(1, (out.avg_bitrate + 500) / 1000));
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.i_log_level = X264_LOG_NONE;
  X264Handle h(x264().encoder_open(&p));
  if (!h)
    return fail(
        fmt::format("x264 无法以 {}x{}@{}/{} {} kbps 打开", out.width, out.height, out.fps_num, out.fps_den, kbps));
  return h;
}

// Everything the caller's thread, the event generator and the worker share, under one lock.
struct Core {
  std::mutex mu;
  std::condition_variable events_cv, work_cv, output_cv;
  std::deque<Event> events;
  std::deque<Sample> inputs;
  std::deque<Sample> outputs;
  std::uint32_t needs = 0;  // NeedInput events posted and not yet answered by ProcessInput
  bool streaming = false;
  bool end_of_stream = false;
  bool flushed = false;  // every picture has come out after end of stream
  bool shutdown = false;
  std::optional<std::string> failure;

  void post(std::int32_t type) {
    events.push_back({type});
    events_cv.notify_all();
  }
  void ask_for_input() {
    ++needs;
    post(kEventNeedInput);
  }
};

class CoreEvents final : public EventGenerator {
 public:
  explicit CoreEvents(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Result<std::optional<Event>> get_event(std::chrono::milliseconds wait) override {
    std::unique_lock lk(core_->mu);
    core_->events_cv.wait_for(lk, wait, [&] { return !core_->events.empty() || core_->shutdown; });
    if (core_->events.empty()) return std::optional<Event>{};
    Event e = core_->events.front();
    core_->events.pop_front();
    return std::optional<Event>{e};
  }

 private:
  std::shared_ptr<Core> core_;
};

class X264Transform final : public Transform {
 public:
  explicit X264Transform(Fault fault) : fault_(fault), core_(std::make_shared<Core>()) {}
  ~X264Transform() override {
    {
      std::lock_guard lk(core_->mu);
      core_->shutdown = true;
    }
    core_->work_cv.notify_all();
    core_->events_cv.notify_all();
    core_->output_cv.notify_all();
    if (worker_) worker_->join();
  }

  Status unlock_async() override { return {}; }

  Status set_device_manager(std::shared_ptr<DeviceManager> manager) override {
    if (!manager) return fail("编码设备句柄为空");
    manager_ = std::move(manager);
    return {};
  }

  Result<StreamCounts> stream_count() override { return StreamCounts{1, 1}; }
  Result<StreamIds> stream_ids() override { return StreamIds{{0}, {0}}; }

  Status set_output_type(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return fail("无效的流编号");
    if (type.subtype != Subtype::h264) return fail("只支持 H.264 输出");
    if (type.width < 2 || type.height < 2 || type.width % 2 != 0 || type.height % 2 != 0 || type.width > 16384 ||
        type.height > 16384)
      return fail(fmt::format("不支持的画面尺寸 {}x{}", type.width, type.height));
    if (type.fps_num == 0 || type.fps_den == 0) return fail("帧率无效");
    if (type.avg_bitrate == 0) return fail("码率无效");
    output_type_ = type;
    return {};
  }

  Status set_input_type(std::uint32_t stream, const MediaType& type, bool test_only) override {
    if (stream != 0) return fail("无效的流编号");
    if (!output_type_) return fail("须先设置输出类型");
    if (type.subtype != Subtype::nv12) return fail("只接受 NV12 输入");
    if (type.width != output_type_->width || type.height != output_type_->height ||
        static_cast<std::uint64_t>(type.fps_num) * output_type_->fps_den !=
            static_cast<std::uint64_t>(output_type_->fps_num) * type.fps_den)
      return fail("输入类型与输出类型的尺寸或帧率不一致");
    if (test_only) return {};
    if (worker_) return fail("编码已开始，不能更换输入类型");
    encoder_ = VARO_TRY(open_x264(*output_type_, preset_));
    input_type_ = type;
    return {};
  }

  Result<MediaType> current_input_type(std::uint32_t stream) override {
    if (stream != 0) return fail("无效的流编号");
    if (!input_type_) return fail("尚未设置输入类型");
    return *input_type_;
  }

  Result<std::shared_ptr<EventGenerator>> event_generator() override {
    return std::shared_ptr<EventGenerator>(std::make_shared<CoreEvents>(core_));
  }

  Status process_message(Message message) override {
    switch (message) {
      case Message::command_flush: {
        std::lock_guard lk(core_->mu);
        core_->inputs.clear();
        input_changes_.clear();
        core_->outputs.clear();
        core_->events.clear();
        core_->needs = 0;
        return {};
      }
      case Message::notify_begin_streaming: return start_worker();
      case Message::notify_start_of_stream: {
        if (!worker_) VARO_TRY(start_worker());
        std::lock_guard lk(core_->mu);
        if (core_->end_of_stream) return fail("流已结束");
        if (!core_->streaming) {
          core_->streaming = true;
          while (core_->needs + core_->inputs.size() < kInputSlots) core_->ask_for_input();
        }
        return {};
      }
      case Message::notify_end_streaming: {
        std::lock_guard lk(core_->mu);
        core_->streaming = false;
        return {};
      }
      case Message::notify_end_of_stream: {
        {
          std::lock_guard lk(core_->mu);
          core_->end_of_stream = true;
          core_->needs = 0;
          if (!worker_) core_->flushed = true;
        }
        core_->work_cv.notify_all();
        core_->output_cv.notify_all();
        return {};
      }
    }
    return {};
  }

  Status process_input(std::uint32_t stream, Sample sample) override {
    if (stream != 0) return fail("无效的流编号");
    std::lock_guard lk(core_->mu);
    if (core_->failure) return fail(*core_->failure);
    if (!core_->streaming || core_->end_of_stream) return fail("编码器未在接收输入");
    if (core_->needs == 0) return fail("编码器当前不接受输入（没有待应答的 NeedInput）");
    const auto& t = sample.texture;
    if (!t || !t->pixels) return fail("样本没有画面");
    if (!manager_ || !manager_->device() || t->device != manager_->device()) return fail("纹理不在编码器绑定的设备上");
    if (t->width != input_type_->width || t->height != input_type_->height ||
        t->pixels->size() < Nv12Texture::packed_size(t->width, t->height))
      return fail("纹理尺寸与输入类型不一致");
    --core_->needs;
    core_->inputs.push_back(std::move(sample));
    input_changes_.push_back(std::move(pending_));
    pending_.reset();
    core_->work_cv.notify_all();
    return {};
  }

  Result<std::optional<Sample>> process_output(std::uint32_t stream) override {
    if (stream != 0) return fail("无效的流编号");
    std::unique_lock lk(core_->mu);
    if (core_->end_of_stream)
      core_->output_cv.wait_for(lk, kDrainWait, [&] {
        return !core_->outputs.empty() || core_->flushed || core_->failure || core_->shutdown;
      });
    if (!core_->outputs.empty()) {
      Sample s = std::move(core_->outputs.front());
      core_->outputs.pop_front();
      return std::optional<Sample>{std::move(s)};
    }
    if (core_->failure) return fail(*core_->failure);
    return std::optional<Sample>{};
  }

  Status change_settings(std::string_view preset, std::uint32_t fps_num, std::uint32_t fps_den) override {
    if (fps_num == 0 || fps_den == 0) return fail("帧率无效");
    VARO_TRY(g_x264.get());
    x264_param_t probe;
    const std::string name(preset);
    if (x264().param_default_preset(&probe, name.c_str(), nullptr) < 0)
      return fail(fmt::format("x264 不支持 {} 预设", name));
    std::lock_guard lk(core_->mu);
    if (!output_type_ || !encoder_) return fail("尚未设置输入类型");
    if (core_->end_of_stream) return fail("流已结束");
    pending_ = Change{name, fps_num, fps_den};
    return {};
  }

 private:
  struct Change {
    std::string preset;
    std::uint32_t fps_num = 0, fps_den = 1;
  };

  // On the worker, the lock released, before the picture that starts the new stream: the old
  // encoder lets out what it holds and makes way for one with the new settings. A new encoder
  // that cannot open fails the stream (the old one is gone).
  void restart(const Change& c) {
    while (x264().encoder_delayed_frames(encoder_.get()) > 0) {
      {
        std::lock_guard g(core_->mu);
        if (core_->shutdown || core_->failure) return;
      }
      encode(nullptr);
    }
    MediaType out = *output_type_;
    out.fps_num = c.fps_num;
    out.fps_den = c.fps_den;
    auto fresh = open_x264(out, c.preset);
    std::lock_guard g(core_->mu);
    if (!fresh) {
      core_->failure = "更换编码设置失败：" + fresh.error();
      core_->output_cv.notify_all();
      return;
    }
    encoder_ = std::move(*fresh);
    output_type_->fps_num = input_type_->fps_num = c.fps_num;
    output_type_->fps_den = input_type_->fps_den = c.fps_den;
    preset_ = c.preset;
    duration_ = 0;
  }

  Status start_worker() {
    if (worker_) return {};
    if (!encoder_) return fail("尚未设置输入类型");
    auto t = threads::spawn("varo-mft-x264", [this] { work(); });
    if (!t) return fail("无法创建编码线程");
    worker_ = std::move(*t);
    return {};
  }

  // Whether this unit is let out; the test faults swallow output here.
  bool let_out() {
    switch (fault_.kind) {
      case Fault::none: return true;
      case Fault::silent: return false;
      case Fault::stall: return produced_ < fault_.stall_after;
    }
    return true;
  }

  // Runs on the worker with the lock released; queues what came out.
  void encode(x264_picture_t* in) {
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    x264().picture_init(&out);
    const int size = x264().encoder_encode(encoder_.get(), &nals, &nal_count, in, &out);
    std::lock_guard lk(core_->mu);
    if (size < 0) {
      core_->failure = "x264 编码失败";
      // The caller learns it at its next ProcessInput.
      core_->post(kEventNeedInput);
      core_->output_cv.notify_all();
      return;
    }
    if (size == 0 || nal_count == 0 || !let_out()) return;
    ++produced_;
    Sample s;
    // With Annex B output the NAL units lie back to back in one buffer.
    s.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    s.time = out.i_pts;
    s.duration = duration_;
    s.decode_time = out.i_dts;
    s.clean_point = out.b_keyframe != 0;
    core_->outputs.push_back(std::move(s));
    core_->post(kEventHaveOutput);
    core_->output_cv.notify_all();
  }

  void work() {
    std::unique_lock lk(core_->mu);
    for (;;) {
      core_->work_cv.wait(
          lk, [&] { return core_->shutdown || !core_->inputs.empty() || (core_->end_of_stream && !core_->flushed); });
      if (core_->shutdown) return;
      if (!core_->inputs.empty()) {
        Sample s = std::move(core_->inputs.front());
        core_->inputs.pop_front();
        std::optional<Change> change = std::move(input_changes_.front());
        input_changes_.pop_front();
        if (core_->streaming && !core_->end_of_stream && !core_->failure) core_->ask_for_input();
        if (core_->failure) continue;
        lk.unlock();
        if (change) {
          restart(*change);
          // The caller learns of a failure at its next ProcessInput (asked for above).
          lk.lock();
          if (core_->failure) continue;
          lk.unlock();
        }
        x264_picture_t in;
        x264().picture_init(&in);
        const auto* px = s.texture->pixels->data();
        const auto w = s.texture->width, h = s.texture->height;
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = const_cast<std::uint8_t*>(px);
        in.img.i_stride[0] = static_cast<int>(w);
        in.img.plane[1] = const_cast<std::uint8_t*>(px + static_cast<std::size_t>(w) * h);
        in.img.i_stride[1] = static_cast<int>(w);
        in.i_pts = s.time;
        if (duration_ == 0) duration_ = s.duration;
        if (fault_.kind == Fault::silent) {
          lk.lock();
          continue;
        }
        encode(&in);
        s.texture.reset();
        lk.lock();
        continue;
      }
      // End of stream with every queued picture encoded: let out what x264 still holds.
      lk.unlock();
      while (x264().encoder_delayed_frames(encoder_.get()) > 0) {
        {
          std::lock_guard g(core_->mu);
          if (core_->shutdown || core_->failure) break;
        }
        encode(nullptr);
      }
      lk.lock();
      core_->flushed = true;
      core_->output_cv.notify_all();
    }
  }

  Fault fault_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceManager> manager_;
  std::optional<MediaType> output_type_, input_type_;
  X264Handle encoder_;
  std::string preset_ = kFirstPreset;
  // Under the core's lock: the change asked for, for the next picture given; and the change (or
  // none) each queued picture starts.
  std::optional<Change> pending_;
  std::deque<std::optional<Change>> input_changes_;
  std::optional<threads::Thread> worker_;
  std::uint64_t produced_ = 0;  // worker only
  std::int64_t duration_ = 0;   // worker only
};

class X264Activate final : public Activate {
 public:
  std::optional<std::string> friendly_name() const override { return "x264 (CPU)"; }
  Result<std::unique_ptr<Transform>> activate() override {
    return std::unique_ptr<Transform>(std::make_unique<X264Transform>(current_fault()));
  }
};

}  // namespace

std::shared_ptr<const Device> Device::create() {
  static std::atomic<std::uint64_t> next{1};
  return std::shared_ptr<const Device>(new Device(next.fetch_add(1)));
}

TextureDesc Nv12Texture::describe() const {
  TextureDesc d;
  d.width = width;
  d.height = height;
  d.format = kFormatNv12;
  return d;
}

Result<TextureRef> wrap_texture(TextureRef texture) {
  if (!texture) return fail("纹理为空");
  if (!texture->pixels || texture->width == 0 || texture->height == 0 ||
      texture->pixels->size() < Nv12Texture::packed_size(texture->width, texture->height))
    return fail(fmt::format("纹理像素不足一幅 {}x{} 的 NV12 画面", texture->width, texture->height));
  return texture;
}

Result<std::shared_ptr<DeviceManager>> DeviceManager::create(std::uint32_t& reset_token) {
  static std::atomic<std::uint32_t> next{1};
  auto m = std::shared_ptr<DeviceManager>(new DeviceManager());
  m->token_ = next.fetch_add(1);
  reset_token = m->token_;
  return m;
}

Status DeviceManager::reset_device(DeviceRef device, std::uint32_t reset_token) {
  if (reset_token != token_) return fail("编码设备句柄令牌不符");
  if (!device) return fail("设备为空");
  device_ = std::move(device);
  return {};
}

DeviceRef DeviceManager::device() const { return device_; }

Status startup() { return {}; }

Result<std::vector<std::shared_ptr<Activate>>> enumerate_hardware_encoders(Codec codec) {
  std::vector<std::shared_ptr<Activate>> list;
  if (codec == Codec::h264) list.push_back(std::make_shared<X264Activate>());
  return list;
}

#ifdef VARO_TEST_BUILD
void testing::set_fault(std::string fault) {
  std::lock_guard lk(g_fault_mu);
  g_fault = std::move(fault);
}
#endif

}  // namespace varo::platform::mft
