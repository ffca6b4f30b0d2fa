#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "capture_helper/protocol/protocol.hpp"

namespace lumo::capture {
namespace {

// A pipe; Collect() starts draining its reading end so large writes never block.
struct Pipe {
  int fds[2];
  std::thread reader;
  std::vector<std::uint8_t> collected;
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    if (fds[1] >= 0) ::close(fds[1]);
    if (reader.joinable()) reader.join();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void CloseWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  void Collect() {
    reader = std::thread([this] {
      std::uint8_t buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.insert(collected.end(), buf, buf + n);
    });
  }
  std::vector<std::uint8_t> Drain() {
    if (!reader.joinable()) Collect();
    CloseWrite();
    reader.join();
    return collected;
  }
};

struct WriteCase {
  std::uint8_t kind;
  std::uint64_t duration;
  std::size_t length;
  bool accepted;
};

class WriterLimits : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriterLimits, RefusesOutOfLimitRecordsWithoutWriting) {
  const auto c = GetParam();
  Pipe pipe;
  pipe.Collect();
  ProtocolWriter writer(pipe.fds[1]);
  std::vector<std::uint8_t> payload(c.length, 'x');
  const HRESULT r = writer.WriteRecord(c.kind, 0, 5, c.duration, payload.data(), payload.size());
  const auto bytes = pipe.Drain();
  if (c.accepted) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bytes.size(), kHeaderSize + c.length);
  } else {
    EXPECT_EQ(static_cast<std::uint32_t>(r), 0x8007000Du);
    EXPECT_TRUE(bytes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Records, WriterLimits,
                         ::testing::Values(WriteCase{kFrameBegin, 1, 1, false}, WriteCase{kFrameBegin, 1, 0, true},
                                           WriteCase{kFrameBegin, 0, 0, false}, WriteCase{kH264, 0, 10, false},
                                           WriteCase{kH264, 1, 0, false}, WriteCase{kStatus, 0, 4097, false},
                                           WriteCase{kStatus, 0, 4096, true}, WriteCase{kOutputError, 0, 4097, false},
                                           WriteCase{kAudio, 200000, 3840, true},
                                           WriteCase{kVp8, 1, 4 * 1024 * 1024, true},
                                           WriteCase{kVp8, 1, 4 * 1024 * 1024 + 1, false}));

TEST(ProtocolWriter, WritesTheBigEndianHeader) {
  Pipe pipe;
  ProtocolWriter writer(pipe.fds[1]);
  const std::uint8_t payload[3] = {1, 2, 3};
  ASSERT_EQ(writer.WriteRecord(kH264, 1, 0x0102030405060708ull, 0x1112131415161718ull, payload, 3, 4, 0x2122, 0x3132),
            0);
  const auto b = pipe.Drain();
  const std::vector<std::uint8_t> expected = {'S',  'M',  'E',  'D',  2,    2,    1,    4,    1,    2,    3,    4,
                                              5,    6,    7,    8,    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                              0x21, 0x22, 0x31, 0x32, 0,    0,    0,    3,    1,    2,    3};
  EXPECT_EQ(b, expected);
}

TEST(ProtocolWriter, StopsAndReportsBrokenOutput) {
  Pipe pipe;
  ProtocolWriter writer(pipe.fds[1]);
  writer.Stop();
  const std::uint8_t byte = 1;
  EXPECT_EQ(static_cast<std::uint32_t>(writer.WriteRecord(kAudio, 0, 0, 1, &byte, 1)), 0x800703E3u);
  EXPECT_TRUE(pipe.Drain().empty());

  Pipe broken;
  ::close(broken.fds[0]);
  broken.fds[0] = -1;
  std::signal(SIGPIPE, SIG_IGN);
  ProtocolWriter w2(broken.fds[1]);
  EXPECT_LT(w2.WriteRecord(kAudio, 0, 0, 1, &byte, 1), 0);
}

TEST(ProtocolWriter, ErrorRecordIsCutAndMadePrintable) {
  Pipe pipe;
  ProtocolWriter writer(pipe.fds[1]);
  std::string text(5000, 'e');
  text[10] = '\t';
  ASSERT_EQ(writer.WriteErrorRecord(3, text), 0);
  ASSERT_EQ(writer.WriteErrorRecord(0, ""), 0);
  const auto b = pipe.Drain();
  ASSERT_EQ(b.size(), 2 * kHeaderSize + 4096 + 29);
  const auto h = DecodeHeader(b.data());
  EXPECT_EQ(h.kind, kOutputError);
  EXPECT_EQ(h.layer, 3);
  EXPECT_EQ(h.length, 4096u);
  EXPECT_EQ(b[kHeaderSize + 10], '?');
  EXPECT_EQ(std::string(b.end() - 29, b.end()), "Output encoder is unavailable");
}

struct ControlCase {
  std::string text;
  std::optional<ControlCommand> parsed;
  std::string error;
};

class ControlTexts : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlTexts, ParseOrFailWithTheFixedText) {
  const auto& c = GetParam();
  const auto parsed = ParseControlCommand(c.text);
  if (c.parsed) {
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, *c.parsed) << c.text;
  } else {
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_FALSE(parsed.error().Classified()) << c.text;
    EXPECT_EQ(parsed.error().detail, c.error) << c.text;
  }
}

const std::string kBad = "Invalid capture control command";
INSTANTIATE_TEST_SUITE_P(
    Texts, ControlTexts,
    ::testing::Values(ControlCase{"A 0 1", ControlCommand{'A', 0, 1}, ""},
                      ControlCase{" K -1 ", ControlCommand{'K', -1, 0}, ""},
                      ControlCase{"B 5 1000", ControlCommand{'B', 5, 1000}, ""},
                      ControlCase{"B 0 4294967295", ControlCommand{'B', 0, 4294967295u}, ""},
                      ControlCase{"Q", ControlCommand{'Q', -1, 0}, ""},
                      ControlCase{"K 5", ControlCommand{'K', 5, 0}, ""}, ControlCase{"K -2", std::nullopt, kBad},
                      ControlCase{"A 6 1", std::nullopt, kBad}, ControlCase{"B 0 999", std::nullopt, kBad},
                      ControlCase{"A 0 2", std::nullopt, kBad}, ControlCase{"AB 0 1", std::nullopt, kBad},
                      ControlCase{"Q x", std::nullopt, kBad}, ControlCase{"B 0 4294967296", std::nullopt, kBad},
                      ControlCase{"A 0", std::nullopt, kBad}, ControlCase{"K", std::nullopt, kBad},
                      ControlCase{"A -1 1", std::nullopt, kBad}, ControlCase{"K +1", std::nullopt, kBad},
                      ControlCase{"Z", std::nullopt, kBad}, ControlCase{"   ", std::nullopt, kBad},
                      ControlCase{"", std::nullopt, "Invalid capture control size"},
                      ControlCase{std::string(65, 'Q'), std::nullopt, "Invalid capture control size"},
                      ControlCase{"Q\t", std::nullopt, "Invalid capture control text"},
                      ControlCase{"K \x80", std::nullopt, "Invalid capture control text"}));

std::vector<std::uint8_t> Control(const std::string& text, RecordHeader h = {}) {
  h.kind = kControl;
  return EncodeRecord(h, text);
}

struct EnvelopeCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

class InputEnvelopes : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(InputEnvelopes, BadHeadersFailWithTheirText) {
  RecordAssembler a;
  const auto fed = a.Feed(GetParam().bytes.data(), GetParam().bytes.size());
  ASSERT_FALSE(fed) << GetParam().name;
  EXPECT_EQ(fed.error().detail, GetParam().error) << GetParam().name;
}

RecordHeader With(void (*edit)(RecordHeader&)) {
  RecordHeader h;
  edit(h);
  return h;
}
RecordHeader Picture() {
  RecordHeader h;
  h.kind = kH264;
  h.duration = 1;
  h.width = 640;
  h.height = 360;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, InputEnvelopes,
    ::testing::Values(EnvelopeCase{"layer1", Control("Q", With([](RecordHeader& h) { h.layer = 1; })),
                                   "Invalid native input envelope"},
                      EnvelopeCase{"version3", Control("Q", With([](RecordHeader& h) { h.version = 3; })),
                                   "Invalid native input envelope"},
                      EnvelopeCase{"empty", Control(""), "Invalid native input envelope"},
                      EnvelopeCase{"magic",
                                   [] {
                                     auto b = Control("Q");
                                     b[0] = 'X';
                                     return b;
                                   }(),
                                   "Invalid native input envelope"},
                      EnvelopeCase{"control65", Control(std::string(65, 'Q')), "Invalid native control envelope"},
                      EnvelopeCase{"controlTimestamp", Control("Q", With([](RecordHeader& h) { h.timestamp = 1; })),
                                   "Invalid native control envelope"},
                      EnvelopeCase{"controlText", Control("K 9"), "Invalid capture control command"},
                      EnvelopeCase{"kind1",
                                   EncodeRecord(With([](RecordHeader& h) { h.kind = 1, h.duration = 1; }), "x"),
                                   "Invalid native encoded input"},
                      EnvelopeCase{"oddWidth",
                                   [] {
                                     auto h = Picture();
                                     h.width = 641;
                                     return EncodeRecord(h, "x");
                                   }(),
                                   "Invalid native encoded input"},
                      EnvelopeCase{"zeroDuration",
                                   [] {
                                     auto h = Picture();
                                     h.duration = 0;
                                     return EncodeRecord(h, "x");
                                   }(),
                                   "Invalid native encoded input"},
                      EnvelopeCase{"tooManyMacroblocks",
                                   [] {
                                     auto h = Picture();
                                     h.width = 8192;
                                     h.height = 8192;
                                     return EncodeRecord(h, "x");
                                   }(),
                                   "Invalid native encoded input"},
                      EnvelopeCase{"lateTimestamp",
                                   [] {
                                     auto h = Picture();
                                     h.timestamp = 92'233'720'368'547'759ull;
                                     return EncodeRecord(h, "x");
                                   }(),
                                   "Invalid native encoded input"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordAssembler, RecordsSpanChunksInAnySplit) {
  auto bytes = Control("A 0 1");
  const auto picture = EncodeRecord(Picture(), "abcdef");
  bytes.insert(bytes.end(), picture.begin(), picture.end());
  const auto q = Control("Q");
  bytes.insert(bytes.end(), q.begin(), q.end());
  for (std::size_t step : {1u, 7u, 33u, 1000u}) {
    RecordAssembler a;
    std::vector<InputRecord> all;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      auto got = *a.Feed(bytes.data() + i, std::min(step, bytes.size() - i));
      for (auto& r : got) all.push_back(std::move(r));
    }
    ASSERT_EQ(all.size(), 3u) << step;
    EXPECT_EQ(*all[0].control, (ControlCommand{'A', 0, 1}));
    EXPECT_EQ(std::string(all[1].payload.begin(), all[1].payload.end()), "abcdef");
    EXPECT_EQ(all[2].control->letter, 'Q');
    EXPECT_TRUE(a.idle());
  }
}

TEST(ControlReader, ClosedInputBetweenRecordsReadsAsStop) {
  Pipe pipe;
  const auto k = Control("K -1");
  ASSERT_EQ(::write(pipe.fds[1], k.data(), k.size()), static_cast<ssize_t>(k.size()));
  ControlReader reader(pipe.fds[0]);
  auto first = *ReadControlRecords(reader);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ControlCommand{'K', -1, 0}));
  EXPECT_TRUE(ReadControlRecords(reader)->empty());  // nothing waiting: no blocking
  pipe.CloseWrite();
  auto last = *ReadControlRecords(reader);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].letter, 'Q');
}

TEST(ControlReader, ClosedInputWithinAHeaderFails) {
  Pipe pipe;
  const auto k = Control("Q");
  ASSERT_EQ(::write(pipe.fds[1], k.data(), 10), 10);
  pipe.CloseWrite();
  ControlReader reader(pipe.fds[0]);
  std::optional<Failure> failure;
  while (!reader.ended() && !failure) {
    auto read = ReadControlRecords(reader);
    if (!read) failure = read.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, "capture-input-eof");
  EXPECT_EQ(failure->detail, "native input ended within an envelope");
}

TEST(ControlReader, PictureRecordsAreRefusedOnTheControlPath) {
  Pipe pipe;
  const auto p = EncodeRecord(Picture(), "x");
  ASSERT_EQ(::write(pipe.fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
  ControlReader reader(pipe.fds[0]);
  const auto read = ReadControlRecords(reader);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail, "Expected a capture control envelope");
}

TEST(StatusDocuments, StartingAndActiveFollowTheKeyOrder) {
  ProductArguments args;
  args.source = VideoProfile{1920, 1080, 60, 8'000'000, 1};
  args.outputs = {VideoProfile{960, 540, 30, 2'000'000, 1}, args.source};
  StartingStatusInfo info{true, 1, "GPU \"Pro\" \xE2\x84\xA2", AdapterIdentityText(0, 0x1a2b), "enc", "{ID}", 3};
  EXPECT_EQ(BuildStartingStatus(args, info),
            R"({"state":"starting","hardwareOnly":true,"codec":"h264","adapterIndex":1,)"
            R"("adapterName":"GPU \"Pro\" ?","adapterIdentity":"0x00000000:0x00001a2b","encoderName":"enc",)"
            R"("encoderIdentity":"{ID}","encoderIndex":3,"outputs":[{"width":960,"height":540,"fps":30,)"
            R"("bitrate":2000000},{"width":1920,"height":1080,"fps":60,"bitrate":8000000}]})");
  EXPECT_EQ(BuildActiveStatus(args, "42c01f"),
            R"({"state":"active","hardwareOnly":true,"codec":"h264","profileLevelId":"42c01f","width":1920,)"
            R"("height":1080,"fps":60,"outputs":[{"width":960,"height":540,"fps":30,"bitrate":2000000},)"
            R"({"width":1920,"height":1080,"fps":60,"bitrate":8000000}]})");
  EXPECT_EQ(BuildActiveStatus(args, std::nullopt),
            R"({"state":"active","hardwareOnly":false,"codec":"vp8","width":1920,)"
            R"("height":1080,"fps":60,"outputs":[{"width":960,"height":540,"fps":30,"bitrate":2000000},)"
            R"({"width":1920,"height":1080,"fps":60,"bitrate":8000000}]})");
}

TEST(Diagnostics, OutputEncoderLineCarriesTheFailure) {
  EXPECT_EQ(OutputUnavailableLine(2, Failure{"mft-activate", "x y", static_cast<HRESULT>(0x80004005u)}),
            "result=output-encoder-unavailable layer=2 stage=mft-activate detail=x y hresult=0x80004005");
  const Failure f{"argument-output", "", 0};
  EXPECT_EQ(OutputUnavailableLine(0, f),
            "result=output-encoder-unavailable layer=0 stage=argument-output detail=Unknown exception");
  const Failure plain{{}, "boom", 0};
  EXPECT_EQ(OutputUnavailableLine(0, plain), "");
  EXPECT_EQ(OutputFailureText(f), "argument-output");
  EXPECT_EQ(OutputFailureText(plain), "boom");
  EXPECT_EQ(OutputFailureText(Failure{}), "Output encoder is unavailable");
}

}  // namespace
}  // namespace lumo::capture
