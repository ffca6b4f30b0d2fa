#include <gtest/gtest.h>

#include <functional>

#include "platform/mft/mft.hpp"
#include "platform/mft/tests/pictures.hpp"

using namespace varo::platform::mft;
using test_pictures::picture;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kTick30 = 10'000'000 / 30;

MediaType coded(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate,
                Subtype subtype = Subtype::h264) {
  MediaType t;
  t.subtype = subtype;
  t.avg_bitrate = bitrate;
  t.width = w;
  t.height = h;
  t.fps_num = fps;
  t.all_samples_independent = true;
  return t;
}

MediaType nv12(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  MediaType t = coded(w, h, fps, 0, Subtype::nv12);
  t.all_samples_independent = false;
  return t;
}

struct Unit {
  std::vector<std::uint8_t> data;
  std::int64_t time;
  std::optional<std::int64_t> decode_time;
  bool clean_point;
};

// NAL unit types of an Annex B access unit, in order; empty when it does not start with a start code.
std::vector<int> nal_types(const std::vector<std::uint8_t>& d) {
  std::vector<int> types;
  if (d.size() < 4 || !(d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1)))) return types;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) types.push_back(d[i + 3] & 0x1F);
  return types;
}

class Encoder {
 public:
  Encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate) : w_(w), h_(h) {
    device_ = Device::create();
    auto list = enumerate_hardware_encoders(Codec::h264);
    EXPECT_TRUE(list && list->size() == 1);
    auto t = (*list)[0]->activate();
    EXPECT_TRUE(t);
    transform_ = std::move(*t);
    std::uint32_t token = 0;
    auto manager = DeviceManager::create(token);
    EXPECT_TRUE(manager);
    EXPECT_TRUE((*manager)->reset_device(device_, token));
    EXPECT_TRUE(transform_->set_device_manager(*manager));
    EXPECT_TRUE(transform_->set_output_type(0, coded(w, h, fps, bitrate)));
    EXPECT_TRUE(transform_->set_input_type(0, nv12(w, h, fps), false));
    events_ = *transform_->event_generator();
    EXPECT_TRUE(transform_->process_message(Message::command_flush));
    EXPECT_TRUE(transform_->process_message(Message::notify_begin_streaming));
    EXPECT_TRUE(transform_->process_message(Message::notify_start_of_stream));
  }

  // Serves events until `frames` pictures are fed (or events stop for a second), then drains.
  std::vector<Unit> run(int frames, bool noise = false, const std::function<void(int)>& before_feed = {}) {
    int fed = 0;
    while (fed < frames) {
      auto e = events_->get_event(1s);
      if (!e || !*e) break;
      ++events_seen;
      if ((*e)->type == kEventNeedInput) {
        if (before_feed) before_feed(fed);
        Sample s;
        s.texture = picture(device_, w_, h_, fed, noise);
        s.time = fed * kTick30;
        s.duration = kTick30;
        auto r = transform_->process_input(0, std::move(s));
        EXPECT_TRUE(r) << r.error();
        ++fed;
      } else if ((*e)->type == kEventHaveOutput) {
        take();
      }
    }
    EXPECT_TRUE(transform_->process_message(Message::notify_end_of_stream));
    while (take()) {
    }
    return std::move(units_);
  }

  bool take() {
    auto r = transform_->process_output(0);
    EXPECT_TRUE(r);
    if (!r || !*r) return false;
    units_.push_back({std::move((*r)->data), (*r)->time, (*r)->decode_time, (*r)->clean_point});
    return true;
  }

  Transform& transform() { return *transform_; }
  EventGenerator& events() { return *events_; }
  const DeviceRef& device() const { return device_; }
  int events_seen = 0;

 private:
  std::uint32_t w_, h_;
  DeviceRef device_;
  std::unique_ptr<Transform> transform_;
  std::shared_ptr<EventGenerator> events_;
  std::vector<Unit> units_;
};

TEST(X264Transform, ListedAsOneH264EncoderAndNoHevcEncoder) {
  ASSERT_TRUE(startup());
  auto h264 = enumerate_hardware_encoders(Codec::h264);
  ASSERT_TRUE(h264);
  ASSERT_EQ(h264->size(), 1u);
  EXPECT_EQ((*h264)[0]->friendly_name(), "x264 (CPU)");
  auto hevc = enumerate_hardware_encoders(Codec::hevc);
  ASSERT_TRUE(hevc);
  EXPECT_TRUE(hevc->empty());
}

TEST(X264Transform, EveryPictureComesOutInOrderWithItsTimeAndKeyFramesEveryTwoSeconds) {
  Encoder enc(320, 240, 30, 2'000'000);
  auto units = enc.run(90);
  ASSERT_EQ(units.size(), 90u);
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i].time, static_cast<std::int64_t>(i) * kTick30);
    // No B-frames: decode order is presentation order.
    EXPECT_EQ(units[i].decode_time, units[i].time);
    auto types = nal_types(units[i].data);
    ASSERT_FALSE(types.empty()) << "no start code";
    const bool idr = std::count(types.begin(), types.end(), 5) > 0;
    EXPECT_EQ(idr, i % 60 == 0);
    EXPECT_EQ(units[i].clean_point, idr);
    if (idr) {
      // Parameter sets ahead of every IDR, so a stream cut there decodes alone.
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
      EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
    }
  }
}

// A step down while it streams: every picture still comes out once, in order, with its time; the
// first picture of the new settings starts a new stream (an IDR with its parameter sets), whose
// key frames keep two seconds at the new rate. A setting it cannot take changes nothing.
TEST(X264Transform, ChangesPresetAndRateWhileStreaming) {
  Encoder enc(320, 240, 30, 2'000'000);
  EXPECT_FALSE(enc.transform().change_settings("warpspeed", 30, 1));
  EXPECT_FALSE(enc.transform().change_settings("ultrafast", 0, 1));
  auto units = enc.run(100, false, [&](int fed) {
    if (fed == 45) {
      EXPECT_TRUE(enc.transform().change_settings("ultrafast", 15, 1));
    }
  });
  ASSERT_EQ(units.size(), 100u);
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i].time, static_cast<std::int64_t>(i) * kTick30);
    EXPECT_EQ(units[i].decode_time, units[i].time);
    auto types = nal_types(units[i].data);
    const bool idr = std::count(types.begin(), types.end(), 5) > 0;
    EXPECT_EQ(idr, i == 0 || i == 45 || i == 75);
    if (idr) {
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    }
  }
}

TEST(X264Transform, RateStaysWithinTheBufferOnNoise) {
  const std::uint32_t bitrate = 500'000;
  Encoder enc(320, 240, 30, bitrate);
  auto units = enc.run(60, true);
  ASSERT_EQ(units.size(), 60u);
  std::size_t bytes = 0;
  for (auto& u : units) bytes += u.data.size();
  // Two seconds of pictures plus the one-second buffer, with a little slack.
  EXPECT_LT(bytes, static_cast<std::size_t>(3.3 * bitrate / 8)) << bytes;
}

TEST(X264Transform, RefusesWhatItCannotEncode) {
  auto t = *(*enumerate_hardware_encoders(Codec::h264))[0]->activate();
  EXPECT_FALSE(t->set_input_type(0, nv12(320, 240, 30), false)) << "input before output";
  EXPECT_FALSE(t->set_output_type(0, coded(320, 240, 30, 1'000'000, Subtype::hevc)));
  EXPECT_FALSE(t->set_output_type(0, coded(321, 240, 30, 1'000'000)));
  EXPECT_FALSE(t->set_output_type(0, coded(320, 240, 0, 1'000'000)));
  EXPECT_FALSE(t->set_output_type(0, coded(320, 240, 30, 0)));
  ASSERT_TRUE(t->set_output_type(0, coded(320, 240, 30, 1'000'000)));
  EXPECT_FALSE(t->set_input_type(0, nv12(640, 480, 30), true));
  EXPECT_FALSE(t->set_input_type(0, nv12(320, 240, 60), false));
  EXPECT_TRUE(t->set_input_type(0, nv12(320, 240, 30), false));
  EXPECT_EQ(t->current_input_type(0)->width, 320u);
}

TEST(X264Transform, RefusesInputItDidNotAskForOrFromAnotherDevice) {
  Encoder enc(320, 240, 30, 1'000'000);
  auto e = enc.events().get_event(1s);
  ASSERT_TRUE(e && *e);
  ASSERT_EQ((*e)->type, kEventNeedInput);
  struct Case {
    const char* name;
    TextureRef texture;
  } cases[] = {
      {"other device", picture(Device::create(), 320, 240, 0)},
      {"other size", picture(enc.device(), 160, 120, 0)},
  };
  for (auto& c : cases) {
    Sample s;
    s.texture = c.texture;
    EXPECT_FALSE(enc.transform().process_input(0, s)) << c.name;
  }
  // After end of stream nothing more is taken.
  ASSERT_TRUE(enc.transform().process_message(Message::notify_end_of_stream));
  Sample late;
  late.texture = picture(enc.device(), 320, 240, 1);
  EXPECT_FALSE(enc.transform().process_input(0, late));
}

TEST(X264Transform, TakesNoPictureBeforeTheStreamStarts) {
  auto t = *(*enumerate_hardware_encoders(Codec::h264))[0]->activate();
  auto device = Device::create();
  std::uint32_t token = 0;
  auto manager = *DeviceManager::create(token);
  EXPECT_FALSE(manager->reset_device(device, token + 1)) << "a wrong token";
  ASSERT_TRUE(manager->reset_device(device, token));
  ASSERT_TRUE(t->set_device_manager(manager));
  ASSERT_TRUE(t->set_output_type(0, coded(160, 120, 30, 500'000)));
  ASSERT_TRUE(t->set_input_type(0, nv12(160, 120, 30), false));
  Sample s;
  s.texture = picture(device, 160, 120, 0);
  auto r = t->process_input(0, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "编码器未在接收输入");
}

TEST(X264Transform, WrapRefusesAShortPicture) {
  auto device = Device::create();
  auto short_px = std::make_shared<std::vector<std::uint8_t>>(100);
  EXPECT_FALSE(wrap_texture(std::make_shared<Nv12Texture>(Nv12Texture{device, 320, 240, short_px})));
  EXPECT_FALSE(wrap_texture(nullptr));
  EXPECT_TRUE(wrap_texture(picture(device, 16, 16, 0)));
}

TEST(X264Transform, TestFaultsSwallowOutputButKeepAskingForPictures) {
  struct Case {
    const char* fault;
    std::size_t units;
  } cases[] = {{"silent", 0}, {"stall:3", 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    varo::platform::mft::testing::set_fault(c.fault);
    Encoder enc(160, 120, 30, 500'000);
    auto units = enc.run(20);
    EXPECT_EQ(units.size(), c.units);
    EXPECT_GE(enc.events_seen, 20);
  }
  varo::platform::mft::testing::set_fault("");
}

}  // namespace
