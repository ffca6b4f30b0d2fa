/*
 * Runs a recording's writer: run either leaves raw NV12 frames to the host or drives a hardware
 * encoder transform by its events. On the hardware path set_up builds the transform on the capture
 * device, then Loop answers input requests with textures taken from the host and passes finished
 * access units to the sink. The loop fills a timestamp queue that the sink shares. A failure
 * travels up as a Status to run, which stores its text in the host. On both paths the encoder
 * input is handed back before completion is signalled.
 */
#include "recorder/mf_encoder.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "recorder/ts_mux.hpp"

namespace varo::recorder::mf_encoder {

namespace mft = platform::mft;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "recorder";

void info(const std::string& m) { applog::log("info", kTarget, m); }
void warn(const std::string& m) { applog::log("warn", kTarget, m); }

const char* codec_label(bool hevc) { return hevc ? "HEVC" : "H.264"; }

// A duration as a decimal number in the largest unit that fits, trailing zero decimals dropped.
std::string format_duration(Clock::duration d) {
  // A negative duration counts as zero. 1,500,000 ns picks "ms", leaves a remainder of 500,000 and
  // comes out as "1.5ms".
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  struct Unit {
    std::int64_t size;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  // Zero is smaller than every unit's size, so this default stands and the result is "0ns".
  const Unit* u = &kUnits[3];
  for (const auto& k : kUnits)
    if (ns >= k.size) {
      u = &k;
      break;
    }
  std::string out = std::to_string(ns / u->size);
  if (const auto frac = ns % u->size; frac != 0) {
    // The remainder is padded to the unit's width before its zeros are cut: 1,050,000 ns leaves
    // 50,000, which becomes "050000" and then "05", giving "1.05ms". Without the padding it would
    // read "1.5ms".
    auto digits = fmt::format("{:0{}}", frac, u->digits);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + u->name;
}

#ifdef VARO_TEST_BUILD
std::mutex g_list_mu;
std::function<Result<std::vector<std::shared_ptr<mft::Activate>>>(mft::Codec)> g_list_override;
std::atomic<int> g_enumerations{0};
#endif

Result<std::vector<std::shared_ptr<mft::Activate>>> list_encoders(mft::Codec codec) {
#ifdef VARO_TEST_BUILD
  ++g_enumerations;
  // The replacement list runs with this lock held, so it must not call override_encoders itself.
  std::lock_guard lk(g_list_mu);
  if (g_list_override) return g_list_override(codec);
#endif
  return mft::enumerate_hardware_encoders(codec);
}

// Plain elapsed time minus the time spent paused, so a pause never reads as a silent encoder.
class ActiveClock {
 public:
  // A moment together with the pause time gathered up to it; the difference between two such
  // totals is the pause that fell between them.
  struct Mark {
    Clock::time_point at;
    Clock::duration paused_before;
  };
  // Only a change of state has an effect, so repeated calls with the same flag cost nothing. A
  // pause is measured from the call that first sees it to the call that first sees it over, so
  // callers must report often.
  void observe(bool paused, Clock::time_point now) {
    if (paused && !pause_start_) pause_start_ = now;
    if (!paused && pause_start_) {
      paused_total_ += now - *pause_start_;
      pause_start_.reset();
    }
  }
  Mark mark(Clock::time_point now) const { return {now, paused_until(now)}; }
  Clock::duration active_since(const Mark& m, Clock::time_point now) const {
    // With a mark at 10 s after 2 s of pauses, and now at 20 s after 5 s of pauses, 10 s have
    // passed, 3 s of them paused, which leaves 7 s active.
    return (now - m.at) - (paused_until(now) - m.paused_before);
  }

 private:
  Clock::duration paused_until(Clock::time_point now) const {
    // A pause still running is counted up to now, so active time stands still while it lasts.
    return paused_total_ + (pause_start_ ? now - *pause_start_ : Clock::duration::zero());
  }
  Clock::duration paused_total_{};
  std::optional<Clock::time_point> pause_start_;
};

// The transform and what belongs to it, released together when the loop ends.
struct Encoder {
  // Members are destroyed in reverse order, so the device reference, the manager and the event
  // source are let go before the transform.
  std::unique_ptr<mft::Transform> transform;
  std::shared_ptr<mft::EventGenerator> events;
  std::shared_ptr<mft::DeviceManager> manager;
  mft::DeviceRef device;
  std::uint32_t input_id = 0, output_id = 0;
  // Kept at 1 or more, because feed divides by it.
  std::uint32_t fps = 1;
  bool hevc = false;
};

Result<Encoder> set_up(const WriterJob& job) {
  const bool hevc = job.input_kind == media::encode::VideoInputKind::hevc_stream;
  const auto err = [](std::string_view what, const std::string& e) { return fail(fmt::format("{}{}", what, e)); };
  VARO_TRY(media_foundation_startup());
  auto activate = VARO_TRY(find_hardware_encoder(hevc));
  Encoder enc;
  enc.hevc = hevc;
  enc.fps = std::max<std::uint32_t>(job.fps, 1);
  enc.device = job.device;

  auto transform = activate->activate();
  if (!transform) return err("实例化编码器失败：", transform.error());
  // A call can succeed and still yield a null pointer, so the result and the pointer are checked
  // separately here and for the manager and the event source below.
  if (!*transform) return fail("实例化编码器失败：编码器为空");
  enc.transform = std::move(*transform);

  std::uint32_t token = 0;
  // create fills in the token, and reset_device has to be given that same token.
  auto manager = mft::DeviceManager::create(token);
  if (!manager) return err("创建编码设备句柄失败：", manager.error());
  if (!*manager) return fail("编码设备句柄为空");
  enc.manager = std::move(*manager);
  if (auto r = enc.manager->reset_device(job.device, token); !r)
    return err("把采集设备交给编码设备句柄失败：", r.error());

  auto& t = *enc.transform;
  // An asynchronous Media Foundation transform refuses most calls until it is unlocked, so this
  // comes before the other calls on it.
  if (auto r = t.unlock_async(); !r) return err("取编码器属性失败：", r.error());
  if (auto r = t.set_device_manager(enc.manager); !r) return err("把编码设备句柄交给编码器失败：", r.error());
  // Only the failure matters here; the count itself is not used.
  if (auto r = t.stream_count(); !r) return err("取流数量失败：", r.error());
  // A transform that does not list its streams numbers them from 0.
  if (auto ids = t.stream_ids()) {
    enc.input_id = ids->inputs.empty() ? 0 : ids->inputs.front();
    enc.output_id = ids->outputs.empty() ? 0 : ids->outputs.front();
  }

  // Media Foundation encoders generally want the output type before the input type, so the
  // compressed side is described first.
  mft::MediaType out;
  out.subtype = hevc ? mft::Subtype::hevc : mft::Subtype::h264;
  out.avg_bitrate = job.bitrate;
  out.width = job.width;
  out.height = job.height;
  out.fps_num = job.fps;
  out.fps_den = 1;
  out.all_samples_independent = true;
  if (auto r = t.set_output_type(enc.output_id, out); !r)
    return fail(
        fmt::format("编码器不接受 {} {}x{}@{}：{}", codec_label(hevc), job.width, job.height, job.fps, r.error()));

  // Frame size and rate are copied so that both sides agree; the bitrate and the
  // independent-samples flag are reset for the uncompressed side.
  mft::MediaType in = out;
  in.subtype = mft::Subtype::nv12;
  in.avg_bitrate = 0;
  in.all_samples_independent = false;
  ignore_failure(t.set_input_type(enc.input_id, in, true), "recorder",
                 "the trial only warns; the real setting below decides");
  if (auto r = t.set_input_type(enc.input_id, in, false); !r) return err("编码器不接受 NV12 输入：", r.error());

  auto events = t.event_generator();
  if (!events) return err("取事件接口失败：", events.error());
  if (!*events) return fail("取事件接口失败：事件接口为空");
  enc.events = std::move(*events);

  // An asynchronous transform asks for input only after the start-of-stream message, so that one
  // comes last and the event source is already in hand.
  for (auto m :
       {mft::Message::command_flush, mft::Message::notify_begin_streaming, mft::Message::notify_start_of_stream})
    if (auto r = t.process_message(m); !r) return err("启动编码器失败：", r.error());

  // The size is read back for the log line alone; if the type cannot be read, the line shows 0x0.
  std::uint32_t w = 0, h = 0;
  if (auto cur = t.current_input_type(enc.input_id)) {
    w = cur->width;
    h = cur->height;
  }
  info(fmt::format("[mf] 循环开始 codec={} fps={} {}x{}", codec_label(hevc), enc.fps, w, h));
  return enc;
}

// One run of the event loop and the drain.
class Loop {
 public:
  // The job, the encoder, the sink and the host are held by reference and must outlive the loop;
  // job.host and enc.transform must not be null.
  Loop(WriterJob& job, Encoder& enc, AccessUnitSink& sink, std::shared_ptr<PtsQueue> pts)
      : job_(job), host_(*job.host), enc_(enc), t_(*enc.transform), sink_(sink), pts_(std::move(pts)) {}

  Status run() {
    const auto& tm = job_.timings;
    for (;;) {
      clock_.observe(host_.paused(), Clock::now());
      if (host_.stop_requested()) break;
      // An empty result means the wait ran out without an event. The round then still reaches the
      // silence checks, which is how an encoder that sends no events at all gets noticed.
      auto ev = enc_.events->get_event(tm.event_wait);
      if (!ev) {
        end_streaming(t_);
        return fail("等待编码器事件失败：" + ev.error());
      }
      if (*ev) {
        ++events_;
        if (events_ <= 6 || events_ % 600 == 0)
          info(fmt::format("[mf] 事件 #{} type={} fed={} out={}", events_, (*ev)->type, fed_, out_));
        if ((*ev)->type == mft::kEventHaveOutput) {
          VARO_TRY(output_step());
        } else if ((*ev)->type == mft::kEventNeedInput) {
          if (VARO_TRY(input_step()) == Next::drain) break;
        }
      }
      VARO_TRY(silence_checks());
    }
    // A stop request and an input step that ends in drain both arrive here; the error returns
    // above skip the drain.
    return drain();
  }

 private:
  enum class Next { go_on, drain };

  // The first check covers an encoder that took input but never produced anything, the second one
  // that produced and then went quiet. Both use active time: with a limit of 8 s, 12 s since the
  // last output with 5 s of them paused counts as 7 s and passes.
  Status silence_checks() {
    const auto now = Clock::now();
    clock_.observe(host_.paused(), now);
    const auto limit = job_.timings.output_silence;
    if (first_input_ && out_ == 0 && clock_.active_since(*first_input_, now) > limit) {
      end_streaming(t_);
      return fail(
          fmt::format("编码器已接收 {} 帧输入，但 8 秒内没有产出任何码流（事件 {} 个）：编码器处于静默卡住状态。"
                      "这通常意味着编码器与采集画面不属于同一设备。",
                      fed_, events_));
    }
    if (last_output_ && clock_.active_since(*last_output_, now) > limit) {
      end_streaming(t_);
      return fail(fmt::format("编码器已停止产出：最后一段码流在 8 秒前（fed={}，out={}）", fed_, out_));
    }
    return {};
  }

  Status write_unit(const mft::Sample& s) {
    return ts_mux::write_access_unit(sink_, s.data, {.time = s.time, .decode_time = s.decode_time});
  }

  Status output_step() {
    auto r = t_.process_output(enc_.output_id);
    if (!r) {
      end_streaming(t_);
      return fail("取编码数据失败：" + r.error());
    }
    // No sample is not an error, but it leaves out_ and last_output_ alone, so it does not restart
    // the silence time.
    if (!*r) return {};
    VARO_TRY(write_unit(**r));
    ++out_;
    // Marked after the write, so time spent in a slow write is not counted as encoder silence.
    last_output_ = clock_.mark(Clock::now());
    return {};
  }

  // Answers one input request with one picture, or ends the loop. It polls on the loop's own
  // thread, so no output event is handled while it waits.
  Result<Next> input_step() {
    const auto& tm = job_.timings;
    ++get_frame_;
    if (get_frame_ <= 3) info(fmt::format("[mf] get_frame 进入 #{}", get_frame_));
    std::uint32_t empty_polls = 0, retries = 0;
    bool first_poll = true;
    for (;;) {
      QueuedTexture tex;
      // The timestamp is queued before the texture queue's lock is released, in the order pictures
      // are taken. pts_ is null when the output is not MPEG-TS.
      const auto took = host_.take_texture(tex, [&](const QueuedTexture& q) {
        if (pts_) pts_->push(q.timestamp);
      });
      if (took == WriterHost::Take::taken) {
        // A step is asked for only once a picture is in hand, and applied before feeding it, so
        // that picture is the first under the new settings.
        if (auto step = host_.take_step()) change(*step);
        VARO_TRY(feed(tex));
        return Next::go_on;
      }
      if (took == WriterHost::Take::poisoned) {
        warn("[mf] 纹理队列锁中毒，停止等待");
        if (host_.stop_requested()) return Next::drain;
        // With 2500 retries, the first 2499 broken takes sleep 2 ms each and the 2500th ends the
        // wait, after about 5 s.
        if (++retries > tm.poisoned_retries - 1) {
          warn(fmt::format("[mf] 601 等待 5 秒仍无可用帧（fed={} out={}），结束编码", fed_, out_));
          return Next::drain;
        }
        std::this_thread::sleep_for(tm.poll_interval);
        continue;
      }
      if (first_poll && (get_frame_ == 1 || get_frame_ % 200 == 0))
        info(fmt::format("[mf] get_frame 第 {} 次，队列 {} 帧", get_frame_, 0));
      first_poll = false;
      if (host_.stop_requested()) return Next::drain;
      const bool paused = host_.paused();
      clock_.observe(paused, Clock::now());
      if (paused) {
        // A pause clears the count, so the full wait is available again after resuming.
        empty_polls = 0;
      } else if (empty_polls + 1 < tm.frame_wait_polls) {
        ++empty_polls;
      } else {
        auto text = fmt::format("编码器 5 秒未等到采集帧，视频流中断（第 {} 次取帧等待超时）", get_frame_);
        warn(text);
        // The text goes straight to the host and the step returns drain instead of an error, so
        // what the encoder still holds gets written. The stop request tells the rest of the
        // recording.
        host_.set_error(std::move(text));
        host_.request_stop();
        return Next::drain;
      }
      std::this_thread::sleep_for(tm.poll_interval);
    }
  }

  Status feed(const QueuedTexture& tex) {
    const auto t0 = Clock::now();
    auto wrapped = mft::wrap_texture(tex.texture);
    if (!wrapped) return fail("把纹理包成 MF 缓冲失败：" + wrapped.error());
    mft::Sample sample;
    // fed_ rises only at the end of feed, so the detailed log lines cover the first three accepted
    // pictures.
    if (fed_ <= 2) {
      const auto d = format_duration(Clock::now() - t0);
      info(fmt::format("[mf] 打包完成 fed={} surface_buffer={} 累计含 CreateSample={}", fed_, d, d));
    }
    sample.texture = std::move(*wrapped);
    if (fed_ <= 2) info(fmt::format("[mf] SetSampleTime 前 fed={} pts={}", fed_, tex.timestamp));
    const auto t1 = Clock::now();
    sample.time = tex.timestamp;
    // In 100-ns units and rounded down: 60 fps gives 166,666.
    sample.duration = 10'000'000 / enc_.fps;
    if (fed_ <= 2) info(fmt::format("[mf] SetSampleTime 后 fed={} 耗时 {}", fed_, format_duration(Clock::now() - t1)));
    // Set once, before the encoder sees the picture, so the time allowed for a first output
    // includes this call.
    if (!first_input_) first_input_ = clock_.mark(Clock::now());
    if (fed_ <= 2) info(fmt::format("[mf] ProcessInput 开始 fed={}", fed_));
    const auto t2 = Clock::now();
    if (auto r = t_.process_input(enc_.input_id, std::move(sample)); !r) {
      // The sample has been moved away by now, but tex still holds the texture, so the message can
      // describe it.
      const auto d = tex.texture->describe();
      return fail(fmt::format(
          "编码器拒绝输入帧：{}（纹理 {}x{} fmt={} bind=0x{:x} usage={} misc=0x{:x} mips={} array={}）", r.error(),
          d.width, d.height, d.format, d.bind_flags, d.usage, d.misc_flags, d.mip_levels, d.array_size));
    }
    if (fed_ <= 2) info(fmt::format("[mf] ProcessInput 返回 fed={} 耗时 {}", fed_, format_duration(Clock::now() - t2)));
    ++fed_;
    return {};
  }

  // The picture about to be fed starts the new settings; one the encoder cannot take leaves the old.
  void change(const media::encode::pace::Settings& s) {
    auto r = t_.change_settings(s.preset, s.fps, 1);
    if (r) {
      // Later sample durations follow the new rate. On a refusal enc_.fps stays as it was,
      // matching the settings still in force.
      enc_.fps = std::max<std::uint32_t>(s.fps, 1);
      info(fmt::format("[mf] 编码设置已更换：预设 {}、{}fps（从第 {} 帧起）", s.preset, s.fps, fed_));
    } else {
      warn(fmt::format("[mf] 编码设置未能更换（仍用原设置）：{}", r.error()));
    }
    // The host gets an answer for a refused change as well as for an accepted one.
    host_.step_answer(r);
  }

  // What the encoder still holds is written before the thread ends.
  Status drain() {
    ignore_failure(t_.process_message(mft::Message::notify_end_of_stream), "recorder",
                   "draining goes on with what the encoder holds either way");
    for (;;) {
      auto r = t_.process_output(enc_.output_id);
      // A read error ends the drain just as an empty answer does; only a failed write makes drain
      // return an error.
      if (!r || !*r) break;
      VARO_TRY(write_unit(**r));
    }
    ignore_failure(t_.process_message(mft::Message::notify_end_streaming), "recorder", "the stream has ended already");
    ignore_failure(t_.process_message(mft::Message::command_flush), "recorder", "the stream has ended already");
    return {};
  }

  WriterJob& job_;
  WriterHost& host_;
  Encoder& enc_;
  mft::Transform& t_;
  AccessUnitSink& sink_;
  std::shared_ptr<PtsQueue> pts_;
  ActiveClock clock_;
  // fed_ counts pictures the encoder accepted, out_ units written before the drain, and get_frame_
  // input requests, including those that brought no picture.
  std::uint64_t fed_ = 0, out_ = 0, events_ = 0, get_frame_ = 0;
  std::optional<ActiveClock::Mark> first_input_, last_output_;
};

Status hardware_path(WriterJob& job, AccessUnitSink& sink, std::shared_ptr<PtsQueue> pts) {
  if (!job.device) return fail("采集设备缺失，无法建立编码器");
  // enc is declared before the loop that refers to it, and both are gone when this function
  // returns, before run hands the encoder input back.
  auto enc = set_up(job);
  if (!enc) return fail("编码器初始化失败：" + enc.error());
  Loop loop(job, *enc, sink, std::move(pts));
  return loop.run();
}

}  // namespace

Status media_foundation_startup() {
  static std::once_flag once;
  static Status kept;
  // A failure is kept like a success, so start-up is not tried again in this process.
  std::call_once(once, [] {
    if (auto r = mft::startup(); !r) kept = fail("编码组件初始化失败：" + r.error());
  });
  return kept;
}

// The first entry of each vendor is remembered and the rank decides at the end, so an Intel entry
// listed before an AMD one still loses to it. Null entries are skipped.
std::shared_ptr<mft::Activate> choose_encoder(const std::vector<std::shared_ptr<mft::Activate>>& list) {
  std::shared_ptr<mft::Activate> fallback, nvidia, amd, intel;
  for (const auto& entry : list) {
    if (!entry) continue;
    if (!fallback) fallback = entry;
    auto name = entry->friendly_name().value_or("");
    // An unreadable name becomes empty: the entry matches no vendor but can still be the fallback.
    if (!text::is_valid_utf8(name)) name.clear();
    for (auto& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
    if (!nvidia && has("NVIDIA")) {
      nvidia = entry;
    } else if (!amd && (has("AMD") || has("AMF"))) {
      amd = entry;
    } else if (!intel && has("INTEL")) {
      intel = entry;
    }
  }
  return nvidia ? nvidia : amd ? amd : intel ? intel : fallback;
}

Result<std::shared_ptr<mft::Activate>> find_hardware_encoder(bool hevc) {
  auto list = list_encoders(hevc ? mft::Codec::hevc : mft::Codec::h264);
  // A failed listing and an empty one both count as 0 and give the same error.
  const std::size_t count = list ? list->size() : 0;
  if (count == 0) return fail(fmt::format("没有找到 {} 编码器（本机列出 {} 个）", codec_label(hevc), count));
  auto chosen = choose_encoder(*list);
  // Reached when the list holds nothing but null entries.
  if (!chosen) return fail("硬件编码器列表为空");
  return chosen;
}

bool hardware_encoder_available(bool hevc) {
  // Start-up has to come before encoders are listed. The encoder found is not activated here, so
  // set_up can still fail after this returned true.
  if (auto r = media_foundation_startup(); !r) {
    warn(fmt::format("[mf] {}，回退到 ffmpeg 编码", r.error()));
    return false;
  }
  return find_hardware_encoder(hevc).has_value();
}

void end_streaming(mft::Transform& transform) {
  // Each message is sent even if the one before it failed. drain sends the same three but reads
  // the remaining output after the first.
  for (auto m : {mft::Message::notify_end_of_stream, mft::Message::notify_end_streaming, mft::Message::command_flush})
    ignore_failure(transform.process_message(m), "recorder",
                   "the encoder is being let go; nothing more is read from it");
}

void run(WriterJob job) {
  auto host = job.host;
  AccessUnitSink sink;
  // The sink only borrows this pointer; job keeps ownership until return_encoder, so the sink must
  // not be used after that.
  sink.encoder = job.encoder.get();
  sink.fps = job.fps;
  sink.frames_pushed = host->frames_pushed();
  std::shared_ptr<PtsQueue> pts;
  if (job.mpegts && job.input_kind != media::encode::VideoInputKind::raw_nv12) {
    pts = std::make_shared<PtsQueue>();
    // The sink takes its share here, before the loop's share is moved into hardware_path; both
    // must refer to one queue.
    sink.pts = pts;
    sink.mux = TsMuxState{};
    sink.mux->hevc = job.input_kind == media::encode::VideoInputKind::hevc_stream;
  }

  if (job.input_kind == media::encode::VideoInputKind::raw_nv12) {
    host->write_raw_frames(job);
  } else if (auto r = hardware_path(job, sink, std::move(pts)); !r) {
    host->set_error(r.error());
  }

  // The encoder goes back first, so whoever waits for the done signal finds it already returned.
  host->return_encoder(std::move(job.encoder));
  host->signal_done();
}

#ifdef VARO_TEST_BUILD
void testing::override_encoders(std::function<Result<std::vector<std::shared_ptr<mft::Activate>>>(mft::Codec)> list) {
  std::lock_guard lk(g_list_mu);
  g_list_override = std::move(list);
}
int testing::enumerations() { return g_enumerations.load(); }
#endif

}  // namespace varo::recorder::mf_encoder
