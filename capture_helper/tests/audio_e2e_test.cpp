// The audio modes against a private PulseAudio server with test tones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture_helper/tests/e2e_fixture.hpp"

namespace lumo::capture::e2e {
namespace {

// Compared byte for byte, so key order and the absence of blanks matter. It is 31 bytes long, the
// length the dumper test expects for record 0.
constexpr std::string_view kAudioStatus = R"({"state":"active","audio":true})";

// Records of one run: the status, the silent first block, then 20 ms blocks.
void ExpectAudioRun(const std::vector<Record>& records, std::size_t min_blocks) {
  // The 2 stands for the status and the silent block, so min_blocks counts just the blocks after
  // them.
  ASSERT_GE(records.size(), 2 + min_blocks);
  EXPECT_EQ(records[0].header.kind, kStatus);
  EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()), kAudioStatus);
  EXPECT_EQ(records[1].header.kind, kAudio);
  EXPECT_EQ(records[1].header.timestamp, 0u);
  // 3840 bytes are 20 ms of 16-bit stereo at 48000 Hz: 960 frames of 4 bytes.
  EXPECT_EQ(records[1].payload, std::vector<std::uint8_t>(3840, 0));
  std::size_t steps = 0, exact = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& h = records[i].header;
    EXPECT_EQ(h.kind, kAudio);
    EXPECT_EQ(h.length, 3840u);
    // Times are in units of 100 ns, so 200000 is the 20 ms of one block.
    EXPECT_EQ(h.duration, 200'000u);
    EXPECT_EQ(h.flag, 0);
    EXPECT_EQ(h.layer, 0);
    EXPECT_EQ(h.width, 0);
    // The step from the silent block at index 1 to the first captured block at index 2 is left
    // out, as it may have another length. From index 3 on, each block must start exactly where the
    // one before it ended.
    if (i >= 3) {
      ++steps;
      exact += h.timestamp - records[i - 1].header.timestamp == 200'000u;
    }
  }
  // Counting first and comparing once gives a single failure with both numbers instead of one per
  // block. With no steps at all, both are 0 and the check passes.
  EXPECT_EQ(exact, steps);
}

// The tone is played to the sink whose monitor feeds the test microphone, so it has to be running
// before the helper starts.
TEST(AudioCapture, MicrophoneGivesContiguousBlocksOfTheTone) {
  auto tone = PlayTone(440);
  ASSERT_TRUE(tone);
  auto helper = StartHelper({"--capture-microphone", "--device", "testmic"});
  // Three seconds hold about 150 blocks; the 50 asked for below leave room for a slow start.
  std::this_thread::sleep_for(3000ms);
  ASSERT_TRUE(helper->Write(ControlRecord("Q")));
  EXPECT_EQ(helper->Wait(5s), 0) << helper->Stderr();
  EXPECT_TRUE(helper->Stderr().empty()) << helper->Stderr();
  const auto records = ParseRecords(helper->Stdout());
  ExpectAudioRun(records, 50);
  // Skips the status, the silent block and the first eight captured blocks, so that the start of
  // the run does not blur the measured tone.
  const auto pcm = AudioOf(std::vector<Record>(records.begin() + 10, records.end()));
  EXPECT_NEAR(EstimateFrequency(pcm), 440.0, 8.0);
  EXPECT_GT(ToneLevel(pcm, 440), 1000.0);
}

// A sound run reaches the sound server as soon as the helper has started, and a start that loads
// the video decoder's library (a hundred libraries with it) took tenths of a second on a busy
// machine: silence at the start of every recording's game track. Judged once the run delivers
// sound, by what the process has mapped.
TEST(AudioCapture, ASoundRunLeavesTheVideoDecoderUnloaded) {
  auto tone = PlayTone(440);
  ASSERT_TRUE(tone);
  auto helper = StartHelper({"--capture-microphone", "--device", "testmic"});
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Five blocks' worth of bytes (a record may still be arriving).
  while (helper->Stdout().size() < 5 * 3840 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::ostringstream maps;
  // Read while the helper is still running and before the stop is sent, because the mappings are
  // gone once the process has ended.
  maps << std::ifstream("/proc/" + std::to_string(helper->pid()) + "/maps").rdbuf();
  ASSERT_TRUE(helper->Write(ControlRecord("Q")));
  EXPECT_EQ(helper->Wait(5s), 0) << helper->Stderr();
  // The records are parsed after the exit, when the stream is complete; parsing a half-arrived
  // record would fail the test.
  ASSERT_GE(ParseRecords(helper->Stdout()).size(), 5u) << "the run delivered sound";
  // A control for the next check: an empty or unreadable maps text would also lack libavcodec and
  // pass for the wrong reason.
  EXPECT_NE(maps.str().find("libpulse"), std::string::npos) << "the maps of the running helper were read";
  EXPECT_EQ(maps.str().find("libavcodec"), std::string::npos);
}

TEST(AudioCapture, RecordDumperPrintsTheStream) {
  auto tone = PlayTone(440);
  // Standard input stays open for 2000 ms and is then closed, which sets the length of the
  // recording.
  const auto r = RunHelper({"--capture-audio", "display", "0", "0"}, {}, 2000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err;  // closed standard input reads as "Q"
  const std::string file = TempDir() + "/display.rec";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(r.out.data(), 1, r.out.size(), f);
    std::fclose(f);
  }
  auto dump = Child::Start({LUMO_RECDUMP_EXE, file}, true);
  ASSERT_EQ(dump->Wait(10s), 0);
  const auto text = dump->Stdout();
  const std::string s(text.begin(), text.end());
  // rfind with position 0 looks at the very start of the text, so this is a prefix test. The
  // second line is checked up to its duration.
  EXPECT_EQ(s.rfind("#0 kind=3 flag=0 layer=0 timestamp=0 duration=0 width=0 height=0 length=31 text={\"state\":"
                    "\"active\",\"audio\":true}\n#1 kind=1 flag=0 layer=0 timestamp=0 duration=200000",
                    0),
            0u)
      << s;
  const auto records = ParseRecords(r.out);
  // The dumper prints one line per record, so line feeds and parsed records must agree in number.
  EXPECT_EQ(static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')), records.size());
  EXPECT_GT(ToneLevel(AudioOf(records), 440), 500.0) << records.size() << " records";
  // A cut stream is reported.
  const std::string cut = TempDir() + "/cut.rec";
  std::FILE* f = std::fopen(cut.c_str(), "wb");
  std::fwrite(r.out.data(), 1, 100, f);
  std::fclose(f);
  auto bad = Child::Start({LUMO_RECDUMP_EXE, cut}, true);
  EXPECT_EQ(bad->Wait(10s), 1);
}

// Both helpers run at the same time over the same two tones, one following the 440 Hz player and
// the other leaving it out, so each tone must show up in one recording and be missing from the
// other.
TEST(AudioCapture, WindowHoldsOnlyThatProcessAndExcludeOnlyTheOthers) {
  auto target = PlayTone(440);
  auto other = PlayTone(660);
  ASSERT_TRUE(target && other);
  // A process is named by its id together with its creation time, since an id alone can be reused.
  const auto pid = std::to_string(target->pid()), ct = std::to_string(CreationTimeOf(target->pid()));
  auto window = StartHelper({"--capture-audio", "window", pid, ct});
  auto exclude = StartHelper({"--capture-audio", "exclude", pid, ct});
  std::this_thread::sleep_for(2500ms);
  window->CloseStdin();
  exclude->CloseStdin();
  ASSERT_EQ(window->Wait(5s), 0) << window->Stderr();
  ASSERT_EQ(exclude->Wait(5s), 0) << exclude->Stderr();

  const auto w = ParseRecords(window->Stdout());
  const auto x = ParseRecords(exclude->Stdout());
  ExpectAudioRun(w, 60);
  ExpectAudioRun(x, 60);
  const auto wp = AudioOf(std::vector<Record>(w.begin() + 15, w.end()));
  const auto xp = AudioOf(std::vector<Record>(x.begin() + 15, x.end()));
  // The wanted tone must be above 1000 and the unwanted one below 50, so a leak of even a
  // twentieth of the wanted level is noticed.
  EXPECT_GT(ToneLevel(wp, 440), 1000.0);
  EXPECT_LT(ToneLevel(wp, 660), 50.0);
  EXPECT_GT(ToneLevel(xp, 660), 1000.0);
  EXPECT_LT(ToneLevel(xp, 440), 50.0);
}

TEST(AudioCapture, EndOfTheCapturedProcessEndsTheRun) {
  auto target = PlayTone(440);
  ASSERT_TRUE(target);
  auto helper = StartHelper(
      {"--capture-audio", "window", std::to_string(target->pid()), std::to_string(CreationTimeOf(target->pid()))});
  std::this_thread::sleep_for(800ms);
  target->Kill(SIGKILL);
  // Reaps the player, so the clock below starts when the process is really gone.
  target->Wait(5s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(helper->Wait(5s), 2);
  // Tighter than the 5 s wait: the helper has to notice the end by itself and soon, as its
  // standard input is still open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(helper->Stderr(), std::string("result=window-capture-failed\nstage=process-audio-capture\ndetail=") +
                                  kFailingCode + "\nhresult=0x8007042b\n");
  // Asks for no captured blocks, but the status and the silent block must be there and the stream
  // must end on a record boundary despite the failure.
  ExpectAudioRun(ParseRecords(helper->Stdout()), 0);
}

TEST(AudioCapture, WrongCreationTimeFailsBeforeAnyRecord) {
  auto target = PlayTone(440);
  // The process id is right and just the creation time is off. A close time of -1 ms keeps
  // standard input open, so the exit comes from the refusal and not from a stop.
  const auto r = RunHelper({"--capture-audio", "window", std::to_string(target->pid()),
                            std::to_string(CreationTimeOf(target->pid()) + 10'000'000)},
                           {}, -1ms, 5s);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("stage=process-audio-capture\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hresult=0x8007000d"), std::string::npos) << r.err;
}

// One input and the outcome it must lead to. The two lines are given without their line feeds,
// which the check adds.
struct ControlCase {
  std::vector<std::uint8_t> input;
  int exit_code;
  std::string stage_line;
  std::string detail_line;
};

TEST(AudioCapture, ControlInputTable) {
  auto bad_layer = ControlRecord("Q");
  // Byte 7 of the header is the layer, which has to be 0 in a control record.
  bad_layer[7] = 1;
  auto control_65 = ControlRecord(std::string(65, 'Q'));
  const auto q = ControlRecord("Q");
  // Exit code 3 goes with input that cannot be decoded as a record or command. Code 2 goes with a
  // valid command this mode does not take, and with a stream that ends inside a record, here after
  // 10 bytes.
  const std::vector<ControlCase> table = {
      {ControlRecord("K 0"), 2, "stage=audio-control", "detail=audio process only accepts stop"},
      {bad_layer, 3, "stage=unclassified", "detail=Invalid native input envelope"},
      {control_65, 3, "stage=unclassified", "detail=Invalid native control envelope"},
      {ControlRecord("B 0 999"), 3, "stage=unclassified", "detail=Invalid capture control command"},
      {std::vector<std::uint8_t>(q.begin(), q.begin() + 10), 2, "stage=capture-input-eof",
       "detail=native input ended within an envelope"},
  };
  for (const auto& c : table) {
    const auto r = RunHelper({"--capture-microphone"}, c.input, 300ms, 10s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.stage_line << " " << r.err;
    // Result, stage and detail must follow one another directly and in this order.
    EXPECT_NE(r.err.find("result=window-capture-failed\n" + c.stage_line + "\n" + c.detail_line + "\n"),
              std::string::npos)
        << r.err;
  }
  // An unknown device and a playback loopback are refused.
  const auto missing = RunHelper({"--capture-microphone", "--device", "nosuchmic"}, {}, -1ms, 10s);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("hresult=0x80070490"), std::string::npos) << missing.err;
  // This source does exist, as the monitor of the "game" sink, so it gets a different hresult from
  // the unknown name above.
  const auto monitor = RunHelper({"--capture-microphone", "--device", "game.monitor"}, {}, -1ms, 10s);
  EXPECT_EQ(monitor.exit_code, 2);
  EXPECT_NE(monitor.err.find("hresult=0x80070057"), std::string::npos) << monitor.err;
}

}  // namespace
}  // namespace lumo::capture::e2e
