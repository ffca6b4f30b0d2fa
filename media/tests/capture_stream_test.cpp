/*
 * Exercises a capture helper's record protocol from raw bytes up to a live child process. Headers
 * and payloads are checked first as plain values; then byte streams go through a pipe into
 * read_record_stream, which fills a channel, counters and a finished flag that the tests read
 * back. Arrival lateness, the kept stderr lines and the control texts have tests of their own. The
 * streaming tests put a fake helper on disk, spawn it, receive its records, stop it and compare
 * its control log, exit state and entry in the children registry, a file shared by the process.
 */
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process.hpp"
#include "media/capture/capture_client.hpp"
#include "media/encode/children.hpp"
#include "media/tests/test_support.hpp"

namespace varo::media::capture {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// Shared audio payload. Its length comes back as the expected audio_bytes value when one such
// record has been read.
const std::string kPcm(3840, '\x01');

// Copies the fixed-size front of a serialized record. The string must hold at least kHeaderSize
// bytes, because memcpy does no bounds check; the array needs no initial value since the copy
// fills it whole.
std::array<std::uint8_t, kHeaderSize> header_of(const std::string& rec) {
  std::array<std::uint8_t, kHeaderSize> h;
  std::memcpy(h.data(), rec.data(), kHeaderSize);
  return h;
}

// ---- Header checks ---------------------------------------------------------------------------

TEST(RecordHeader, ParentBoundsTable) {
  // Rows come in near pairs around a limit, so a failure points at one rule: video layer 5 passes
  // and 6 fails, width 2560 passes and 2562 fails, kMaxTime passes and kMaxTime + 1 fails. 2562 is
  // even, so that row can't be refused for an odd size.
  struct Case {
    std::string name;
    std::string rec;
    bool ok;
  } cases[] = {
      {"audio block", record(1, 0, 0, 200'000, 200'000, 0, 0, kPcm), true},
      {"video at the parent's largest size", record(2, 1, 0, 1, 1, 2560, 1440, "x"), true},
      {"vp8 on layer 5", record(4, 0, 5, 1, 1, 640, 360, "x"), true},
      {"frame marker", record(5, 0, 0, 1, 1, 0, 0, ""), true},
      {"status", record(3, 0, 0, 0, 0, 0, 0, "{}"), true},
      {"error on layer 5", record(6, 0, 5, 0, 0, 0, 0, "e"), true},
      {"printable control", record(7, 0, 0, 0, 0, 0, 0, "K -1"), true},
      {"wider than the parent takes", record(2, 0, 0, 1, 1, 2562, 1440, "x"), false},
      {"odd height", record(2, 0, 0, 1, 1, 1280, 721, "x"), false},
      {"video layer 6", record(2, 0, 6, 1, 1, 640, 360, "x"), false},
      {"video flag 2", record(2, 2, 0, 1, 1, 640, 360, "x"), false},
      {"status with a timestamp", record(3, 0, 0, 5, 0, 0, 0, "{}"), false},
      {"audio without duration", record(1, 0, 0, 5, 0, 0, 0, kPcm), false},
      {"marker with a payload byte", record(5, 0, 0, 1, 1, 0, 0, "x"), false},
      {"audio without payload", record(1, 0, 0, 1, 1, 0, 0, ""), false},
      {"error on layer 6", record(6, 0, 6, 0, 0, 0, 0, "e"), false},
      {"audio on layer 1", record(1, 0, 1, 1, 1, 0, 0, kPcm), false},
      {"audio with a width", record(1, 0, 0, 1, 1, 2, 0, kPcm), false},
      {"kind 0", record(0, 0, 0, 1, 1, 0, 0, "x"), false},
      {"kind 8", record(8, 0, 0, 1, 1, 0, 0, "x"), false},
      {"timestamp beyond the bound", record(1, 0, 0, kMaxTime + 1, 1, 0, 0, kPcm), false},
      {"timestamp at the bound", record(1, 0, 0, kMaxTime, kMaxTime, 0, 0, kPcm), true},
      {"status of 4097 bytes", record(3, 0, 0, 0, 0, 0, 0, std::string(4097, 'x')), false},
      {"control of 65 bytes", record(7, 0, 0, 0, 0, 0, 0, std::string(65, 'x')), false},
  };
  for (const auto& c : cases) {
    // Only the header bytes are passed in, so a payload can influence the result here solely
    // through its declared length.
    auto h = check_header(header_of(c.rec));
    // error() is read only when there is no value. The case name is what identifies the failing
    // row, as the loop carries on after a mismatch.
    EXPECT_EQ(h.has_value(), c.ok) << c.name << (h ? "" : ": " + h.error());
  }
  // Starts from a record that is otherwise acceptable and damages one byte, so the refusal can
  // only come from that byte.
  auto bad_magic = record(1, 0, 0, 1, 1, 0, 0, kPcm);
  bad_magic[0] = 'X';
  EXPECT_FALSE(check_header(header_of(bad_magic)));
  auto bad_version = record(1, 0, 0, 1, 1, 0, 0, kPcm);
  bad_version[4] = 1;
  EXPECT_FALSE(check_header(header_of(bad_version)));
  // A length above 4 MiB is refused from the header alone, before anything is allocated.
  auto huge = record(2, 0, 0, 1, 1, 640, 360, "x");
  // Only the declared length changes; the string still carries a single payload byte.
  huge[28] = '\x7f';
  EXPECT_FALSE(check_header(header_of(huge)));
}

TEST(RecordHeader, PayloadChecks) {
  // The second field is the kind and the last one the payload length, so this describes an error
  // record with three bytes of text.
  RecordHeader err{2, 6, 0, 0, 0, 0, 0, 0, 3};
  std::string tab = "a\tb";
  std::string bad_utf8 = "\xff\xfe";
  // The span borrows the string's bytes. A temporary string works as an argument below because it
  // lives until the end of the full expression that contains the check.
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(check_payload(err, span(tab)));  // error texts may hold any valid UTF-8
  EXPECT_FALSE(check_payload(err, span(bad_utf8)));
  RecordHeader ctl{2, 7, 0, 0, 0, 0, 0, 0, 3};
  // The same three bytes that pass as error text fail as control text: a tab is valid UTF-8 but
  // not printable.
  EXPECT_FALSE(check_payload(ctl, span(tab)));
  EXPECT_TRUE(check_payload(ctl, span(std::string("B 0 1000"))));
}

// ---- Reader over a pipe ------------------------------------------------------------------------

struct PipeReader {
  // Must stay declared before receiver, which is built from it; members are initialized in
  // declaration order.
  std::shared_ptr<RecordChannel> channel = make_record_channel();
  RecordReceiver receiver{channel};
  StreamStats stats;
  // Atomic because the reader may run on another thread than the code that looks at the flag.
  std::atomic<bool> finished{false};

  // Feeds bytes through a real pipe and returns once the reader has stopped. The reader runs on
  // the calling thread, so stats and the channel can be inspected afterwards without further
  // waiting. A failed ASSERT in here leaves only this function, not the calling test.
  void run(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing needs its own thread: a pipe holds a limited amount, and a stream larger than that
    // would block the write before reading had begun.
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
        // Leaving the loop on a failed write lets the thread finish, so the join below can return.
        if (n <= 0) break;
        // A pipe write may accept only part of the buffer, hence the offset.
        off += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    read_record_stream(fds[0], channel, stats, finished);
    writer.join();
  }
  // Takes records without waiting until the channel reports something else. Call it after run has
  // returned: with a reader still at work, an Empty status would count as a failure and cut the
  // list short.
  std::vector<CaptureRecord> drain() {
    std::vector<CaptureRecord> out;
    for (;;) {
      auto r = try_recv_record(receiver);
      if (r.status != RecvStatus::Record) {
        EXPECT_EQ(r.status, RecvStatus::Ended);
        return out;
      }
      out.push_back(std::move(r.record));
    }
  }
};

// Sends one record of each kind from 1 to 7 and expects all seven back in order. The control
// record and the frame marker are delivered too, but the marker doesn't count as video.
TEST(RecordReader, CleanEndDeliversEverythingAndCounts) {
  std::string stream = record(3, 0, 0, 0, 0, 0, 0, R"({"state":"active","audio":true})") +
                       record(5, 0, 0, 10, 333'333, 0, 0, "") + record(2, 1, 1, 10, 333'333, 640, 360, "key") +
                       record(4, 0, 0, 10, 333'333, 320, 180, "delta") + record(6, 0, 2, 0, 0, 0, 0, "层 2 不可用") +
                       record(7, 0, 0, 0, 0, 0, 0, "Q") + record(1, 0, 0, 0, 200'000, 0, 0, kPcm);
  PipeReader r;
  r.run(stream);
  auto got = r.drain();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2].kind, 2);
  EXPECT_TRUE(got[2].key_frame);
  EXPECT_EQ(got[2].layer, 1);
  EXPECT_EQ(got[2].width, 640);
  EXPECT_EQ(std::string(got[2].payload.begin(), got[2].payload.end()), "key");
  EXPECT_TRUE(got[1].payload.empty());
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.stats.stream_failures, 0u);
  EXPECT_EQ(r.stats.video_records, 2u);
  // "key" and "delta" add up to 3 + 5 = 8 bytes, so kinds 2 and 4 share the video counters, while
  // only the flagged record counts as a key frame.
  EXPECT_EQ(r.stats.video_bytes, 8u);
  EXPECT_EQ(r.stats.video_key_frames, 1u);
  EXPECT_EQ(r.stats.audio_records, 1u);
  EXPECT_EQ(r.stats.audio_bytes, 3840u);
  EXPECT_EQ(r.stats.status_records, 1u);
  EXPECT_EQ(r.stats.error_records, 1u);
}

// Each stream is one good record followed by a broken tail. The good record must arrive, the tail
// must count as exactly one failure, and nothing after the break may be delivered.
TEST(RecordReader, BrokenStreamsEndAfterTheGoodRecords) {
  const std::string good = record(3, 0, 0, 0, 0, 0, 0, "{}");
  // Cutting this to 10 bytes ends inside the 32-byte header; cutting it to 100 leaves a full
  // header and 68 of the 3840 payload bytes.
  const std::string audio = record(1, 0, 0, 200'000, 200'000, 0, 0, kPcm);
  struct Case {
    std::string name;
    std::string tail;
  } cases[] = {
      {"ends 10 bytes into a header", audio.substr(0, 10)},
      {"ends inside a payload", audio.substr(0, 100)},
      {"bad record, then a good one", record(1, 0, 1, 1, 1, 0, 0, kPcm) + good},
      {"control text with a tab", record(7, 0, 0, 0, 0, 0, 0, "K\t1")},
      {"plain text instead of records", "result=window-capture-failed\nstage=arguments\n"},
      {"huge declared payload",
       [] {
         auto r = record(2, 0, 0, 1, 1, 640, 360, "x");
         // Setting all four length bytes gives the same huge value in either byte order.
         r[28] = r[29] = r[30] = r[31] = '\xff';
         return r;
       }()},
  };
  for (const auto& c : cases) {
    PipeReader r;
    r.run(good + c.tail);
    auto got = r.drain();
    // Also proves there is no resynchronizing: in the case with a good record after the bad one,
    // the count would otherwise be 2.
    EXPECT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(r.stats.stream_failures, 1u) << c.name;
    EXPECT_TRUE(r.finished) << c.name;
  }
}

TEST(RecordReader, ReceiveWaitsWithoutBlockingForLateRecords) {
  PipeReader r;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The blocking pipe read stays on its own thread, so the coroutine on the io_context can wait on
  // the channel instead of on the descriptor.
  std::thread reader([&] { read_record_stream(fds[0], r.channel, r.stats, r.finished); });
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      // Three pauses of 50 ms keep the receive waiting for about 150 ms in total, long enough for
      // the 5 ms timer to show that the io thread is free.
      std::this_thread::sleep_for(50ms);
      auto rec = record(1, 0, 0, 200'000ull * (i + 1), 200'000, 0, 0, kPcm);
      ASSERT_EQ(::write(fds[1], rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    }
    ::close(fds[1]);
  });
  boost::asio::io_context io;
  int ticks = 0;  // the io thread stays free while the receive waits
  // Needs no lock: the timer handler and the coroutine both run on the thread that calls io.run().
  bool done = false;
  boost::asio::steady_timer timer(io);
  // Re-arms itself after each tick, which keeps the io_context supplied with work. Unless the
  // chain is broken, io.run() would never return.
  std::function<void()> tick = [&] {
    timer.expires_after(5ms);
    timer.async_wait([&](boost::system::error_code ec) {
      // A tick already due when the timer is cancelled still arrives without an error.
      if (ec || done) return;
      ++ticks;
      tick();
    });
  };
  tick();
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> runtime::Task<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> got;
        while (auto rec = co_await recv_packet(r.receiver)) got.push_back(rec->timestamp);
        // Set before the cancel, so that a handler already queued with a success code sees it and
        // doesn't arm the timer again.
        done = true;
        timer.cancel();
        co_return got;
      },
      boost::asio::use_future);
  io.run();
  reader.join();
  writer.join();
  // The coroutine has finished by the time run() returns, so get() doesn't block.
  EXPECT_EQ(fut.get(), (std::vector<std::uint64_t>{200'000, 400'000, 600'000}));
  // About 30 ticks fit into 150 ms; asking for more than 10 leaves room for a slow machine.
  EXPECT_GT(ticks, 10);
}

TEST(RecordReader, EndsQuietlyWhenTheConsumerIsGone) {
  PipeReader r;
  // The assignment destroys the receiver made from the channel, so the reader has nobody to
  // deliver to from its first record on.
  r.receiver = RecordReceiver();  // the consumer dropped its end
  r.run(record(3, 0, 0, 0, 0, 0, 0, "{}") + record(3, 0, 0, 0, 0, 0, 0, "{}"));
  // A missing consumer is an ordinary end, not a damaged stream, and must not raise the failure
  // count.
  EXPECT_EQ(r.stats.stream_failures, 0u);
  EXPECT_TRUE(r.finished);
}

TEST(AudioLateness, FollowsTheBestArrival) {
  using clock = std::chrono::steady_clock;
  // All arrival times are offsets from one instant, so the results don't depend on how fast the
  // test runs. Timestamps count 100 ns units and results are microseconds: a step of 200'000 is 20
  // ms.
  const auto t0 = clock::now();
  AudioLateness l;
  // An empty result means there is nothing to compare with yet. It differs from a value of 0,
  // which means exactly on time and would make this check fail.
  EXPECT_FALSE(l.observe(1'000'000, t0));                      // anchors
  EXPECT_EQ(l.observe(1'200'000, t0 + 20ms), 0u);              // on time
  EXPECT_EQ(l.observe(1'400'000, t0 + 40ms + 500us), 500u);    // a little late
  // The timestamp lies 600'000 units, or 60 ms, after the anchor, and the block arrives at 91 ms:
  // 31 ms late.
  EXPECT_EQ(l.observe(1'600'000, t0 + 60ms + 31ms), 31'000u);  // 31 ms late
  // Due at 80 ms but here at 70 ms. An arrival better than the anchor replaces it, so later blocks
  // are measured against the fastest delivery seen.
  EXPECT_FALSE(l.observe(1'800'000, t0 + 70ms));               // early: re-anchors
  // Against the first anchor this would be due at 100 ms and look early; against the new one it is
  // due at 70 + 20 = 90 ms.
  EXPECT_EQ(l.observe(2'000'000, t0 + 90ms), 0u);              // measured from the new anchor
  EXPECT_FALSE(l.observe(500'000, t0 + 95ms));                 // backwards: re-anchors
  // The step back made 500'000 at 95 ms the anchor, so 700'000 is due at 115 ms and comes 2 ms
  // later.
  EXPECT_EQ(l.observe(700'000, t0 + 115ms + 2ms), 2'000u);
  EXPECT_FALSE(l.observe(~0ull, t0 + 120ms));  // beyond any clock: never late
}

TEST(StderrTail, KeepsTheLast24TrimmedLinesAndLogsAll) {
  // The process id keeps lines logged by other processes out of the count at the end.
  const std::string tag = fmt::format("tail-{}-", ::getpid());
  std::string text;
  for (int i = 1; i <= 30; ++i) text += fmt::format("  {}{:02}  \r\n", tag, i);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Thirty short lines fit into the pipe, so no writer thread is needed here.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  StderrTail tail;
  collect_stderr_tail(fds[0], tail);
  ASSERT_EQ(tail.lines.size(), 24u);
  // 30 lines minus the 24 kept drops 01 to 06, so the oldest one left is 07.
  EXPECT_EQ(tail.lines.front(), tag + "07");
  EXPECT_EQ(tail.lines.back(), tag + "30");
  // Three spaces: one belongs to the log prefix and two are the line's own indent. The log keeps
  // the indent that the tail trims, and it also holds the six lines the tail dropped.
  EXPECT_EQ(log_count("[侧车]   " + tag), 30u);
}

// A helper that writes megabytes without a line end is held to one cut line, not to its output.
TEST(StderrTail, AnEndlessLineIsCutAndNotKept) {
  const std::string tag = fmt::format("long-{}-", ::getpid());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 8 MiB doesn't fit into a pipe, so the writing must overlap with the collecting below.
  std::thread writer([fd = fds[1], tag] {
    const std::string block(1 << 16, 'x');
    (void)!::write(fd, tag.data(), tag.size());
    for (int i = 0; i < 128; ++i)  // 8 MiB on one line
      for (std::size_t off = 0; off < block.size();) {
        ssize_t n = ::write(fd, block.data() + off, block.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    (void)!::write(fd, "\nlast line\n", 11);
    ::close(fd);
  });
  StderrTail tail;
  collect_stderr_tail(fds[0], tail);
  writer.join();
  ASSERT_EQ(tail.lines.size(), 2u);
  EXPECT_TRUE(tail.lines.front().starts_with(tag)) << tail.lines.front().substr(0, 80);
  EXPECT_TRUE(tail.lines.front().ends_with("…（行过长，已截断）"));
  // The marker at the end is 30 bytes in UTF-8; the allowance of 64 covers it on top of the line
  // limit.
  EXPECT_LT(tail.lines.front().size(), StderrTail::kMaxLineBytes + 64);
  // The collector must skip the rest of the long line up to its line end and then go on normally,
  // or this line would be lost.
  EXPECT_EQ(tail.lines.back(), "last line");
  EXPECT_EQ(log_count("[侧车] " + tag), 1u);
}

// ---- Control records --------------------------------------------------------------------------

TEST(ControlRecords, TextsAndRefusals) {
  // expected holds either the text or the error message, so one column serves accepted and refused
  // commands alike.
  struct Case {
    ControlCommand command;
    std::string expected;
  } cases[] = {
      {ControlCommand::quit(), "Q"},
      {ControlCommand::key_frame_all(), "K -1"},
      {ControlCommand::key_frame(5), "K 5"},
      {ControlCommand::output_switch(2, true), "A 2 1"},
      {ControlCommand::output_switch(0, false), "A 0 0"},
      {ControlCommand::set_bitrate(0, 1000), "B 0 1000"},
      {ControlCommand::set_bitrate(5, 4'294'967'295u), "B 5 4294967295"},
      {ControlCommand::key_frame(6), "控制命令不合法：关键帧层号越界：6"},
      {ControlCommand::output_switch(6, true), "控制命令不合法：输出层越界：6"},
      {ControlCommand::set_bitrate(6, 999), "控制命令不合法：输出层越界：6"},
      {ControlCommand::set_bitrate(0, 999), "控制命令不合法：码率过低：999"},
  };
  // The row with layer 6 and bitrate 999 breaks two rules and expects the layer message, which
  // fixes the order of the checks.
  for (const auto& c : cases) {
    auto t = control_text(c.command);
    EXPECT_EQ(t ? *t : t.error(), c.expected);
  }
  // Refused before the missing pipe is noticed; a valid command without a pipe is refused after.
  EXPECT_EQ(send_control(-1, ControlCommand::set_bitrate(0, 999)).error(), "控制命令不合法：码率过低：999");
  // A valid command gets past the text check, so this time the descriptor -1 is what causes the
  // refusal.
  EXPECT_EQ(send_control(-1, ControlCommand::quit()).error(), "采集进程 stdin 不可用");
}

TEST(ControlRecords, WrittenAsOneRecordAndAClosedPipeIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(send_control(fds[1], ControlCommand::set_bitrate(1, 250'000)));
  std::string bytes(32 + 10, '\0');
  // 32 header bytes plus the 10 characters of "B 1 250000". A single read must return them all, so
  // the record can't still be on its way in pieces.
  ASSERT_EQ(::read(fds[0], bytes.data(), bytes.size()), 42);
  EXPECT_EQ(bytes, record(7, 0, 0, 0, 0, 0, 0, "B 1 250000"));
  ::close(fds[0]);
  // The reader is gone: an error text, and this process is still here (no SIGPIPE).
  auto r = send_control(fds[1], ControlCommand::quit());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("发送采集控制命令失败：")) << r.error();
  ::close(fds[1]);
}

// ---- Streaming runs with the fake helper --------------------------------------------------------

struct FakeStream {
  // Declared first because the paths below are built from it, and therefore destroyed last.
  TempDir dir;
  fs::path exe;
  fs::path args_file = dir / "args.txt";
  fs::path controls = dir / "controls.txt";
  // The argument named then selects how the fake behaves after its output: "wait-q" ends on a
  // quit, "ignore-q" doesn't, and "exit" ends by itself. The output files must be in place before
  // the helper is spawned.
  FakeStream(const std::string& out, std::string_view then, const std::string& err = "") {
    // The registry is shared by the whole process: a run is judged by its own lines only.
    if (auto file = encode::children::registry_path()) {
      // Takes the place of an exception, so a registry file that doesn't exist yet is no problem.
      std::error_code ec;
      fs::remove(*file, ec);
    }
    exe = install_fake(dir.path, "lumo-capture", then);
    write_file(dir / "out.bin", out);
    write_file(dir / "err.bin", err);
  }
  // Reads the registry file afresh on each call, so it can be asked before and after a stop. A
  // missing file counts as not registered.
  bool registered(std::uint32_t pid) const {
    auto file = encode::children::registry_path();
    if (!file || !fs::exists(*file)) return false;
    for (const auto& e : encode::children::parse_entries(read_file(*file)))
      if (e.pid == pid) return true;
    return false;
  }
};

TEST(StreamingRun, RecordsFlowAndQuitEndsTheHelperAtOnce) {
  std::string out = record(3, 0, 0, 0, 0, 0, 0, R"({"state":"active","audio":true})");
  for (int i = 0; i < 5; ++i) out += record(1, 0, 0, 200'000ull * (i + 1), 200'000, 0, 0, kPcm);
  FakeStream fake(out, "wait-q");
  auto run = spawn_helper(fake.exe, {"--capture-microphone"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(fake.registered(run->pid()));

  // The asynchronous receive, on an io_context standing in for the runtime.
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> runtime::Task<std::vector<CaptureRecord>> {
        std::vector<CaptureRecord> got;
        // Stops at six, one status and five audio records. The helper keeps running and its stream
        // stays open, so a seventh receive would wait and io.run() would not return.
        for (int i = 0; i < 6; ++i) {
          auto r = co_await recv_packet(run->records());
          if (!r) break;
          got.push_back(std::move(*r));
        }
        co_return got;
      },
      boost::asio::use_future);
  io.run();
  auto got = fut.get();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, 3);
  EXPECT_EQ(got[5].timestamp, 1'000'000u);
  EXPECT_EQ(run->stats()->audio_records, 5u);
  // Empty means nothing is waiting at the moment; Ended would mean the stream is over.
  EXPECT_EQ(try_recv_record(run->records()).status, RecvStatus::Empty);  // the helper still runs

  ASSERT_TRUE(send_control(run->stdin_fd(), ControlCommand::key_frame_all()));
  stop_helper(*run);
  EXPECT_EQ(run->quit_exit(), 0) << "the helper ended by its own quit, not by the kill after the grace";
  // Only the key frame request was sent by hand, so the "Q" after it was written by stop_helper.
  EXPECT_EQ(read_lines(fake.controls), (std::vector<std::string>{"K -1", "Q"}));
  EXPECT_FALSE(fake.registered(run->pid()));
  // Polled, since the end of the stream reaches the channel through the reader and may show up
  // slightly after the stop.
  EXPECT_TRUE(eventually([&] { return try_recv_record(run->records()).status == RecvStatus::Ended; }));
  EXPECT_EQ(run->stats()->stream_failures, 0u);
  // Started in its own folder.
  EXPECT_TRUE(read_file(fake.args_file).ends_with("\t" + fake.dir.path.string() + "\n"));
}

TEST(StreamingRun, RelativePathRunsInTheHelperFolder) {
  FakeStream fake("", "exit");
  // Relative to the test's current folder, while the helper starts in its own. The path must still
  // lead to the executable despite that change of folder.
  auto relative = fs::relative(fake.exe);
  ASSERT_TRUE(relative.is_relative());
  auto run = spawn_helper(relative, {"--capture-microphone"});
  ASSERT_TRUE(run) << run.error();
  // Waits for the end of the output before stopping, so the helper isn't interrupted ahead of its
  // work.
  ASSERT_TRUE(eventually([&] { return run->reader_finished(); }));
  stop_helper(*run);
  EXPECT_EQ(read_file(fake.args_file), "--capture-microphone\t" + fake.dir.path.string() + "\n");
}

TEST(StreamingRun, HelperThatIgnoresQuitIsGoneAboutThreeSecondsAfterStop) {
  FakeStream fake(record(3, 0, 0, 0, 0, 0, 0, "{}"), "ignore-q");
  auto run = spawn_helper(fake.exe, {"--capture-audio", "display", "0", "0"});
  ASSERT_TRUE(run) << run.error();
  const auto pid = run->pid();
  ASSERT_TRUE(fake.registered(pid));
  auto start = std::chrono::steady_clock::now();
  stop_helper(*run);
  auto took = std::chrono::steady_clock::now() - start;
  // Slightly under the three seconds of grace, to tolerate timer rounding. A helper that obeyed
  // the quit would end far sooner.
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(run->quit_exit(), std::nullopt) << "the kill after the grace ended it";
  EXPECT_FALSE(process::alive(static_cast<int>(pid)));
  EXPECT_FALSE(fake.registered(pid));
  // The quit did reach the helper, so it was ignored rather than lost.
  EXPECT_EQ(read_lines(fake.controls), std::vector<std::string>{"Q"});

  stop_helper(*run);  // a second stop does nothing
  EXPECT_EQ(read_lines(fake.controls), std::vector<std::string>{"Q"}) << "no second quit";
  EXPECT_EQ(run->quit_exit(), std::nullopt);
}

TEST(StreamingRun, DroppingARunStopsItAndMalformedOutputEndsTheStream) {
  // Kept outside the block, because the process must be looked up after the run object is gone.
  std::uint32_t pid = 0;
  {
    FakeStream fake(
        "this is not a record stream at all", "wait-q",
        "result=window-capture-failed\nstage=capture-input-eof\ndetail=native input ended within an envelope\n");
    auto run = spawn_helper(fake.exe, {"--capture-video"});
    ASSERT_TRUE(run) << run.error();
    pid = run->pid();
    // The text is 34 bytes long, enough for a full 32-byte header, so the reader can refuse it
    // without waiting for the helper to exit.
    ASSERT_TRUE(eventually([&] { return run->reader_finished(); }));
    EXPECT_EQ(try_recv_record(run->records()).status, RecvStatus::Ended);
    EXPECT_EQ(run->stats()->stream_failures, 1u);
    // Moves the running helper to a new owner. At the end of the block moved is destroyed first,
    // then the emptied run, then fake, so the helper is stopped while its folder still exists.
    HelperStream moved = std::move(*run);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(process::alive(static_cast<int>(pid)));
}

TEST(StreamingRun, FailureTextComesFromTheStderrTail) {
  FakeStream fake(
      "", "exit",
      "result=window-capture-failed\nstage=capture-input-eof\ndetail=native input ended within an envelope\n");
  auto run = spawn_helper(fake.exe, {"--capture-microphone"});
  ASSERT_TRUE(run) << run.error();
  auto& tail = *run->stderr_tail();
  ASSERT_TRUE(eventually([&] {
    // The lines are appended while the helper runs, so the size is read under the tail's mutex.
    std::lock_guard lock(tail.mutex);
    return tail.lines.size() == 3;
  }));
  auto text = describe_helper_failure(*run->stderr_tail());
  ASSERT_TRUE(text);
  // The message is chosen by the stage line, and the stage and detail values are repeated in
  // brackets.
  EXPECT_EQ(*text, "采集进程输入被提前关闭（stage=capture-input-eof, detail=native input ended within an envelope)");
}

TEST(StreamingRun, StartFailureIsReported) {
  TempDir dir;
  // The folder is empty, so there is no executable to start. The failure comes back as an error
  // from spawn_helper, not as a run that ends at once.
  auto r = spawn_helper(dir / "lumo-capture", {"--capture-microphone"});
  ASSERT_FALSE(r);
  // Compares the prefix only and leaves the reason after it open.
  EXPECT_TRUE(r.error().starts_with("启动采集组件失败：")) << r.error();
}

}  // namespace
}  // namespace varo::media::capture
