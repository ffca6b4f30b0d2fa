// Own capture path: encoder command lines and choice, access-unit cutting, the bounded unit
// channel, NV12 conversion and pointer blending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/capture/gpu_convert.hpp"
#include "media/capture/grab_pacer.hpp"
#include "media/capture/pointer_nv12.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/encode/ffmpeg.hpp"

using namespace varo::media::capture;
using namespace varo::media::encode;
using ffmpeg::EncoderKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the parts of the capture path in isolation, largely as tables of inputs with exact
// expected results. The stream tests build bytes with small helpers and feed them to a splitter or
// reader in blocks of several sizes, so state carried between calls is exercised. The pacing tests
// run the pacer in a simulated loop with invented time, and the encoder-choice tests start the
// fake ffmpeg as a child, steer it through environment variables and read back its call log. The
// environment belongs to the whole process, so a guard sets a variable for one scope and its
// destructor puts back what was there before.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable is overwritten.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Guards may nest on the same name: they are destroyed in reverse order, so the inner one gives
  // back the value the outer one had set.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  // Empty means the variable did not exist, which is restored with unsetenv. A variable that
  // existed with an empty value holds an empty string here and is set again.
  std::optional<std::string> old_;
};

// Joins with single spaces so that a whole command line compares as one string. An argument that
// itself contains a space cannot be told from two arguments.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- command lines

TEST(OwncapEncoderArgs, Table) {
  struct Case {
    ffmpeg::EncoderConfig cfg;
    EncoderKind kind;
    std::string expected;
  };
  // The output half that the rows share: delimiters are inserted before the access units, packets
  // are flushed at once, and the FLV muxer is told not to fill in duration and file size, since
  // standard output is a pipe and cannot be rewound.
  const std::string tail = " -bsf:v h264_metadata=aud=insert -flush_packets 1 -f flv -flvflags no_duration_filesize -";
  // The numbers follow from bitrate and frame rate. The maximum rate is 1.5 times the bitrate and
  // the buffer is one frame's share of it: 8,000,000 gives 12,000,000, and divided by 60 that is
  // 200,000. The edge rows show the limits: bitrate 0 still gets a buffer of 1000, 4,000,000,000 ×
  // 1.5 is capped at 4,294,967,295, and the key-frame distance equals the rate but is at least 2.
  // A scale filter appears when the two sizes differ.
  const Case cases[] = {
      {{1920, 1080, 1920, 1080, 60, 8'000'000, false},
       EncoderKind::Nvenc,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i - -c:v h264_nvenc "
       "-preset p1 -rc vbr -tune ull -zerolatency 1 -delay 0 -b:v 8000000 -maxrate 12000000 -bufsize 200000 -g 60" +
           tail},
      {{1920, 1080, 1280, 720, 60, 8'000'000, false},
       EncoderKind::Qsv,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i - -c:v h264_qsv "
       "-async_depth 1 -bf 0 -look_ahead 0 -vf scale=1280:720 -b:v 8000000 -maxrate 12000000 -bufsize 200000 -g 60" +
           tail},
      {{1280, 720, 1280, 720, 1, 0, false},
       EncoderKind::MfSw,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1280x720 -r 1 -i - -c:v libx264 "
       "-preset ultrafast -tune zerolatency -threads 3 -b:v 0 -maxrate 0 -bufsize 1000 -g 2" +
           tail},
      // The slices follow the size sent, not the size captured, and stay between 1 and 4.
      {{1280, 720, 3840, 2160, 30, 4'000'000, false},
       EncoderKind::MfSw,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1280x720 -r 30 -i - -c:v libx264 "
       "-preset ultrafast -tune zerolatency -threads 4 -vf scale=3840:2160 -b:v 4000000 -maxrate 6000000 "
       "-bufsize 200000 -g 30" +
           tail},
      {{1920, 1080, 640, 360, 30, 1'000'000, false},
       EncoderKind::MfSw,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i - -c:v libx264 "
       "-preset ultrafast -tune zerolatency -threads 2 -vf scale=640:360 -b:v 1000000 -maxrate 1500000 "
       "-bufsize 50000 -g 30" +
           tail},
      {{64, 64, 64, 64, 30, 1'000'000, false},
       EncoderKind::MfSw,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 64x64 -r 30 -i - -c:v libx264 "
       "-preset ultrafast -tune zerolatency -threads 1 -b:v 1000000 -maxrate 1500000 -bufsize 50000 -g 30" +
           tail},
      {{640, 360, 640, 360, 0, 4'000'000'000u, true},
       EncoderKind::Amf,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt bgra -s 640x360 -r 0 -i - -c:v h264_amf "
       "-usage lowlatency -latency 1 -rc vbr_latency -async_depth 1 -bf 0 -forced_idr 1 -b:v 4000000000 "
       "-maxrate 4294967295 -bufsize 4294967295 -g 2" +
           tail},
      {{1920, 1080, 1280, 720, 30, 4'000'000, false},
       EncoderKind::MfHw,
       "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i - -c:v h264_vaapi "
       "-vaapi_device /dev/dri/renderD128 -vf scale=1280:720,format=nv12,hwupload -b:v 4000000 -maxrate 6000000 "
       "-bufsize 200000 -g 30" +
           tail},
  };
  // Comparing the joined text makes the order part of the expectation, which matters because
  // ffmpeg applies options to the input or output file that follows them.
  for (const auto& c : cases) EXPECT_EQ(joined(ffmpeg::encoder_args(c.cfg, c.kind)), c.expected);
}

TEST(OwncapEncoderList, SecondWordAndOpenFailureTexts) {
  // Line endings are mixed on purpose: the lookup must cope with both CRLF and LF, and take the
  // name from the second word, after the flags.
  const std::string listing = "Encoders:\r\n V....D h264_nvenc  NVIDIA\r\n V..... H264_QSV x\n V..... x h264_amf\n";
  EXPECT_TRUE(ffmpeg::encoders_list_has(listing, "h264_nvenc"));
  EXPECT_TRUE(ffmpeg::encoders_list_has(listing, "h264_qsv"));   // letter case ignored
  EXPECT_FALSE(ffmpeg::encoders_list_has(listing, "h264_amf"));  // only as the third word
  // A prefix of a listed name is not a match; the whole word has to agree.
  EXPECT_FALSE(ffmpeg::encoders_list_has(listing, "h264_nv"));

  // A true result marks a failure that repeating will not cure. The choice tests further down show
  // the effect: an encoder with such a text is tried once, while "transient glitch" earns a second
  // trial. The first row shows that letter case is ignored.
  struct Case {
    const char* text;
    bool open_failure;
  } cases[] = {
      {"[h264_nvenc] CANNOT LOAD NVCUDA.DLL", true},
      {"Cannot load libcuda.so.1", true},
      {"Error while opening encoder for output stream #0:0", true},
      {"Device creation failed: -22.", true},
      {"Failed to create hardware device context", true},
      {"transient glitch", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(ffmpeg::is_encoder_open_failure(c.text), c.open_failure) << c.text;
}

TEST(OwncapLocate, OverrideComponentFolderAndMissing) {
  varo::testing::TempDir dir;
  // This is where the component copy is looked for under LOCALAPPDATA. A one-byte text file is
  // enough, since the lookup returns a path without needing a program that runs.
  auto comp = dir / "la/VaroVodorez/ffmpeg/bin/ffmpeg";
  varo::testing::write_file(comp, "x");
  std::filesystem::create_directories(dir / "folder");
  EnvGuard la("LOCALAPPDATA", (dir / "la").string());
  {
    // A component copy exists at this point, yet an override naming a missing file is an error and
    // does not fall back to that copy, so a mistyped path is noticed.
    EnvGuard e("VARO_SHARE_FFMPEG_EXE", (dir / "missing").string());
    EXPECT_EQ(ffmpeg::locate_ffmpeg().error(), "VARO_SHARE_FFMPEG_EXE 指向的文件不存在：" + (dir / "missing").string());
  }
  {
    // Existing is not enough for an override: a folder is refused too.
    EnvGuard e("VARO_SHARE_FFMPEG_EXE", (dir / "folder").string());
    EXPECT_FALSE(ffmpeg::locate_ffmpeg());
  }
  {
    // With both an override and a component copy present, the override wins.
    EnvGuard e("VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG);
    EXPECT_EQ(ffmpeg::locate_ffmpeg().value(), OWNCAP_FAKE_FFMPEG);
  }
  ::unsetenv("VARO_SHARE_FFMPEG_EXE");
  EXPECT_EQ(ffmpeg::locate_ffmpeg().value(), comp);  // the downloaded copy comes first
}

// Without the Windows-style variables the component folder follows the XDG data home, and is
// never a path relative to the working folder.
TEST(OwncapLocate, ComponentFolderWithoutLocalAppData) {
  varo::testing::TempDir dir;
  EnvGuard la("LOCALAPPDATA", "");
  EnvGuard ra("APPDATA", "");
  {
    EnvGuard xdg("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(ffmpeg::encoder_component_dir().value(), dir / "xdg/VaroVodorez/ffmpeg");
  }
  // Guards at function scope stay in force until the test ends, while those inside braces cover
  // one check. This way the base folders are taken away one after another: first the XDG data home
  // decides, then the home folder.
  EnvGuard xdg("XDG_DATA_HOME", "");
  {
    EnvGuard home("HOME", (dir / "home").string());
    EXPECT_EQ(ffmpeg::encoder_component_dir().value(), dir / "home/.local/share/VaroVodorez/ffmpeg");
  }
  EnvGuard home("HOME", "");
  EXPECT_FALSE(ffmpeg::encoder_component_dir());
}

// ---------------------------------------------------------------- access units

namespace {

// Builds one NAL unit with a start code of four or three bytes. The payload size does not count
// the header byte, so a payload of 40 gives 4 + 1 + 40 = 45 bytes.
Bytes nal(std::uint8_t header, std::size_t payload, bool four = true) {
  Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.push_back(header);
  // Payload bytes run from 0x80 to 0xBF and are never zero, so no start code can appear by
  // accident inside a unit and shift the expected cuts.
  for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(0x80 | (i & 0x3f)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(OwncapAccessUnits, CutWholeUnitsWhateverTheBlockSize) {
  // The low five bits of the header byte are the H.264 unit type: 9 delimiter, 7 and 8 parameter
  // sets, 5 key picture, 1 ordinary slice, 12 filler.
  const Bytes aud = nal(0x09, 1), sps = nal(0x67, 8), pps = nal(0x68, 4), idr = nal(0x65, 40);
  // The slice has a three-byte start code, so the shorter form must be passed through in the
  // unit's bytes unchanged.
  const Bytes slice = nal(0x41, 30, false), filler = nal(0x0c, 6);
  const Bytes u1 = cat({aud, sps, pps, idr});
  const Bytes u2 = cat({aud, slice});
  const Bytes only_aud = aud;
  // Delimiter and filler without a picture: like the lone delimiter, this must yield no unit.
  const Bytes aud_filler = cat({aud, filler});
  const Bytes u5 = cat({aud, sps, slice});  // SPS without IDR still counts as key
  const Bytes u6 = cat({aud, slice});       // last: no delimiter after it
  const Bytes junk{0xde, 0xad};             // before the first delimiter: discarded
  // Six delimited pieces follow the junk, but two of them hold no picture, which leaves the four
  // units expected below.
  const Bytes stream = cat({junk, u1, u2, only_aud, aud_filler, u5, u6});

  // Each run gets a new splitter, because it keeps unfinished bytes between feeds.
  auto run = [&](std::size_t block) {
    ffmpeg::AccessUnitSplitter sp;
    std::vector<ffmpeg::EncodedUnit> out;
    for (std::size_t i = 0; i < stream.size(); i += block) {
      auto part = std::span(stream).subspan(i, std::min(block, stream.size() - i));
      for (auto& u : sp.feed(part)) out.push_back(std::move(u));
    }
    // A unit's end is known when the next delimiter arrives. The last unit has none after it, so
    // finish has to release it.
    if (auto last = sp.finish()) out.push_back(std::move(*last));
    return out;
  };
  // One-byte blocks split every start code across feeds, and blocks of seven cut at shifting
  // places; the result must equal that of a single feed.
  for (std::size_t block : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    auto units = run(block);
    ASSERT_EQ(units.size(), 4u) << block;
    EXPECT_EQ(units[0].bytes, u1);
    EXPECT_TRUE(units[0].key_frame);
    EXPECT_EQ(units[1].bytes, u2);
    EXPECT_FALSE(units[1].key_frame);
    EXPECT_EQ(units[2].bytes, u5);
    EXPECT_TRUE(units[2].key_frame);
    EXPECT_EQ(units[3].bytes, u6);
    EXPECT_FALSE(units[3].key_frame);
  }
  // Offsets point at the start code and not at the header byte. The first unit has 6 + 13 + 9 + 45
  // = 73 bytes, so the delimiters are at 2 and 75.
  EXPECT_EQ(ffmpeg::find_delimiters(cat({junk, u1, u2})), (std::vector<std::size_t>{2, 2 + u1.size()}));
}

namespace {

// Writes the low n bytes of v, most significant first; higher bytes are lost. For example, 300 in
// two bytes is 0x01 0x2C.
Bytes be_bytes(std::size_t v, std::size_t n) {
  Bytes b;
  // Testing before the decrement lets the unsigned counter reach 0 and stop there, where a test
  // for i >= 0 would never end.
  for (std::size_t i = n; i-- > 0;) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// One FLV tag around `body`.
Bytes flv_tag(std::uint8_t type, const Bytes& body) {
  // The head is 1 type byte, 3 size bytes and 7 zero bytes, 11 in all. The size field counts the
  // body alone, while the trailing four-byte size counts head and body, hence the + 11.
  return cat({{type}, be_bytes(body.size(), 3), {0, 0, 0, 0, 0, 0, 0}, body, be_bytes(body.size() + 11, 4)});
}

// A video tag of NAL units (each without its start code), length-prefixed as FLV carries them.
Bytes flv_unit(bool key, std::initializer_list<Bytes> nals) {
  // The five bytes in front of the NAL units; the first one tells a key picture from an ordinary
  // one.
  Bytes body{static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  // Each unit goes behind its own four-byte length, which takes the place of the start code.
  for (const auto& n : nals) body = cat({body, be_bytes(n.size(), 4), n});
  return flv_tag(9, body);
}

// A NAL unit without its start code.
Bytes bare(std::uint8_t header, std::size_t payload) {
  // The default start code has four bytes, which is what the copy skips. The result is one byte
  // longer than the payload, because the header stays.
  const Bytes n = nal(header, payload);
  return Bytes(n.begin() + 4, n.end());
}

}  // namespace

TEST(OwncapFlvUnits, EachTagIsOneUnitTheMomentItIsWhole) {
  const Bytes aud = bare(0x09, 1), sps = bare(0x67, 8), pps = bare(0x68, 4), idr = bare(0x65, 40);
  const Bytes slice = bare(0x41, 30), sei = bare(0x06, 5);
  // The decoder configuration that the sequence tag carries: each parameter set sits behind a
  // two-byte length, unlike the four-byte lengths in picture tags.
  const Bytes record =
      cat({{1, 0x64, 0, 0x1f, 0xff, 0xe1}, be_bytes(sps.size(), 2), sps, {1}, be_bytes(pps.size(), 2), pps});
  const Bytes header = cat({{'F', 'L', 'V', 1, 1, 0, 0, 0, 9}, {0, 0, 0, 0}});
  const Bytes script = flv_tag(18, Bytes(20, 0x02));
  // Yields no unit itself, but the reader must remember its parameter sets for the key frame that
  // follows.
  const Bytes sequence = flv_tag(9, cat({{0x17, 0, 0, 0, 0}, record}));
  const Bytes key = flv_unit(true, {aud, sei, idr});
  const Bytes inter = flv_unit(false, {aud, slice});
  const Bytes only_aud = flv_unit(false, {aud});
  const Bytes cut_short = flv_tag(9, cat({{0x27, 1, 0, 0, 0}, be_bytes(99, 4), slice}));  // says 99, holds 31
  // An intact picture follows the damaged tag on purpose: the bad length lies inside a tag whose
  // own size is right, so the reader can skip that tag and stay in step.
  const Bytes stream = cat({header, script, sequence, key, inter, only_aud, cut_short, inter});

  // The expected form: the length prefixes become four-byte start codes.
  auto annex_b = [](std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) out = cat({out, {0, 0, 0, 1}, n});
    return out;
  };
  // The key frame gets the header's parameter sets after its delimiter; a unit of nothing but a
  // delimiter, and one whose lengths run past its tag, give nothing.
  const std::vector<Bytes> want{annex_b({aud, sps, pps, sei, idr}), annex_b({aud, slice}), annex_b({aud, slice})};
  const std::vector<bool> want_key{true, false, false};
  for (std::size_t block : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    // A new reader for each block size, since parameter sets and partial tags are kept between
    // feeds.
    ffmpeg::FlvUnitReader reader;
    std::vector<ffmpeg::EncodedUnit> out;
    for (std::size_t i = 0; i < stream.size(); i += block) {
      auto part = std::span(stream).subspan(i, std::min(block, stream.size() - i));
      for (auto& u : reader.feed(part)) out.push_back(std::move(u));
    }
    // The count is asserted first because the loop below indexes both lists.
    ASSERT_EQ(out.size(), want.size()) << block;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(out[i].bytes, want[i]) << block << " unit " << i;
      EXPECT_EQ(out[i].key_frame, want_key[i]) << block << " unit " << i;
    }
    // A unit length that overruns its tag costs that picture and does not mark the stream as
    // broken.
    EXPECT_TRUE(reader.intact());
  }

  // A unit comes out with its own last byte: the next unit is not waited for.
  ffmpeg::FlvUnitReader reader;
  const Bytes upto_key = cat({header, script, sequence, key});
  // The byte held back is the last of the four-byte size behind the tag, so a unit is released
  // once that trailer is complete as well.
  EXPECT_TRUE(reader.feed(std::span(upto_key).first(upto_key.size() - 1)).empty());
  EXPECT_EQ(reader.feed(std::span(upto_key).last(1)).size(), 1u);
}

TEST(OwncapFlvUnits, AStreamOutOfStepGivesNothingMore) {
  const Bytes inter = flv_unit(false, {bare(0x09, 1), bare(0x41, 30)});
  const Bytes header = cat({{'F', 'L', 'V', 1, 1, 0, 0, 0, 9}, {0, 0, 0, 0}});
  struct Case {
    const char* name;
    Bytes stream;
  };
  // Each row is damaged at a level where the start of the next tag can no longer be relied on. The
  // last one claims 0xFFFFFF = 16,777,215 bytes and is refused from its size field, without
  // waiting for a body that long.
  const Case cases[] = {
      {"not FLV", cat({Bytes{'G', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}, inter})},
      {"header size past the limit", cat({Bytes{'F', 'L', 'V', 1, 1, 0, 0, 0x10, 0, 0, 0, 0, 0}, inter})},
      {"encrypted tag", cat({header, Bytes{0x29, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}, inter})},
      {"tag larger than any unit", cat({header, Bytes{9, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0}, inter})},
  };
  for (const auto& c : cases) {
    ffmpeg::FlvUnitReader reader;
    EXPECT_TRUE(reader.feed(c.stream).empty()) << c.name;
    EXPECT_FALSE(reader.intact()) << c.name;
    // A whole, valid tag still gives nothing: once out of step, the reader stays so for good.
    EXPECT_TRUE(reader.feed(inter).empty()) << c.name;
  }
}

TEST(OwncapChannel, FullChannelDropsUntilNextKeyFrame) {
  // With room for two units, the queue runs: 1 and 2 enter, 3 is dropped, 1 is taken out, 4 is
  // dropped, 5 enters as a key frame, 6 is dropped. That leaves 2 and 5, with three drops.
  ffmpeg::UnitChannel<ffmpeg::EncodedUnit> ch(2);
  using P = ffmpeg::UnitChannel<ffmpeg::EncodedUnit>::Push;
  // The one-byte body serves as a label, so the pops below can tell which units survived.
  auto unit = [](std::uint8_t tag, bool key) { return ffmpeg::EncodedUnit{{tag}, key}; };
  EXPECT_EQ(ch.push(unit(1, true)), P::Sent);
  EXPECT_EQ(ch.push(unit(2, false)), P::Sent);
  EXPECT_EQ(ch.push(unit(3, false)), P::Dropped);  // full
  ch.try_pop();
  EXPECT_EQ(ch.push(unit(4, false)), P::Dropped);  // room again, but its reference was lost
  EXPECT_EQ(ch.push(unit(5, true)), P::Sent);
  EXPECT_EQ(ch.push(unit(6, false)), P::Dropped);  // full again
  EXPECT_EQ(ch.dropped(), 3u);
  EXPECT_EQ(ch.try_pop()->bytes, Bytes{2});
  EXPECT_EQ(ch.try_pop()->bytes, Bytes{5});
  ch.close_sender();
  // An empty channel and a finished one both pop nothing; the flag tells them apart. Here the
  // queue is drained and the sender closed.
  bool disconnected = false;
  EXPECT_FALSE(ch.try_pop(&disconnected));
  EXPECT_TRUE(disconnected);
  ch.close_receiver();
  // With the receiver gone even a key frame is refused, and with a result other than Dropped, so
  // the sending side can stop.
  EXPECT_EQ(ch.push(unit(7, true)), P::Closed);
}

// ---------------------------------------------------------------- session arithmetic

TEST(OwncapSession, BudgetAndKeyFrameLateness) {
  using namespace std::chrono_literals;
  // The budget is 1.5 times the bitrate, kept between 2,000,000 and 16,000,000: 20,000,000 would
  // give 30,000,000 and is capped. Lateness is the key-frame distance in time plus 400 ms. At 30
  // fps that is 30 frames, 1 s; at 1 fps the distance is still 2 frames, so 2 s and a limit of
  // 2400 ms. A rate of 0 counts as 1.
  struct Case {
    std::uint32_t fps, requested_bitrate;
    std::uint64_t budget;
    std::chrono::milliseconds lateness;
  } cases[] = {
      {30, 8'000'000, 12'000'000, 1400ms},  {30, 1'500'000, 2'250'000, 1400ms}, {30, 500'000, 2'000'000, 1400ms},
      {30, 20'000'000, 16'000'000, 1400ms}, {2, 4'000'000, 6'000'000, 1400ms},  {1, 4'000'000, 6'000'000, 2400ms},
      {0, 4'000'000, 6'000'000, 2400ms},
  };
  for (auto& c : cases) {
    // The floor of 1,000,000 is applied here, before the call. The 500,000 row therefore goes in
    // as 1,000,000, gives 1,500,000 and ends at the lower limit of 2,000,000.
    auto l = self_capture::session_limits(c.fps, std::max<std::uint32_t>(c.requested_bitrate, 1'000'000));
    EXPECT_EQ(l.send_budget, c.budget) << c.requested_bitrate;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(l.key_frame_lateness), c.lateness) << c.fps;
  }
  EXPECT_EQ(self_capture::session_limits(0, 1'000'000).frame_interval, std::chrono::seconds(1));
}

// ---------------------------------------------------------------- when the screen is grabbed

namespace {

using PacerClock = GrabPacer::Clock;
constexpr auto kInterval = std::chrono::microseconds(33'333);  // 30 fps
constexpr auto kLook = std::chrono::milliseconds(4);           // the capture loop's look at the drawing

// Turns test milliseconds into a point on the pacer's clock, counted from its epoch, so no real
// time enters these tests.
PacerClock::time_point at_ms(double ms) {
  return PacerClock::time_point{} + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
}

// One simulated grab: its instant, and whether a drawing seen by the loop led to it or coincided
// with it.
struct Grab {
  PacerClock::time_point when;
  bool after_drawing;
};

// The capture loop on a simulated clock: it looks at the screen's drawing every `kLook` while an
// interval is open, and a grab takes `cost`. `draws` are the instants the screen was drawn; a look
// sees what was drawn since the last look that saw something.
std::vector<Grab> drive(PacerClock::time_point start, PacerClock::time_point end,
                        const std::vector<PacerClock::time_point>& draws, bool watches,
                        PacerClock::duration cost = std::chrono::milliseconds(2)) {
  GrabPacer pacer(start, kInterval, true);
  std::vector<Grab> grabs;
  // Moves forward when a grab follows a drawing. Several drawings between two grabs therefore
  // count as one, and a drawing made while the pacer waits is still found when the next interval
  // opens.
  auto seen = start;
  auto t = start;
  while (t < end) {
    const auto state = pacer.at(t);
    // In the waiting phase the loop sleeps right up to this instant; in the open phase it is
    // shortened below so that the screen is looked at again.
    auto until = state.until;
    const bool drawn = watches && std::any_of(draws.begin(), draws.end(), [&](auto d) { return d > seen && d <= t; });
    // At the interval's end a picture is taken whether or not anything was drawn.
    bool grab = state.phase == GrabPacer::Phase::Due;
    if (state.phase == GrabPacer::Phase::Open) {
      // A screen that cannot report drawing is grabbed as soon as the interval opens, since
      // waiting would gain nothing.
      grab = !watches || drawn;
      until = std::min(until, t + kLook);
    }
    if (grab) {
      if (drawn) seen = t;
      grabs.push_back({t, drawn});
      // Tells the pacer that this interval has its picture. Without the call the same interval
      // would be served again on the next turn.
      pacer.grabbed();
      t += cost;
      continue;
    }
    t = until;
  }
  return grabs;
}

std::vector<PacerClock::time_point> draws_every(double first_ms, double period_ms, double end_ms) {
  std::vector<PacerClock::time_point> v;
  for (double t = first_ms; t < end_ms; t += period_ms) v.push_back(at_ms(t));
  return v;
}

// The intervals on the grid from `start` that hold a grab; each must hold one at most.
std::vector<std::int64_t> intervals_of(const std::vector<Grab>& grabs, PacerClock::time_point start) {
  std::vector<std::int64_t> v;
  // Dividing two durations gives a whole number, the index of the interval. Two equal neighbours
  // in the list mean one interval was grabbed twice.
  for (const auto& g : grabs) v.push_back((g.when - start) / kInterval);
  return v;
}

}  // namespace

// A picture drawn at any phase against the capture's grid is grabbed within one look of being
// drawn, once, and one interval gets one picture: the grab follows the drawing, not a tick.
TEST(OwncapGrabPacer, GrabsJustAfterTheScreenIsDrawn) {
  const auto start = at_ms(1000);
  for (double phase : {0.5, 7.0, 16.0, 25.0, 32.0}) {
    // The first drawing comes one interval plus the phase after the start, inside the first
    // interval the pacer opens, and the drawings then repeat at the capture's own period.
    const auto draws = draws_every(1000 + kInterval.count() / 1000.0 + phase, kInterval.count() / 1000.0, 4000);
    const auto grabs = drive(start, at_ms(4000), draws, true);
    std::size_t matched = 0;
    for (const auto& d : draws) {
      auto g = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.when >= d; });
      // A drawing close to the end of the simulated time may have no grab after it; the count
      // after the loop allows one such miss.
      if (g == grabs.end()) continue;
      ++matched;
      EXPECT_TRUE(g->after_drawing) << phase;
      // The loop looks every 4 ms while the interval is open, so a drawing waits at most that
      // long.
      EXPECT_LE(g->when - d, kLook) << phase;
    }
    EXPECT_GE(matched + 1, draws.size()) << phase;
    auto iv = intervals_of(grabs, start);
    EXPECT_EQ(std::adjacent_find(iv.begin(), iv.end()), iv.end()) << phase;  // never two in one interval
  }
}

// Whatever the screen does, the capture keeps the share's rate: a screen drawn twice as fast still
// gives one picture per interval, a screen that is not drawn gives one at each interval's end (the
// pointer moves without drawing), and one that cannot tell is grabbed at each interval's start.
TEST(OwncapGrabPacer, OnePicturePerIntervalWhateverTheScreenDoes) {
  const auto start = at_ms(1000);
  const auto end = start + 90 * kInterval;
  struct Case {
    const char* name;
    std::vector<PacerClock::time_point> draws;
    bool watches;
    bool after_drawing;  // every grab after the first
  } cases[] = {
      {"drawn at 60 Hz", draws_every(1000.2, 1000.0 / 60, 4100), true, true},
      {"never drawn", {}, true, false},
      {"cannot tell", draws_every(1000.2, 1000.0 / 60, 4100), false, false},
  };
  for (const auto& c : cases) {
    const auto grabs = drive(start, end, c.draws, c.watches);
    auto iv = intervals_of(grabs, start);
    EXPECT_EQ(std::adjacent_find(iv.begin(), iv.end()), iv.end()) << c.name;
    // The first interval opens one interval after the start. Grabs at interval starts then fall on
    // grid points 1 to 89, which makes 89. The screen that is never drawn has its first grab at
    // the end of that interval, on point 2, which makes 88.
    EXPECT_GE(grabs.size(), 88u) << c.name;
    EXPECT_LE(grabs.size(), 90u) << c.name;
    // Starts at the second grab: the first one depends on what was drawn before the first interval
    // opened.
    for (std::size_t i = 1; i < grabs.size(); ++i) {
      EXPECT_EQ(grabs[i].after_drawing, c.after_drawing) << c.name << " grab " << i;
      // On the grid: at an interval's start (the end of the one before, for a screen not drawn).
      EXPECT_EQ((grabs[i].when - start) % kInterval, PacerClock::duration::zero()) << c.name << " grab " << i;
    }
  }
}

TEST(OwncapGrabPacer, LateLoopCatchesUpThreePicturesThenStartsAgain) {
  using P = GrabPacer::Phase;
  // Intervals of 30 ms from time 0: the pacer waits through the first 30 ms, and the first picture
  // belongs to 30–60.
  GrabPacer p(at_ms(0), std::chrono::milliseconds(30), true);
  EXPECT_EQ(p.at(at_ms(10)).phase, P::Wait);
  EXPECT_EQ(p.at(at_ms(10)).until, at_ms(30));
  auto s = p.at(at_ms(30));
  EXPECT_EQ(s.phase, P::Open);
  EXPECT_EQ(s.until, at_ms(60));
  EXPECT_EQ(p.at(at_ms(60)).phase, P::Due);  // nothing drawn: grabbed at the end
  p.grabbed();
  // A write held the loop for two intervals: the missed pictures follow back to back.
  EXPECT_EQ(p.at(at_ms(125)).phase, P::Due);
  // This picture serves 60–90, which had ended long before 125; the next one, at 126, serves
  // 90–120. At 127 the loop is inside 120–150 and back on the grid.
  p.grabbed();
  EXPECT_EQ(p.at(at_ms(126)).phase, P::Due);
  p.grabbed();
  s = p.at(at_ms(127));
  EXPECT_EQ(s.phase, P::Open);
  EXPECT_EQ(s.until, at_ms(150));
  p.grabbed();
  // Held for more than three intervals: the schedule starts again where the loop is.
  s = p.at(at_ms(400));
  // The next interval would have begun at 150, 250 ms ago and more than three intervals of 30 ms.
  // The missed pictures are given up and a new grid starts at 400, which is why the end is 430 and
  // not 420.
  EXPECT_EQ(s.phase, P::Open);
  EXPECT_EQ(s.until, at_ms(430));
}

// ---------------------------------------------------------------- encoder choice (fake ffmpeg)

namespace {

// Points the encoder lookup at the fake and gives it a private call log. The folder is declared
// first because the guards build their paths from it; it is also destroyed last, after the
// variables are restored.
struct FakeFfmpeg {
  varo::testing::TempDir dir;
  EnvGuard exe{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG};
  EnvGuard la{"LOCALAPPDATA", (dir / "la").string()};
  EnvGuard calls{"OWNCAP_FAKE_CALLS", (dir / "calls.txt").string()};
  // The fake appends one line per run, so this is the order of the runs. If it never ran, the file
  // is missing and the list is empty.
  std::vector<std::string> call_lines() {
    std::ifstream in(dir / "calls.txt");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

const std::string kNote = self_capture::kBitrateNote;

}  // namespace

TEST(OwncapChoice, PreferenceOrderReasonsAndChain) {
  struct Case {
    const char* name;
    const char* encoders;
    const char* trial_ok;
    // Without a value the order of preference decides; with one, the named encoder comes first.
    std::optional<std::string> setting;
    EncoderKind kind;
    std::string reason;
    // The encoders left to fall back on at run time, in order of preference. They have not been
    // tried yet; those whose trial failed are left out.
    std::vector<EncoderKind> chain;
    // Pins down how many child processes a choice costs: one listing, then trials up to the first
    // success. Software is taken without a trial.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"setting in capitals with blanks",
       "h264_nvenc,h264_qsv,h264_amf,h264_vaapi,libx264",
       "h264_nvenc",
       " NVENC ",
       EncoderKind::Nvenc,
       "自动选择硬件编码：NVIDIA NVENC（已实测出包）",
       {EncoderKind::Qsv, EncoderKind::Amf, EncoderKind::MfHw, EncoderKind::MfSw},
       {"list", "trial h264_nvenc"}},
      {"exact setting first",
       "h264_nvenc,h264_qsv,h264_amf,h264_vaapi,libx264",
       "h264_nvenc,h264_qsv,h264_amf",
       "amf",
       EncoderKind::Amf,
       "按设置使用 AMD AMF（已实测出包）",
       {EncoderKind::Nvenc, EncoderKind::Qsv, EncoderKind::MfHw, EncoderKind::MfSw},
       {"list", "trial h264_amf"}},
      {"permanent failures are not retried",
       "h264_nvenc,h264_vaapi,libx264",
       "",
       std::nullopt,
       EncoderKind::MfSw,
       "没有可用硬件编码器（NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x1] Cannot load libcuda.so.1 | Error initializing "
       "output stream 0:0 -- Error while opening encoder for output stream #0:0；VAAPI 硬件编码器 试编码失败：[h264_vaapi "
       "@ 0x1] Cannot load libcuda.so.1 | Error initializing output stream 0:0 -- Error while opening encoder for "
       "output stream #0:0），改用软件编码",
       {},
       {"list", "trial h264_nvenc", "trial h264_vaapi"}},
      {"software by setting keeps hardware as fallback",
       "h264_qsv,h264_vaapi,libx264",
       "",
       "mf-sw",
       EncoderKind::MfSw,
       "按设置使用 软件编码（libx264）",
       {EncoderKind::Qsv, EncoderKind::MfHw},
       {"list"}},
      {"hardware row with the bitrate note",
       "h264_vaapi,libx264",
       "h264_vaapi",
       std::nullopt,
       EncoderKind::MfHw,
       "自动选择硬件编码：VAAPI 硬件编码器（已实测出包）；" + kNote,
       {EncoderKind::MfSw},
       {"list", "trial h264_vaapi"}},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so the call log starts empty and one row's runs cannot show up in
    // the next.
    FakeFfmpeg fake;
    EnvGuard enc("OWNCAP_FAKE_ENCODERS", c.encoders);
    EnvGuard ok("OWNCAP_FAKE_TRIAL_OK", c.trial_ok);
    auto r = self_capture::choose_encoder(c.setting);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
    EXPECT_EQ(r->fallback, c.chain) << c.name;
    // This catches a choice that ends at the right encoder by a longer way, for instance by trying
    // rows after the first success.
    EXPECT_EQ(fake.call_lines(), c.calls) << c.name;
  }
}

TEST(OwncapChoice, RetriedOnceAndExhaustion) {
  {
    FakeFfmpeg fake;
    // No software encoder is listed, so once the hardware row has failed there is nothing left and
    // the choice must fail.
    EnvGuard enc("OWNCAP_FAKE_ENCODERS", "h264_qsv");
    EnvGuard flaky("OWNCAP_FAKE_TRIAL_FLAKY", "h264_qsv");
    auto r = self_capture::choose_encoder(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "本机没有可用的 H.264 编码器（候选逐一试编码均失败：Intel Quick Sync 试编码失败：[h264_qsv @ 0x1] transient "
        "glitch；重试仍失败：Intel Quick Sync 试编码失败：[h264_qsv @ 0x1] transient glitch）");
    // A message not recognised as permanent gets exactly one more trial. Both outcomes are quoted
    // in the error, with the line ending of the fake's message removed.
    EXPECT_EQ(fake.call_lines(), (std::vector<std::string>{"list", "trial h264_qsv", "trial h264_qsv"}));
  }
  {
    FakeFfmpeg fake;
    // An encoder that ffmpeg lists but this code has no row for is not a candidate, so the list of
    // candidates stays empty and the error says so.
    EnvGuard enc("OWNCAP_FAKE_ENCODERS", "h264_omx");
    auto r = self_capture::choose_encoder(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "本机没有可用的 H.264 编码器（候选逐一试编码均失败：候选列表为空）");
  }
}

// ---------------------------------------------------------------- NV12 conversion

TEST(OwncapNv12, FlatColoursBt709StudioRange) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118}, {128, 128, 128, 126, 128, 128},
  };
  for (auto& c : cases) {
    // Halves the size in both directions, so the colours pass through the scaler as well as the
    // conversion; the comparisons below allow a difference of 2.
    auto conv = gpu_convert::Nv12Converter::create(64, 48, 32, 24, 30);
    ASSERT_TRUE(conv);
    Bytes img(64 * 48 * 4);
    for (std::size_t i = 0; i < img.size(); i += 4) {
      img[i] = c.b;
      img[i + 1] = c.g;
      img[i + 2] = c.r;
      // The fourth byte is padding. Zero shows that it is not taken for transparency, which would
      // turn the colours black.
      img[i + 3] = 0;
    }
    auto out = (*conv)->convert_to_bytes(img.data(), 64 * 4);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 32u * 24 * 3 / 2);
    const auto& f = *out;
    // Centre samples: away from any edge effects of the scaler.
    EXPECT_NEAR(f[12 * 32 + 16], c.y, 2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // The chroma plane starts after 32 × 24 = 768 luma bytes. Its rows are also 32 bytes long but
    // cover two picture rows, so row 6 is the middle. U and V alternate, with U on the even byte.
    EXPECT_NEAR(f[32 * 24 + 6 * 32 + 16], c.u, 2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(f[32 * 24 + 6 * 32 + 17], c.v, 2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Every output byte against the fixed-point BT.709 sums, for widths that do and do not fill the
// wide path's eight columns, a padded stride, a dropped odd row and column, and pixels at 0 and 255
// where the colour differences clamp.
TEST(OwncapNv12, EveryByteMatchesTheFixedPointSumsAtEveryWidth) {
  // Weights scaled by 65,536, plus the offset 16 and half a unit for rounding. White sums to
  // 15,433,764, which shifts down to 235; black gives 16.
  auto luma = [](int r, int g, int b) { return (11966 * r + 40254 * g + 4064 * b + (16 << 16) + (1 << 15)) >> 16; };
  // Takes sums over four pixels, so the shift is 18: 16 for the scale of the weights and 2 for the
  // average. A pure blue block has 28784 × 1020 plus offset and rounding = 63,045,184, which
  // shifts down to 240.
  auto diff = [](int kr, int kg, int kb, int sr, int sg, int sb) {
    return std::clamp((kr * sr + kg * sg + kb * sb + (128 << 18) + (1 << 17)) >> 18, 0, 255);
  };
  struct Case {
    std::uint32_t width, height;
    bool extremes;
  } cases[] = {{2, 2, false},  {6, 3, false}, {8, 2, false},    {14, 4, false}, {16, 6, true},
               {17, 5, false}, {64, 4, true}, {1921, 3, false}, {1920, 2, true}};
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The result is taken from the higher bits, because the low bits of a generator of this kind
    // repeat after a few steps.
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (const auto& c : cases) {
    // Twelve bytes of padding per row. They are filled with test data too, so code that assumes
    // tightly packed rows reads wrong pixels.
    const int stride = static_cast<int>(c.width * 4 + 12);
    Bytes img(static_cast<std::size_t>(stride) * c.height);
    for (auto& b : img) b = c.extremes ? ((next() & 1) ? 255 : 0) : next();
    // An odd last row or column has no partner for a chroma block and is left out: 17×5 becomes
    // 16×4.
    const std::uint32_t w = c.width & ~1u, h = c.height & ~1u;
    // Filled with a marker value, so that bytes the conversion leaves unwritten are likely to
    // differ from the expected sums.
    Bytes out(w * h * 3 / 2, 0xAA);
    gpu_convert::bgrx_to_nv12(img.data(), stride, c.width, c.height, out.data());
    auto px = [&](std::uint32_t x, std::uint32_t y, int k) { return int(img[y * stride + x * 4 + k]); };
    // Counts all the mismatches but prints the first three of each case, so that one broken
    // formula does not flood the output.
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if (out[y * w + x] != luma(px(x, y, 2), px(x, y, 1), px(x, y, 0)) && wrong++ < 3)
          ADD_FAILURE() << c.width << "x" << c.height << ": luma at " << x << "," << y;
    for (std::uint32_t y = 0; y < h; y += 2)
      for (std::uint32_t x = 0; x < w; x += 2) {
        int s[3] = {};
        // The neighbours at x + 1 and y + 1 lie inside the picture because both sizes were made
        // even.
        for (int k = 0; k < 3; ++k) s[k] = px(x, y, k) + px(x + 1, y, k) + px(x, y + 1, k) + px(x + 1, y + 1, k);
        const std::size_t at = w * h + (y / 2) * w + x;
        if ((out[at] != diff(-6596, -22189, 28784, s[2], s[1], s[0]) ||
             out[at + 1] != diff(28784, -26145, -2639, s[2], s[1], s[0])) &&
            wrong++ < 3)
          ADD_FAILURE() << c.width << "x" << c.height << ": chroma at " << x << "," << y;
      }
    EXPECT_EQ(wrong, 0) << c.width << "x" << c.height;
  }
}

TEST(OwncapNv12, OutputSizes) {
  auto conv = gpu_convert::Nv12Converter::create(1920, 1080, 1280, 720, 30);
  ASSERT_TRUE(conv);
  // The buffer follows the output size and not the source: 1280 × 720 × 3 / 2 = 1,382,400 bytes.
  EXPECT_EQ((*conv)->bytes().size(), 1'382'400u);
  // Rounds down to an even number but not below 2, so even a size of 0 leaves one whole chroma
  // block.
  EXPECT_EQ(gpu_convert::even_size(3), 2u);
  EXPECT_EQ(gpu_convert::even_size(0), 2u);
  EXPECT_EQ(gpu_convert::even_size(1281), 1280u);
}

// ---------------------------------------------------------------- pointer blending

namespace {

struct Frame {
  std::uint32_t w, h;
  Bytes b;
  Frame(std::uint32_t w_, std::uint32_t h_, std::uint8_t y = 16, std::uint8_t uv = 128)
      : w(w_), h(h_), b(w_ * h_ * 3 / 2, uv) {
    // The constructor filled the whole buffer with the chroma value; the first w × h bytes are now
    // overwritten with luma.
    std::fill(b.begin(), b.begin() + w * h, y);
  }
  std::uint8_t Y(std::uint32_t x, std::uint32_t y) const { return b[y * w + x]; }
  // Both columns of a pair and both rows of a pair read the same sample: (4, 4) and (5, 5) share
  // one.
  std::uint8_t U(std::uint32_t x, std::uint32_t y) const { return b[w * h + (y / 2) * w + (x & ~1u)]; }
  std::uint8_t V(std::uint32_t x, std::uint32_t y) const { return b[w * h + (y / 2) * w + (x & ~1u) + 1]; }
};

// An opaque patch in one colour, stored as blue, green, red, alpha. A negative position is allowed
// and puts part of the patch outside the frame.
pointer_nv12::PointerPatch solid(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                                 std::uint8_t g, std::uint8_t b) {
  pointer_nv12::PointerPatch p{x, y, w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), {b, g, r, 255});
  return p;
}

}  // namespace

TEST(OwncapPointer, LumaTakesThePointerColour) {
  struct Case {
    std::uint8_t r, g, b;
    int luma;
  } cases[] = {{255, 255, 255, 235}, {0, 0, 0, 16}, {255, 0, 0, 63}, {0, 0, 255, 32}};
  for (auto& c : cases) {
    // The starting luma of 100 differs from the results in the table, so a black pointer is seen
    // to be drawn as well.
    Frame f(16, 16, 100);
    pointer_nv12::draw_pointer_nv12(f.b, 16, 16, 16, 16, solid(4, 4, 2, 2, c.r, c.g, c.b));
    EXPECT_EQ(f.Y(4, 4), c.luma);
    EXPECT_EQ(f.Y(5, 5), c.luma);
    EXPECT_EQ(f.Y(6, 4), 100);  // outside the patch
  }
}

TEST(OwncapPointer, ChromaBlendsByCoverage) {
  // Pure red: Cb = (0 − 54.213) × 224/255 × 0.5389 + 128 ≈ 102.34, Cr = (255 − 54.213) × 224/255 × 0.635 + 128 ≈ 240.0.
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    int u, v;  // of the block at (4, 4)
  } cases[] = {
      {4, 4, 2, 2, 102, 240},  // full block
      {5, 5, 1, 1, 122, 156},  // one pixel of four: a quarter of the way
      {4, 4, 2, 1, 115, 184},  // half
  };
  for (auto& c : cases) {
    Frame f(16, 16);
    // Starting from 128, one covered pixel of four moves U by a quarter of (102.34 − 128) to
    // 121.6, rounded to 122, and V by a quarter of 112 to 156. Two pixels move them half way, to
    // 115 and 184.
    pointer_nv12::draw_pointer_nv12(f.b, 16, 16, 16, 16, solid(c.x, c.y, c.w, c.h, 255, 0, 0));
    EXPECT_EQ(f.U(4, 4), c.u) << c.w << "x" << c.h;
    EXPECT_EQ(f.V(4, 4), c.v) << c.w << "x" << c.h;
    // The block to the left must keep its colour: chroma changes in the blocks the patch touches.
    EXPECT_EQ(f.U(2, 4), 128);
  }
}

TEST(OwncapPointer, ClippingScalingAndShortPatches) {
  {  // half outside the left edge
    Frame f(16, 16);
    // The patch covers columns −2 to 1, so its right half lands on columns 0 and 1, and column 2
    // stays black.
    auto p = solid(-2, 0, 4, 2, 255, 255, 255);
    pointer_nv12::draw_pointer_nv12(f.b, 16, 16, 16, 16, p);
    EXPECT_EQ(f.Y(0, 0), 235);
    EXPECT_EQ(f.Y(1, 1), 235);
    EXPECT_EQ(f.Y(2, 0), 16);
  }
  {  // output half the source size: 32×32 covers 16×16, each frame pixel takes the patch pixel at twice its offset
    Frame f(64, 64);
    pointer_nv12::PointerPatch p{32, 32, 32, 32, {}};
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 32; ++x) {
        // The stripes show how the patch is scaled. Frame column 17 is source column 34, patch
        // column 2, which is white; an average of neighbouring columns would come out grey instead
        // of 235.
        std::uint8_t v = (x % 2 == 0) ? 255 : 0;  // odd source columns black, even white
        p.pixels.insert(p.pixels.end(), {v, v, v, 255});
      }
    // The last two sizes are those of the source. The patch position is given in source pixels, so
    // 32 in a source of 128 becomes 16 in a frame of 64.
    pointer_nv12::draw_pointer_nv12(f.b, 64, 64, 128, 128, p);
    for (std::uint32_t x = 16; x < 32; ++x) EXPECT_EQ(f.Y(x, 20), 235) << x;
    EXPECT_EQ(f.Y(15, 20), 16);
    EXPECT_EQ(f.Y(32, 20), 16);
  }
  {  // a pixel buffer shorter than width × height × 4 draws nothing
    Frame f(16, 16);
    auto p = solid(0, 0, 4, 4, 255, 255, 255);
    // One missing byte rejects the whole patch. The first pixel's data is still present, yet it
    // must not be drawn.
    p.pixels.resize(p.pixels.size() - 1);
    pointer_nv12::draw_pointer_nv12(f.b, 16, 16, 16, 16, p);
    EXPECT_EQ(f.Y(0, 0), 16);
  }
}

TEST(OwncapPointer, ShapeComposition) {
  using desktop_capture::PointerKind;
  {  // monochrome 8×4 (two masks of 2 rows): AND/XOR combinations on a grey patch
    desktop_capture::PointerShape s{PointerKind::Monochrome, 8, 4, 1, 0, 0, {0xF0, 0xF0, 0xCC, 0xCC}};
    // columns 0..3: AND 1; 4..7: AND 0. XOR 1100 1100: columns 0,1,4,5 set.
    Bytes patch(8 * 2 * 4, 100);
    desktop_capture::composite_pointer(patch, 8, 2, &s, true, 0, 0);
    auto px = [&](int x) {
      return std::array<int, 4>{patch[x * 4], patch[x * 4 + 1], patch[x * 4 + 2], patch[x * 4 + 3]};
    };
    // Inverting gives 255 − 100 = 155. The fourth byte keeps its 100 here, whereas the columns
    // that are set to white or black get 255.
    EXPECT_EQ(px(0), (std::array<int, 4>{155, 155, 155, 100}));  // AND 1 XOR 1: inverted
    EXPECT_EQ(px(2), (std::array<int, 4>{100, 100, 100, 100}));  // AND 1 XOR 0: unchanged
    EXPECT_EQ(px(4), (std::array<int, 4>{255, 255, 255, 255}));  // AND 0 XOR 1: white
    EXPECT_EQ(px(6), (std::array<int, 4>{0, 0, 0, 255}));        // AND 0 XOR 0: black
  }
  {  // colour with alpha, offset by the hot spot and clipped at the top-left corner
    // The hot spot is (1, 1), so a pointer at (0, 0) has its top-left corner at (−1, −1), and
    // three of the four shape pixels fall outside.
    desktop_capture::PointerShape s{PointerKind::Color, 2, 2, 8, 1, 1, {}};
    s.bytes = {200, 200, 200, 255, 0, 0, 0, 0, 255, 255, 255, 128, 10, 20, 30, 255};
    Bytes patch(2 * 2 * 4, 0);
    desktop_capture::composite_pointer(patch, 2, 2, &s, true, 0, 0);
    // Only shape pixel (1,1) lands inside, at (0,0).
    EXPECT_EQ((Bytes{patch[0], patch[1], patch[2], patch[3]}), (Bytes{10, 20, 30, 255}));
    EXPECT_EQ(patch[4], 0);
    // Drawn over the result of the first call, now with the shape's corner exactly at (0, 0).
    desktop_capture::composite_pointer(patch, 2, 2, &s, true, 1, 1);
    EXPECT_EQ(patch[0], 200);                          // (0,0) ← shape (0,0), opaque
    // Byte 8 starts the second row of a patch two pixels wide. It was still 0, so the blend gives
    // 128.
    EXPECT_EQ(patch[8], (255 * 128 + 0 * 127) / 255);  // (0,1) ← shape (0,1), half alpha
  }
}

// ---------------------------------------------------------------- pipe writes

TEST(OwncapPipe, GoneReaderIsAnErrorAndAStalledOneTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // One mebibyte is more than a Linux pipe holds by default, so the write cannot finish unless
  // somebody reads.
  const Bytes block(1 << 20, 7);
  // Nobody reads: the write gives up at its deadline instead of blocking for ever.
  auto stalled =
      ffmpeg::write_all_to_pipe(fds[1], block, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "写入超时：对方在时限内没有读走数据");
  ::close(fds[0]);
  // The reader is gone: an error text, and this process is still alive (no SIGPIPE).
  auto gone = ffmpeg::write_all_to_pipe(fds[1], block);
  ASSERT_FALSE(gone);
  // Number 32 is EPIPE on Linux, the error for writing to a pipe whose read end is closed.
  EXPECT_NE(gone.error().find("os error 32"), std::string::npos) << gone.error();
  ::close(fds[1]);
}
