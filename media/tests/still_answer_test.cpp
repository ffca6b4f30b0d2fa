// The reader of the still service's answers: header lines, answers split across reads, refused
// sizes that must not throw the following answers out of line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/capture/still_answer.hpp"

namespace varo::media::capture {
namespace {

// Lines are passed without their newline. Lengths up to 4294967295 (2^32 - 1) are accepted and one
// more is refused; leading zeros, signs, extra spaces and a trailing carriage return are refused
// too.
TEST(StillAnswerHeader, AcceptsOnlyTheTwoWordsAndAPlainLength) {
  struct Case {
    const char* line;
    bool accepted;
    bool ok;
    std::size_t length;
  };
  const Case cases[] = {
      {"ok 0", true, true, 0},
      {"ok 6220854", true, true, 6220854},
      {"failed 41", true, false, 41},
      {"ok 4294967295", true, true, 4294967295u},
      {"ok 4294967296", false, false, 0},
      {"ok 99999999999", false, false, 0},
      {"ok 007", false, false, 0},
      {"ok +7", false, false, 0},
      {"ok -7", false, false, 0},
      {"ok 7 ", false, false, 0},
      {"ok  7", false, false, 0},
      {"ok", false, false, 0},
      {"ok ", false, false, 0},
      {"okay 7", false, false, 0},
      {"OK 7", false, false, 0},
      {"fail 7", false, false, 0},
      {"ok 7\r", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_still_header(c.line);
    ASSERT_EQ(r.has_value(), c.accepted) << c.line;
    // A refused line has no word or length to compare, so the ok and length columns count only for
    // accepted rows.
    if (!r) continue;
    EXPECT_EQ(r->first, c.ok) << c.line;
    EXPECT_EQ(r->second, c.length) << c.line;
  }
}

// Every answer of a stream, fed `piece` bytes at a time.
std::vector<Result<StillAnswer>> read_all(const std::string& stream, std::size_t piece, std::size_t limit) {
  StillAnswerReader reader;
  // The limit is set once and holds for all answers in the stream.
  reader.expect(limit);
  std::vector<Result<StillAnswer>> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(std::string_view(stream).substr(at, piece));
    // One feed can complete several answers, or none, so the reader is drained before the next
    // piece goes in.
    while (auto a = reader.next()) {
      out.push_back(std::move(*a));
      // A broken reader goes on answering with errors, so draining must stop here for the loop to
      // end.
      if (reader.broken()) return out;
    }
  }
  return out;
}

TEST(StillAnswerReader, AnswersComeWholeHoweverThePipeSplitsThem) {
  const std::string bmp = "BM" + std::string(300, '\x07');
  // The lengths match the payloads: 2 + 300 = 302 bytes, then 12 bytes that contain a newline.
  // That newline shows that payloads are cut by length, not by line. Pieces of 1 byte split every
  // header, while 4096 delivers the whole stream in one feed.
  const std::string stream = "ok 302\n" + bmp + "failed 12\nstage=xyz\nab" + "ok 2\n[]";
  for (std::size_t piece : {1u, 2u, 7u, 64u, 4096u}) {
    const auto answers = read_all(stream, piece, 1000);
    ASSERT_EQ(answers.size(), 3u) << piece;
    ASSERT_TRUE(answers[0] && answers[1] && answers[2]) << piece;
    EXPECT_TRUE(answers[0]->ok);
    EXPECT_EQ(answers[0]->payload, bmp);
    EXPECT_FALSE(answers[1]->ok);
    EXPECT_EQ(answers[1]->payload, "stage=xyz\nab");
    EXPECT_EQ(answers[2]->payload, "[]");
  }
}

// The refused answer yields one error in its place, its 5000 bytes are passed over, and the reader
// stays usable for the answer behind it.
TEST(StillAnswerReader, AnAnswerOverTheLimitIsRefusedAndSkippedNotKept) {
  const std::string stream = "ok 5000\n" + std::string(5000, 'x') + "ok 3\nBMx";
  for (std::size_t piece : {1u, 100u, 8192u}) {
    StillAnswerReader reader;
    reader.expect(4000);
    std::vector<Result<StillAnswer>> out;
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      // Measured after feeding and before draining, when the buffer is fullest. With 100-byte
      // pieces the bound is 132 bytes, far below the 5000 refused, so skipped bytes cannot be
      // piling up.
      most_held = std::max(most_held, reader.buffered());
      while (auto a = reader.next()) out.push_back(std::move(*a));
    }
    ASSERT_EQ(out.size(), 2u) << piece;
    ASSERT_FALSE(out[0]);
    EXPECT_EQ(out[0].error(), "采集组件输出超过 4000 字节上限，已拒绝不完整图像");
    ASSERT_TRUE(out[1]) << out[1].error();
    EXPECT_EQ(out[1]->payload, "BMx");
    EXPECT_FALSE(reader.broken());
    EXPECT_LE(most_held, piece + 32) << piece;
  }
}

TEST(StillAnswerReader, ALongFailureTextKeepsItsStartAndTheNextAnswerLinesUp) {
  // The text is 500 bytes over its own cap. The limit of 10 passed below does not turn it into an
  // error: a failure text is cut to the cap instead, and the surplus is still consumed so that "ok
  // 1" is read as a header.
  const std::string text(kStillFailureTextLimit + 500, 'e');
  const std::string stream = "failed " + std::to_string(text.size()) + "\n" + text + "ok 1\nZ";
  const auto answers = read_all(stream, 4096, 10);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(answers[0]->payload.size(), kStillFailureTextLimit);
  EXPECT_EQ(answers[1]->payload, "Z");
}

TEST(StillAnswerReader, AStreamThatIsNotAnswersBreaksForGood) {
  // Four ways to lose the framing: an unknown word, 40 bytes with no newline at all, a malformed
  // length, and garbage after a valid answer. The second shows that the reader gives up on an
  // overlong header rather than waiting for its end.
  for (const std::string& stream : {std::string("hello world\n"), std::string(40, 'o'), std::string("ok 1x\nZ"),
                                    std::string("ok 3\nabcgarbage\n")}) {
    StillAnswerReader reader;
    reader.expect(100);
    reader.feed(stream);
    // Holds the latest answer because the fourth stream first yields a good "abc" and breaks only
    // on the next header.
    std::optional<Result<StillAnswer>> last;
    while (auto a = reader.next()) {
      last = std::move(*a);
      if (reader.broken()) break;
    }
    ASSERT_TRUE(last.has_value()) << stream;
    EXPECT_TRUE(reader.broken()) << stream;
    ASSERT_FALSE(*last) << stream;
    EXPECT_EQ(last->error(), "采集组件常驻进程的回答无法识别");
    // This is a well-formed answer, yet it must still give an error: once the framing is lost, the
    // reader cannot tell a real header from payload bytes.
    reader.feed("ok 1\nZ");
    auto after = reader.next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(*after) << "a broken stream stays broken";
  }
}

}  // namespace
}  // namespace varo::media::capture
