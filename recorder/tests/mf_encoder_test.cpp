/*
 * Checks how an encoder is chosen from a list and how the recorder's writer drives it, from set-up
 * through feeding to the final drain. A writer test builds a WriterRun, changes its job, host or
 * input before start, waits for the end, then reads the host's error and the bytes the input
 * collected. Some tests replace the encoder list with a scripted EchoTransform; others run the
 * platform's own x264, at times with an injected fault. The list override and the fault live
 * outside the test objects, so tests that set them hold a PlatformEncoders guard.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "recorder/mf_encoder.hpp"
#include "recorder/tests/ts_reader.hpp"
#include "recorder/tests/writer_host.hpp"
#include "recorder/ts_mux.hpp"

using namespace varo;
using namespace varo::recorder;
using namespace std::chrono_literals;
namespace mft = varo::platform::mft;
using test_support::WriterRun;

namespace {

// An encoder list entry with a given name that activates a given transform.
class NamedActivate final : public mft::Activate {
 public:
  NamedActivate(std::optional<std::string> name, std::function<Result<std::unique_ptr<mft::Transform>>()> make = {})
      : name_(std::move(name)), make_(std::move(make)) {}
  std::optional<std::string> friendly_name() const override { return name_; }
  Result<std::unique_ptr<mft::Transform>> activate() override {
    // Entries made from a name alone end here; the choice tests compare names and pointers and
    // need no transform.
    if (!make_) return fail("不可激活");
    return make_();
  }

 private:
  std::optional<std::string> name_;
  std::function<Result<std::unique_ptr<mft::Transform>>()> make_;
};

// Script for an EchoTransform: an error that is set makes the matching call fail with that text,
// and one left empty lets it succeed.
struct FakeConfig {
  std::optional<std::string> output_error, input_error, start_error;
  bool list_streams = true;
};

// The events of an EchoTransform.
class EchoEvents final : public mft::EventGenerator {
 public:
  // Returns an empty optional, not an error, when nothing arrives within the wait, so the caller
  // can tell a quiet encoder from a failed one.
  Result<std::optional<mft::Event>> get_event(std::chrono::milliseconds wait) override {
    std::unique_lock lk(mu_);
    // The predicate also covers events posted before the wait began and spurious wake-ups.
    cv_.wait_for(lk, wait, [&] { return !events_.empty(); });
    if (events_.empty()) return std::optional<mft::Event>{};
    auto e = events_.front();
    events_.pop_front();
    return std::optional<mft::Event>{e};
  }
  // Queues the whole list under one lock, so a reader gets the types in the given order with no
  // other post between them.
  void post(std::initializer_list<std::int32_t> types) {
    std::lock_guard lk(mu_);
    for (auto t : types) events_.push_back({t});
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<mft::Event> events_;
};

// The stream numbers a transform was driven with.
struct SeenStreams {
  // 99 is neither a listed number (5, 7) nor the fallback 0, so a stream that was never set shows
  // up in the checks.
  std::uint32_t input = 99, output = 99;
};

// An encoder that answers every picture at once with one unit, between other events that the
// writer must ignore. It lists its streams as input 5 and output 7 unless told not to.
class EchoTransform final : public mft::Transform {
 public:
  EchoTransform(FakeConfig c, std::shared_ptr<SeenStreams> seen) : c_(std::move(c)), seen_(std::move(seen)) {}
  Status unlock_async() override { return {}; }
  Status set_device_manager(std::shared_ptr<mft::DeviceManager>) override { return {}; }
  Result<mft::StreamCounts> stream_count() override { return mft::StreamCounts{1, 1}; }
  Result<mft::StreamIds> stream_ids() override {
    // Refusing to list is a supported answer: the writer is then expected to use stream 0 for both
    // directions.
    if (!c_.list_streams) return fail("未实现");
    return mft::StreamIds{{5}, {7}};
  }
  Status set_output_type(std::uint32_t stream, const mft::MediaType&) override {
    // Noted before the scripted refusal, and compared later in process_output.
    seen_->output = stream;
    if (c_.output_error) return fail(*c_.output_error);
    return {};
  }
  Status set_input_type(std::uint32_t stream, const mft::MediaType&, bool) override {
    seen_->input = stream;
    if (c_.input_error) return fail(*c_.input_error);
    return {};
  }
  Result<mft::MediaType> current_input_type(std::uint32_t) override { return fail("未实现"); }
  Result<std::shared_ptr<mft::EventGenerator>> event_generator() override {
    return std::shared_ptr<mft::EventGenerator>(events_);
  }
  Status process_message(mft::Message m) override {
    if (m == mft::Message::notify_start_of_stream) {
      if (c_.start_error) return fail(*c_.start_error);
      // The first request for input. Each accepted picture posts the next one, so without this
      // event the exchange would never begin.
      events_->post({mft::kEventNeedInput});
    }
    return {};
  }
  Status process_input(std::uint32_t stream, mft::Sample s) override {
    // An input sent to a stream other than the one that was configured fails the run instead of
    // passing unnoticed.
    if (stream != seen_->input) return fail("错误的输入流");
    mft::Sample out;
    // A start code, one H.264 NAL header byte and two filler bytes. The low five bits of the
    // header are the type: 0x65 gives 5, a key picture, and 0x41 gives 1, an ordinary one.
    // Pictures 0, 60, 120 and so on are key pictures.
    out.data = {0, 0, 0, 1, static_cast<std::uint8_t>(fed_ % 60 == 0 ? 0x65 : 0x41), 0x11, 0x22};
    // Carrying the input time over lets a test match each unit to its picture.
    out.time = s.time;
    ++fed_;
    {
      // The unit is queued before the event that announces it, so a reader acting on that event
      // finds it. The lock ends before the post, so the two mutexes are never held together here.
      std::lock_guard lk(mu_);
      outputs_.push_back(std::move(out));
    }
    // The unrelated 606 comes first, so the writer has to get past it to reach the output and the
    // next request.
    events_->post({606, mft::kEventHaveOutput, mft::kEventNeedInput});
    return {};
  }
  Result<std::optional<mft::Sample>> process_output(std::uint32_t stream) override {
    if (stream != seen_->output) return fail("错误的输出流");
    std::lock_guard lk(mu_);
    if (outputs_.empty()) return std::optional<mft::Sample>{};
    auto s = std::move(outputs_.front());
    outputs_.pop_front();
    return std::optional<mft::Sample>{std::move(s)};
  }

 private:
  FakeConfig c_;
  std::shared_ptr<SeenStreams> seen_;
  // Shared because event_generator hands out a second owner, which may outlive the transform.
  std::shared_ptr<EchoEvents> events_ = std::make_shared<EchoEvents>();
  std::mutex mu_;
  std::deque<mft::Sample> outputs_;
  // Pictures accepted so far; it sets the place of the key pictures.
  int fed_ = 0;
};

// The encoder list holds one EchoTransform; returns what it will see.
std::shared_ptr<SeenStreams> use_echo(FakeConfig c, bool activation_fails = false) {
  // Shared with the transform, which the writer owns, so the test can still read the numbers after
  // the writer has ended.
  auto seen = std::make_shared<SeenStreams>();
  // The captures are copies because the function runs after use_echo has returned. The codec is
  // ignored, so a request for HEVC gets the same entry.
  mf_encoder::testing::override_encoders([c, activation_fails, seen](mft::Codec) {
    std::vector<std::shared_ptr<mft::Activate>> list;
    list.push_back(std::make_shared<NamedActivate>(
        "Echo", [c, activation_fails, seen]() -> Result<std::unique_ptr<mft::Transform>> {
          // The entry is still listed under its name, so the choice succeeds and the failure
          // appears at activation.
          if (activation_fails) return fail("设备已移除");
          return std::unique_ptr<mft::Transform>(std::make_unique<EchoTransform>(c, seen));
        }));
    return Result<std::vector<std::shared_ptr<mft::Activate>>>(std::move(list));
  });
  return seen;
}

// Resets the encoder list and the fault in its destructor, which also runs when a failed ASSERT
// returns from the test early.
struct PlatformEncoders {
  ~PlatformEncoders() {
    mf_encoder::testing::override_encoders({});
    mft::testing::set_fault("");
  }
};

std::shared_ptr<mft::Activate> named(std::optional<std::string> n) {
  return std::make_shared<NamedActivate>(std::move(n));
}

TEST(EncoderChoice, VendorRule) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<mft::Activate>> list;
    int chosen;  // index, -1 for none
  };
  // The order of preference is NVIDIA, AMD, Intel, then the first entry that is not null. Vendor
  // words match inside a longer word, as in "AMDh264Encoder". The entry with broken UTF-8 does
  // contain "NVIDIA", yet its name counts as empty, so "Acme" at index 0 wins as the first
  // fallback.
  std::vector<Case> cases = {
      {"NVIDIA beats an Intel listed first",
       {named("Intel® Quick Sync Video H.264 Encoder MFT"), named("NVIDIA H.264 Encoder MFT")},
       1},
      {"AMF lands in the AMD slot", {named("Intel QSV"), named("H264 Encoder AMF")}, 1},
      {"AMD beats Intel", {named("intel"), named("AMDh264Encoder")}, 1},
      {"case of ASCII letters is ignored", {named("Other"), named("nvidia nvenc")}, 1},
      {"other vendors and empty names only count as fallback", {named("Qualcomm"), named(""), named("Acme")}, 0},
      {"a nameless entry is a fallback candidate", {named(std::nullopt), named("Acme")}, 0},
      {"a name that is not UTF-8 counts as empty", {named("Acme"), named("\xff\xfeNVIDIA")}, 0},
      {"the first NVIDIA entry keeps its slot", {named("NVIDIA A"), named("NVIDIA B")}, 0},
      {"null entries are skipped", {nullptr, named("Intel")}, 1},
      {"one encoder of another vendor", {named("x264 (CPU)")}, 0},
      {"empty list", {}, -1},
  };
  for (auto& c : cases) {
    auto chosen = mf_encoder::choose_encoder(c.list);
    // Compares pointers, not names, so the exact entry is checked; the negative index must be
    // handled before it is used on the list.
    if (c.chosen < 0) EXPECT_EQ(chosen, nullptr) << c.name;
    else EXPECT_EQ(chosen, c.list[c.chosen]) << c.name;
  }
}

TEST(EncoderChoice, ThePlatformOffersX264ForH264AndNothingForHevc) {
  ASSERT_TRUE(mf_encoder::media_foundation_startup());
  // The argument selects the codec: false for H.264, true for HEVC.
  auto h264 = mf_encoder::find_hardware_encoder(false);
  ASSERT_TRUE(h264);
  EXPECT_EQ((*h264)->friendly_name(), "x264 (CPU)");
  EXPECT_TRUE(mf_encoder::hardware_encoder_available(false));
  auto hevc = mf_encoder::find_hardware_encoder(true);
  ASSERT_FALSE(hevc);
  EXPECT_EQ(hevc.error(), "没有找到 HEVC 编码器（本机列出 0 个）");
  EXPECT_FALSE(mf_encoder::hardware_encoder_available(true));
}

TEST(EncoderChoice, AListOfNullEntriesHoldsNothing) {
  PlatformEncoders restore;
  // The list has size one but no usable entry, which has an error text of its own, unlike the HEVC
  // search that lists 0 encoders.
  mf_encoder::testing::override_encoders([](mft::Codec) {
    return Result<std::vector<std::shared_ptr<mft::Activate>>>(std::vector<std::shared_ptr<mft::Activate>>{nullptr});
  });
  auto r = mf_encoder::find_hardware_encoder(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "硬件编码器列表为空");
}

TEST(Writer, SetUpFailures) {
  PlatformEncoders restore;
  struct Case {
    const char* name;
    FakeConfig config;
    bool activation_fails = false;
    media::encode::VideoInputKind kind = media::encode::VideoInputKind::h264_stream;
    // Uses the platform's list in place of the echo encoder; config and activation_fails then have
    // no effect.
    bool platform_list = false;
    // The full text: a common prefix, the step that failed, and the innermost reason, which in the
    // echo cases is the scripted one.
    std::string error;
  } cases[] = {
      {"activation",
       {},
       true,
       media::encode::VideoInputKind::h264_stream,
       false,
       "编码器初始化失败：实例化编码器失败：设备已移除"},
      {"output type refused",
       {.output_error = "参数错误"},
       false,
       media::encode::VideoInputKind::hevc_stream,
       false,
       "编码器初始化失败：编码器不接受 HEVC 2560x1440@60：参数错误"},
      {"input type refused",
       {.input_error = "格式不符"},
       false,
       media::encode::VideoInputKind::h264_stream,
       false,
       "编码器初始化失败：编码器不接受 NV12 输入：格式不符"},
      {"start refused",
       {.start_error = "忙"},
       false,
       media::encode::VideoInputKind::h264_stream,
       false,
       "编码器初始化失败：启动编码器失败：忙"},
      {"no HEVC encoder here",
       {},
       false,
       media::encode::VideoInputKind::hevc_stream,
       true,
       "编码器初始化失败：没有找到 HEVC 编码器（本机列出 0 个）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier cases left their override in place, so it has to be removed before the
    // platform's list can answer.
    if (c.platform_list) mf_encoder::testing::override_encoders({});
    else use_echo(c.config, c.activation_fails);
    WriterRun w(2560, 1440, 60, true, c.kind);
    w.start();
    ASSERT_TRUE(w.wait_done());
    EXPECT_EQ(w.host->error_text(), c.error);
    EXPECT_NE(w.host->returned, nullptr);
    // Nothing may reach the recording before the encoder has started.
    EXPECT_TRUE(w.input->bytes.empty());
  }
}

TEST(Writer, WithoutADeviceNothingIsAskedOfTheEncoders) {
  WriterRun w(64, 64, 30, true);
  w.job.device = nullptr;
  // The count runs on across tests, so it is compared with its value before the start and not with
  // zero.
  const int before = mf_encoder::testing::enumerations();
  w.start();
  ASSERT_TRUE(w.wait_done());
  EXPECT_EQ(w.host->error_text(), "采集设备缺失，无法建立编码器");
  EXPECT_EQ(mf_encoder::testing::enumerations(), before);
  EXPECT_NE(w.host->returned, nullptr);
}

TEST(Writer, RawInputGoesToTheRawFrameWriter) {
  WriterRun w(64, 64, 30, true, media::encode::VideoInputKind::raw_nv12);
  const int before = mf_encoder::testing::enumerations();
  w.start();
  ASSERT_TRUE(w.wait_done());
  EXPECT_TRUE(w.host->raw_called);
  EXPECT_EQ(mf_encoder::testing::enumerations(), before);
  EXPECT_FALSE(w.host->error_text());
  EXPECT_NE(w.host->returned, nullptr);
}

TEST(Writer, StreamIdsAndOtherEvents) {
  PlatformEncoders restore;
  struct Case {
    const char* name;
    bool list_streams;
    std::uint32_t in, out;
  } cases[] = {{"listed", true, 5, 7}, {"not listed: both 0", false, 0, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = use_echo({.list_streams = c.list_streams});
    WriterRun w(64, 64, 30, true);
    ASSERT_TRUE(w.run_through(10));
    EXPECT_FALSE(w.host->error_text());
    // Without a list both numbers must be 0; a 99 would mean that the type was never set.
    EXPECT_EQ(seen->input, c.in);
    EXPECT_EQ(seen->output, c.out);
    // Every picture became one unit; the 606 events in between changed nothing.
    auto units = test_support::read_video(w.input->bytes);
    ASSERT_EQ(units.size(), 10u);
    // Transport stream times count in a 90 kHz clock, so at 30 pictures a second each step is
    // 90000 / 30 = 3000, and picture 9 has 27000.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(units[i].pts, static_cast<std::uint64_t>(i) * 3000) << i;
    EXPECT_EQ(*w.host->pushed, 10u);
  }
}

// The real encoder of this platform behind the writer.
TEST(Writer, X264IntoMpegTs) {
  WriterRun w(320, 240, 30, true);
  ASSERT_TRUE(w.run_through(90));
  EXPECT_FALSE(w.host->error_text());
  ASSERT_NE(w.host->returned, nullptr);
  auto units = test_support::read_video(w.input->bytes);
  ASSERT_EQ(units.size(), 90u) << "the drain writes what the encoder still held";
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i].pts, i * 3000);
    // No separate decoding time is written, as fits pictures that leave the encoder in display
    // order.
    EXPECT_FALSE(units[i].dts);
    // Key pictures come 60 apart, so of these 90 they are 0 and 60. Each has one set of tables
    // before it and the other pictures have none.
    EXPECT_EQ(units[i].random_access, i % 60 == 0);
    EXPECT_EQ(units[i].tables_before, i % 60 == 0 ? 1u : 0u);
    EXPECT_EQ(ts_mux::is_key_frame(units[i].data, false), i % 60 == 0);
  }
  EXPECT_EQ(*w.host->pushed, 90u);
}

// A step down the session asks for starts at the next picture: the platform's x264 lets out what
// it held and starts a new stream there (a key frame), every picture still comes out once with its
// time, and the answer goes back; an encoder that cannot change keeps its settings and says so.
TEST(Writer, AStepDownStartsAtTheNextPicture) {
  PlatformEncoders restore;
  struct Case {
    const char* name;
    bool echo;  // the stand-in encoder, which cannot change its settings
    bool taken;
    // Pictures expected to be key pictures. The run stops at 60 pictures, before the regular key
    // picture at index 60, so a key at 30 can come from the step alone.
    std::vector<std::size_t> keys;
  } cases[] = {{"x264", false, true, {0, 30}}, {"an encoder that cannot", true, false, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override stays until the test ends, so the x264 case has to run before this one.
    if (c.echo) use_echo({});
    WriterRun w(320, 240, 30, true);
    w.host->step = media::encode::pace::Settings{"ultrafast", 15};
    w.host->step_at = 30;
    ASSERT_TRUE(w.run_through(60));
    EXPECT_FALSE(w.host->error_text());
    // Two levels: the outer optional says that an answer came back, the inner value whether the
    // encoder took the new settings.
    ASSERT_TRUE(w.host->answer);
    EXPECT_EQ(w.host->answer->has_value(), c.taken);
    auto units = test_support::read_video(w.input->bytes);
    ASSERT_EQ(units.size(), 60u);
    for (std::size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(units[i].pts, i * 3000);
      const bool key = std::find(c.keys.begin(), c.keys.end(), i) != c.keys.end();
      EXPECT_EQ(ts_mux::is_key_frame(units[i].data, false), key);
    }
  }
}

TEST(Writer, X264Bare) {
  WriterRun w(160, 120, 30, false);
  ASSERT_TRUE(w.run_through(30));
  EXPECT_FALSE(w.host->error_text());
  const auto& b = w.input->bytes;
  ASSERT_GE(b.size(), 4u);
  // With the last constructor argument false the bytes are the bare H.264 stream, which begins
  // with a start code and not with a transport packet.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  // One picture per first slice (first_mb_in_slice 0, a single 1 bit): a picture may come in
  // several.
  int pictures = 0;
  // Looks for the three-byte start code, which is also the tail of the four-byte one, followed by
  // a slice of type 1 or 5. The bound keeps b[i + 4] inside the buffer. A picture cut into two
  // slices counts once, since the second slice does not start at macroblock 0.
  for (std::size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && ((b[i + 3] & 0x1F) == 1 || (b[i + 3] & 0x1F) == 5) &&
        (b[i + 4] & 0x80) != 0)
      ++pictures;
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(*w.host->pushed, 30u);
}

TEST(Writer, NoPictureForTooLongEndsTheStreamAndKeepsWhatWasEncoded) {
  WriterRun w(160, 120, 30, true);
  // The wait is counted in polls, and a loaded machine stretches each poll: the fixture's full
  // count took up to 13 s under load, against a 20 s bound for the writer's end.
  w.job.timings.frame_wait_polls = 250;
  // Ten pictures are waiting before the start and none follow, so the eleventh fetch is the one
  // that times out, as the expected text says.
  for (int i = 0; i < 10; ++i) w.push(i);
  w.start();
  ASSERT_TRUE(w.wait_done());
  EXPECT_EQ(w.host->error_text(), "编码器 5 秒未等到采集帧，视频流中断（第 11 次取帧等待超时）");
  // The test never sets stop; the writer raises it itself when it gives up on the capture.
  EXPECT_TRUE(w.host->stop);
  EXPECT_EQ(test_support::read_video(w.input->bytes).size(), 10u);
}

TEST(Writer, APauseIsNeitherAFrameTimeOutNorASilentEncoder) {
  WriterRun w(160, 120, 30, true);
  w.job.timings.frame_wait_polls = 250;
  w.job.timings.output_silence = 1s;
  for (int i = 0; i < 10; ++i) w.push(i);
  w.start();
  // The pause must begin with the queue used up, so that the writer has nothing to take or encode
  // while it lasts.
  ASSERT_TRUE(w.wait_taken(10));
  w.host->pause = true;
  // Longer than both the frame wait and the output silence.
  std::this_thread::sleep_for(2s);
  w.host->pause = false;
  for (int i = 10; i < 20; ++i) w.push(i);
  ASSERT_TRUE(w.wait_taken(20));
  // A picture counts as taken before its unit is known to be written; the short sleep gives the
  // writer time to hand on the last one before the stop.
  std::this_thread::sleep_for(50ms);
  w.host->stop = true;
  ASSERT_TRUE(w.wait_done());
  EXPECT_FALSE(w.host->error_text());
  EXPECT_EQ(test_support::read_video(w.input->bytes).size(), 20u);
}

TEST(Writer, SilentAndStalledEncoders) {
  PlatformEncoders restore;
  struct Case {
    const char* fault;
    // The fed and event counts depend on timing and are matched loosely, while out=5 is fixed by
    // the "stall:5" fault. The 8 seconds belong to the text and do not follow the shorter limit
    // set below.
    std::regex error;
  } cases[] = {
      {"silent",
       std::regex("编码器已接收 [0-9]+ 帧输入，但 8 秒内没有产出任何码流（事件 [0-9]+ 个）：编码器处于静默卡住状态。"
                  "这通常意味着编码器与采集画面不属于同一设备。")},
      {"stall:5", std::regex("编码器已停止产出：最后一段码流在 8 秒前（fed=[0-9]+，out=5）")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    mft::testing::set_fault(c.fault);
    WriterRun w(160, 120, 30, true);
    // The injected fault keeps the encoder quiet however busy the machine: a short limit is safe.
    w.job.timings.output_silence = 300ms;
    w.start();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      // Pictures keep coming so that the wait for a frame does not run out before the silence
      // limit. The cap of 2000 at 5 ms each gives at least 10 seconds of feeding.
      for (int i = 0; feeding && i < 2000; ++i) {
        w.push(i);
        std::this_thread::sleep_for(5ms);
      }
    });
    const bool done = w.wait_done();
    // The feeder is stopped and joined before the first ASSERT: returning with a joinable
    // std::thread would terminate the whole test program.
    feeding = false;
    feeder.join();
    ASSERT_TRUE(done);
    auto error = w.host->error_text();
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::regex_match(*error, c.error)) << *error;
  }
}

TEST(Writer, EncoderInputFailuresEndTheLoop) {
  struct Case {
    const char* name;
    std::optional<int> exit_after;
    std::optional<std::string> write_error;
    std::string error;
    std::size_t units;
  } cases[] = {
      {"process ended", 5, std::nullopt, "录制进程异常退出：[mp4 @ 0x1] muxer gave up", 5},
      {"input closed", std::nullopt, "录制进程输入已关闭", "录制进程输入已关闭", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRun w(160, 120, 30, true);
    // Ends the process after five writes, so five units are read back; in the other case the first
    // write already fails and none are.
    w.input->exit_after_writes = c.exit_after;
    w.input->exit_tail = "[mp4 @ 0x1] muxer gave up";
    w.input->write_error = c.write_error;
    // Far more pictures than the five writes need, so the loop ends through the input and not for
    // lack of frames.
    for (int i = 0; i < 60; ++i) w.push(i);
    w.start();
    ASSERT_TRUE(w.wait_done());
    EXPECT_EQ(w.host->error_text(), c.error);
    EXPECT_EQ(test_support::read_video(w.input->bytes).size(), c.units);
    // Counts units that were written, not pictures taken from the queue.
    EXPECT_EQ(*w.host->pushed, c.units);
    EXPECT_NE(w.host->returned, nullptr);
  }
}

TEST(Writer, ATextureOfAnotherDeviceIsRefusedWithItsDescription) {
  WriterRun w(64, 64, 30, true);
  // The texture comes from a second device, not the one in the job that the encoder is bound to.
  w.push(0, mft::Device::create());
  w.start();
  ASSERT_TRUE(w.wait_done());
  EXPECT_EQ(
      w.host->error_text(),
      "编码器拒绝输入帧：纹理不在编码器绑定的设备上（纹理 64x64 fmt=103 bind=0x0 usage=0 misc=0x0 mips=1 array=1）");
}

TEST(Writer, ABrokenTextureQueueEndsThroughTheDrainWithoutAText) {
  WriterRun w(64, 64, 30, true);
  w.host->poisoned = true;
  w.start();
  ASSERT_TRUE(w.wait_done());
  EXPECT_FALSE(w.host->error_text());
  // Unlike a frame time-out, a broken queue leaves the stop flag alone and reports no error.
  EXPECT_FALSE(w.host->stop);
}

}  // namespace
