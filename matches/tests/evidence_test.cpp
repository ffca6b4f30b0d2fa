/*
 * Exercises how match evidence is stored and read: thumbnails and their cache, capped reads, path
 * checks, saving records and the limit on how many are kept. The tests share one fixture that
 * points the store at a temporary data folder through an environment variable and records the
 * events it sends. Screenshots are generated in memory, so most tests hand bytes to the save or
 * write them under the evidence folder, then compare the files, records and exact error texts that
 * result. Environment, event sink and account reader are process-wide, so the fixture puts them
 * back after each test.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/shutdown.hpp"
#include "core/testing/temp_dir.hpp"
#include "matches/commands.hpp"
#include "matches/evidence.hpp"
#include "matches/lifecycle.hpp"
#include "matches/save.hpp"
#include "matches/store.hpp"

namespace fs = std::filesystem;
using namespace varo::matches;
using varo::testing::TempDir;

namespace {

// A 24-bit bottom-up BMP with a pattern that differs in every pixel's channels.
std::string bmp(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 0) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 5 gives 15 + 3 = 18, cut down to 16.
  // The 54 is the 14-byte file header plus the 40-byte info header.
  const std::uint32_t stride = (w * 3 + 3) & ~3u, size = 54 + stride * h;
  std::string b(size, '\0');
  // Writes the low n bytes of v in little-endian order, as BMP headers need; 1920 (0x780) in 4
  // bytes becomes 80 07 00 00.
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B', b[1] = 'M';
  // In order: file size, offset of the pixels, info header size, width, height, planes and bits
  // per pixel. A positive height is what makes the rows bottom-up, and the fields left at zero
  // mean no compression.
  put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4), put(26, 1, 2), put(28, 24, 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t at = 54 + std::size_t(y) * stride + x * 3;
      // Bytes go blue, green, red. The seed shifts blue only, which is enough to give two pictures
      // of one size different bytes.
      b[at] = char((x + seed) & 0xFF), b[at + 1] = char((y * 3) & 0xFF), b[at + 2] = char((x ^ y) & 0xFF);
    }
  return b;
}

// PNG stores its numbers big-endian. There is no bounds check, so the caller must know that at + 3
// lies inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t(v[at]) << 24 | std::uint32_t(v[at + 1]) << 16 | std::uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// The raw rows of a thumbnail PNG (its one IDAT inflated), checking every chunk's CRC on the way.
std::string inflate_png(const std::vector<std::uint8_t>& png) {
  std::string idat;
  // Starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4 of
  // CRC, hence the step of 12 + len.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = be32(png, at);
    // The CRC covers the type and the data but not the length, so it starts at at + 4 and runs for
    // 4 + len bytes.
    uLong crc = crc32(0, png.data() + at + 4, 4 + len);
    EXPECT_EQ(crc, be32(png, at + 8 + len));
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT")
      idat.assign(png.begin() + at + 8, png.begin() + at + 8 + len);
    at += 12 + len;
  }
  // uncompress needs the whole output buffer up front and then sets n to the bytes it wrote. The
  // largest thumbnail here, 160×1080, needs 481 × 1080 = 519480 bytes, far below these 16 MiB.
  std::string raw(16 << 20, '\0');
  uLongf n = raw.size();
  EXPECT_EQ(
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
      Z_OK);
  raw.resize(n);
  return raw;
}

class EvidenceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(store::kDataDirEnv, (tmp.path() / "data").c_str(), 1);
    fs::create_directories(tmp.path() / "data" / "evidence");
    // The fixture keeps its own pointer to the sink so that a test can read the events after the
    // code has sent them.
    sink = std::make_shared<varo::events::RecordingSink>();
    varo::events::set_sink(sink);
  }
  void TearDown() override {
    ::unsetenv(store::kDataDirEnv);
    // The reader one test installs would otherwise decide the account of records saved by later
    // tests in the same process.
    store::set_account_reader(nullptr);
    varo::events::set_sink(nullptr);
  }
  fs::path evidence(const std::string& name) { return tmp.path() / "data" / "evidence" / name; }
  TempDir tmp;
  std::shared_ptr<varo::events::RecordingSink> sink;
};

// The fingerprint becomes the record's id and the stem of its evidence file: "ab12" with a BMP
// image is stored as ab12.bmp.
recognize::MatchRecognitionResult result(const std::string& fp) {
  recognize::MatchRecognitionResult r;
  r.fingerprint = fp;
  r.placement = 3;
  r.kills = 5;
  r.damage = 1234;
  r.notes = {"请核对伤害"};
  return r;
}

}  // namespace

TEST_F(EvidenceFiles, ThumbnailSizesAndForm) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // The width is fixed at 160 and the height follows the aspect ratio, rounded: 1080 × 160 / 2560
  // = 67.5 becomes 68. The tall case shows that the height has no limit of 160.
  for (const Case& c : {Case{1920, 1080, 160, 90}, Case{2560, 1080, 160, 68}, Case{640, 4320, 160, 1080}}) {
    const fs::path file = evidence(fmt::format("{}x{}.bmp", c.w, c.h));
    varo::testing::write_file(file, bmp(c.w, c.h));
    auto png = image::evidence_thumbnail(file);
    ASSERT_TRUE(png) << png.error();
    // 33 bytes are the signature (8) and the whole IHDR chunk (12 + 13), so the fixed offsets read
    // below are in range.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
    EXPECT_EQ(be32(*png, 16), c.tw);
    EXPECT_EQ(be32(*png, 20), c.th);
    // Bit depth 8 and colour type 2: three bytes per pixel, no palette and no alpha. The row size
    // below depends on both.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 2);
    std::string raw = inflate_png(*png);
    // Each PNG row starts with one filter byte, so a row is 160 × 3 + 1 = 481 bytes and the 90-row
    // case gives 43290.
    ASSERT_EQ(raw.size(), (std::size_t(c.tw) * 3 + 1) * c.th);
    bool eights = true;
    for (std::size_t y = 0; y < c.th; ++y) {
      // Filter 0 means the bytes are the samples themselves; with another filter they would be
      // differences and the check for multiples of 8 would mean nothing.
      EXPECT_EQ(raw[y * (c.tw * 3 + 1)], 0);
      for (std::size_t i = 1; i <= c.tw * 3; ++i) eights &= (std::uint8_t(raw[y * (c.tw * 3 + 1) + i]) % 8) == 0;
    }
    EXPECT_TRUE(eights);
    EXPECT_EQ(varo::testing::read_file(thumbnail_path(file)), std::string(png->begin(), png->end()));
  }
  EXPECT_EQ(thumbnail_path("/x/ab12.png"), fs::path("/x/ab12-thumb160-v2.png"));
}

TEST_F(EvidenceFiles, CachedThumbnailServedUnlessEmpty) {
  const fs::path file = evidence("ab.bmp");
  varo::testing::write_file(file, bmp(1920, 1080));
  varo::testing::write_file(thumbnail_path(file), "");
  auto built = image::evidence_thumbnail(file);
  ASSERT_TRUE(built);
  EXPECT_GT(fs::file_size(thumbnail_path(file)), 0u);
  // Six bytes that are no PNG come back unchanged: a cache file that is not empty is served
  // without being decoded or rebuilt.
  varo::testing::write_file(thumbnail_path(file), "cached");
  auto cached = image::evidence_thumbnail(file);
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::string(cached->begin(), cached->end()), "cached");
}

TEST_F(EvidenceFiles, ReadCapIsCheckedBeforeReading) {
  const fs::path big = evidence("big.bmp");
  varo::testing::write_file(big, "BM");
  fs::resize_file(big, kEvidenceReadCap + 1);  // sparse: no disk used
  auto r = image::evidence_thumbnail(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "结算证据超过读取上限");
  // The cap is inclusive: a file of exactly this size is still read, one byte more is refused.
  fs::resize_file(big, kEvidenceReadCap);
  EXPECT_EQ(read_capped(big, kEvidenceReadCap).outcome, CappedRead::Outcome::Read);
}

// Reads run on the blocking pool and in the headless mode's one thread: none may wait for good.
// A read that does wait is freed by a writer opened once the bound has passed, and fails.
CappedRead read_within_bound(const fs::path& path, std::uint64_t cap) {
  auto done = std::async(std::launch::async, [&] { return read_capped(path, cap); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": the read waits for a writer";
    // Opening a FIFO for writing releases a reader blocked in open, and closing it then gives that
    // reader end of file. Without this, get() below would never return. O_NONBLOCK keeps this open
    // from blocking in turn when no reader is there.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return done.get();
}

TEST_F(EvidenceFiles, OnlyRegularFilesAreReadAndNeverWaitedFor) {
  const fs::path fifo = tmp.path() / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(tmp.path() / "folder.png");
  varo::testing::write_file(tmp.path() / "ok.png", "PNG!");
  struct Case {
    fs::path path;
    CappedRead::Outcome outcome;
  } cases[] = {
      {fifo, CappedRead::Outcome::NotRegular},         // no writer: answered at once
      {"/dev/zero", CappedRead::Outcome::NotRegular},  // endless: never read
      {"/dev/null", CappedRead::Outcome::NotRegular},
      {tmp.path() / "folder.png", CappedRead::Outcome::Failed},
      {tmp.path() / "none.png", CappedRead::Outcome::Failed},
      {tmp.path() / "ok.png", CappedRead::Outcome::Read},
  };
  for (const auto& c : cases) {
    CappedRead r = read_within_bound(c.path, kEvidenceReadCap);
    EXPECT_EQ(r.outcome, c.outcome) << c.path;
    // Bytes may come back only with the outcome Read; a refused or failed read must not hand over
    // a partial content.
    EXPECT_TRUE(r.outcome == CappedRead::Outcome::Read || r.bytes.empty()) << c.path;
  }
  EXPECT_EQ(read_capped(tmp.path() / "ok.png", 4).bytes, "PNG!");
  EXPECT_EQ(read_capped(tmp.path() / "ok.png", 3).outcome, CappedRead::Outcome::TooLarge);
  // A directory counts as a failed read with its errno, not as NotRegular, unlike the FIFO and the
  // devices.
  EXPECT_EQ(read_capped(tmp.path() / "folder.png", 4).error_number, EISDIR);
  EXPECT_EQ(read_capped(tmp.path() / "none.png", 4).error_number, ENOENT);
}

TEST_F(EvidenceFiles, HeadlessModeAndImportRefuseWhatIsNoFile) {
  const fs::path fifo = tmp.path() / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "结算截图" + std::string(kNotRegularText);
  for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
    auto done = std::async(std::launch::async, [&] { return headless_result_text(p); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << p << ": the headless read waits for a writer";
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    // The whole answer is compared, so it must be exactly one JSON object with the error text and
    // no other field or space.
    EXPECT_EQ(done.get(), R"({"error":")" + not_regular + R"("})") << p;
  }
}

TEST_F(EvidenceFiles, PathCheck) {
  varo::testing::write_file(evidence("ab.png"), "x");
  varo::testing::write_file(evidence("ab.PNG"), "x");
  // A folder also called evidence, but under another parent: the check has to compare the full
  // location, not the folder's name.
  varo::testing::write_file(tmp.path() / "other" / "evidence" / "ab.png", "x");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {evidence("ab.png"), ""},
      {evidence("../evidence/ab.png"), ""},
      {evidence("ab.PNG"), "证据路径不在本机逐局记录目录内"},
      {tmp.path() / "other" / "evidence" / "ab.png", "证据路径不在本机逐局记录目录内"},
      {"/etc/passwd", "证据路径不在本机逐局记录目录内"},
      {evidence("gone.png"), "结算证据不存在或已被移除"},
  };
  for (const auto& c : cases) {
    auto r = resolve_evidence_path(c.path.string());
    // An empty error in the table means the path must be accepted. Otherwise a wrongly accepted
    // path turns into "ok", which matches no expected text and fails the comparison.
    if (c.error.empty()) EXPECT_TRUE(r) << c.path;
    else EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.path;
  }
}

TEST_F(EvidenceFiles, SavingTheSameScreenshotTwiceKeepsOneRecord) {
  const std::string image = bmp(1920, 1080);
  auto first = store::save_recognized_match(result("ab12"), image, "automatic");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->account_id, "local");
  EXPECT_EQ(first->player_name, std::nullopt);
  EXPECT_EQ(first->evidence_path, evidence("ab12.bmp").string());
  EXPECT_TRUE(fs::exists(evidence("ab12-thumb160-v2.png")));
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].name, "varo-matches-updated");
  EXPECT_TRUE(events[0].payload.is_null());

  store::set_account_reader([] { return store::AccountView{true, 42, "p@example.com"}; });
  // The same fingerprint arrives with other figures, no notes and another source. The stored
  // record keeps its first values for these and only takes over the account now signed in.
  auto changed = result("ab12");
  changed.kills = 9;
  changed.notes = {};
  auto second = store::save_recognized_match(changed, image, "manual");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->account_id, "account:42");
  EXPECT_EQ(second->player_name, "p@example.com");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->source, "automatic");
  EXPECT_EQ(second->kills, 5u);
  EXPECT_EQ(second->review_notes, first->review_notes);
  auto s = store::load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->records.size(), 1u);
  EXPECT_EQ(varo::testing::read_file(evidence("ab12.bmp")), image);
  // No temporary file may stay behind in the evidence folder after the two saves.
  for (const auto& e : fs::directory_iterator(evidence("")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(EvidenceFiles, AMatchAfterADamagedFileIsRecordedAndTheListSaysSoOnce) {
  const fs::path file = tmp.path() / "data" / "matches.json";
  // JSON cut off in the middle, so it cannot be parsed. The save must still succeed, and the
  // damage is reported by the first listing only.
  varo::testing::write_file(file, "{\"schema_version\":1,\"records\":[");
  auto saved = store::save_recognized_match(result("ab12"), bmp(1920, 1080), "automatic");
  ASSERT_TRUE(saved) << saved.error();
  auto first = list_json();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("逐局记录文件损坏，已原样另存为 matches.json.corrupt-")) << first.error();
  auto again = list_json();
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["id"], "ab12");
}

TEST_F(EvidenceFiles, RefusalsWriteNothing) {
  recognize::MatchRecognitionResult empty;
  empty.fingerprint = "cd";
  // Assists alone do not make a match; placement, kills or damage must have been read. The damage
  // set further down is enough by itself.
  empty.assists = 2;
  auto r = store::save_recognized_match(empty, "png bytes", "manual");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "没有读到可确认的名次、击杀或伤害，未保存为对局");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "matches.json"));

  auto only_damage = empty;
  only_damage.damage = 10;
  auto saved = store::save_recognized_match(only_damage, "x", "manual");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->evidence_path.ends_with("cd.png"));  // a one-byte-short or non-BM image is "png"

  // A newer program's file is never written over.
  const std::string newer = R"({"schema_version":2,"records":[],"seen_fingerprints":[]})";
  varo::testing::write_file(tmp.path() / "data" / "matches.json", newer);
  // The image starts with BM, so its evidence would be named ef.bmp; that is the name checked
  // below to show that the refusal comes before any evidence is written.
  auto blocked = store::save_recognized_match(result("ef"), "BMxx", "manual");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "不支持的逐局记录格式 2");
  EXPECT_FALSE(fs::exists(evidence("ef.bmp")));
  EXPECT_EQ(varo::testing::read_file(tmp.path() / "data" / "matches.json"), newer);
}

TEST_F(EvidenceFiles, CapDeletesTheDroppedRecordsEvidenceAndRefusesItAgain) {
  MatchStore s;
  s.dir = tmp.path() / "data";
  // Fills the store to its limit with ids in hexadecimal, "1" to "7d0", oldest first. Each further
  // save then drops one record from the front: "1" with the first save, "2" with the second.
  for (int i = 0; i < 2000; ++i) {
    MatchRecord r;
    r.id = fmt::format("{:x}", i + 1);
    r.account_id = "local";
    r.source = "manual";
    r.evidence_path = evidence(r.id + ".png").string();
    s.records.push_back(r);
    s.seen_fingerprints.push_back(r.id);
  }
  varo::testing::write_file(evidence("1.png"), "old evidence");
  varo::testing::write_file(evidence("1-thumb160-v2.png"), "old thumb");
  // A record whose path points outside the folder is dropped without touching that file.
  s.records[1].evidence_path = (tmp.path() / "outside.png").string();
  varo::testing::write_file(tmp.path() / "outside.png", "keep");
  ASSERT_TRUE(store::save(s));

  ASSERT_TRUE(store::save_recognized_match(result("aaaa1"), bmp(640, 360), "manual"));
  EXPECT_FALSE(fs::exists(evidence("1.png")));
  EXPECT_FALSE(fs::exists(evidence("1-thumb160-v2.png")));
  ASSERT_TRUE(store::save_recognized_match(result("aaaa2"), bmp(640, 360, 1), "manual"));
  EXPECT_EQ(varo::testing::read_file(tmp.path() / "outside.png"), "keep");

  // Record "1" is gone by now, but its fingerprint is still among the seen ones, so importing it
  // again is refused.
  auto again = store::save_recognized_match(result("1"), bmp(640, 360), "manual");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "已保存过该结算证据，无需重复导入");
}

TEST_F(EvidenceFiles, NoEventWhileQuitting) {
  varo::set_app_exiting();
  auto r = store::save_recognized_match(result("ab"), "BM", "manual");
  // Reset before the assertion: a failing ASSERT leaves the test at once, and the flag would stay
  // set for the tests that follow.
  varo::APP_EXITING.store(false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(sink->take().empty());
}

// Readers never find a record's evidence missing or a thumbnail half-written while they are
// replaced: both only ever take their names by a rename.
TEST_F(EvidenceFiles, ReplacingNeverLeavesAMissingOrTornFile) {
  const std::string image = bmp(1920, 1080);
  ASSERT_TRUE(store::save_recognized_match(result("ab12"), image, "automatic"));
  const fs::path file = evidence("ab12.bmp"), thumb = thumbnail_path(file);
  // Every rebuild has to give these same bytes, since the reader counts any other non-empty
  // content as torn.
  const std::string full = varo::testing::read_file(thumb);
  ASSERT_FALSE(full.empty());
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!fs::exists(file)) ++missing;
      std::string t = varo::testing::read_file(thumb);
      // Empty content is not counted, because the loop below empties the thumbnail itself to force
      // the rebuild.
      if (!t.empty() && t != full) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) {
    varo::testing::write_file(thumb, "");  // forces a rebuild of the cache
    ASSERT_TRUE(store::save_recognized_match(result("ab12"), image, "automatic"));
  }
  while (reads.load() < 100) std::this_thread::yield();
  // Must come before join, as the reader only leaves its loop once it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}
