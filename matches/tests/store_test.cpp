/*
 * Tests the match store in two layers. The first tests work on text alone: small builders make
 * JSON documents, parse_document accepts or refuses them, and document_text writes them back. The
 * StoreFiles tests run load, save, upsert_record and the clean-up of working files against a real
 * folder, which each test reaches through an environment variable that the fixture points into its
 * own temporary folder. That variable, the account reader and the pending set-aside notice are
 * shared by the whole process, so the fixture resets the first two and tests that damage a file
 * take the notice before they go on.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/testing/temp_dir.hpp"
#include "matches/store.hpp"

namespace fs = std::filesystem;
using namespace varo::matches;
using varo::testing::TempDir;

namespace {

// Builds one record as raw JSON with nothing escaped. `created` is pasted in as a bare token, so a
// case can pass "1.5e12" or "-1". `extra` lands right after the last field and must therefore
// begin with its own comma, as in `,"placement":4294967296`.
std::string record_text(const std::string& id, const std::string& extra = "", const std::string& created = "1000") {
  return fmt::format(R"({{"id":"{}","accountId":"local","createdAt":{},"updatedAt":1000,"source":"manual",)"
                     R"("reviewNotes":[],"evidencePath":"/e/{}.png","editedFields":[]{}}})",
                     id, created, id, extra);
}

std::string doc(const std::string& records, const std::string& schema = "1") {
  return fmt::format(R"({{"schema_version":{},"records":[{}],"seen_fingerprints":[]}})", schema, records);
}

// Ids are the hex of 1 to n, so they are distinct and legal: many(2000) ends with "7d0". No comma
// precedes the first record.
std::string many(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + record_text(fmt::format("{:x}", i + 1));
  return out;
}

// Both stamps take the same value, so a test can see which of the two a later merge moves.
MatchRecord rec(const std::string& id, std::uint64_t at = 5) {
  MatchRecord r;
  r.id = id;
  r.account_id = "local";
  r.created_at = r.updated_at = at;
  r.source = "automatic";
  r.evidence_path = "/e/" + id + ".png";
  return r;
}

}  // namespace

TEST(StoreRead, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: loads
  };
  // Only a prefix: the reader's own description follows it, which is why the loop compares with
  // starts_with instead of equality.
  const std::string corrupt = "逐局记录文件损坏，未覆盖原文件：";
  // Several rows sit right at a limit: 2000 records load and 2001 do not, 4294967296 is 2^32 and
  // so one past the largest u32, and 18446744073709551615 fits 64 unsigned bits but not 63. The
  // truncated row stops after 40 bytes, inside the id, at `{"id":"ab`. The duplicate key repeats
  // "source" with the value it already has, so the repetition alone is refused.
  const Case cases[] = {
      {"plain", doc(record_text("abc")), ""},
      {"upper-case hex id", doc(record_text("ABCDEF0123")), ""},
      {"2000 records", doc(many(2000)), ""},
      {"unknown key skipped", doc(record_text("abc", R"(,"extra":{"x":1})")), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(record_text("abc")), corrupt},
      {"empty file", "", corrupt},
      {"truncated", doc(record_text("abc")).substr(0, 40), corrupt},
      {"fraction stamp", doc(record_text("abc", "", "1.5e12")), corrupt},
      {"negative stamp", doc(record_text("abc", "", "-1")), corrupt},
      {"stamp past 63 bits", doc(record_text("abc", "", "18446744073709551615")), corrupt},
      {"duplicate key", doc(record_text("abc", R"(,"source":"manual")")), corrupt},
      {"placement past u32", doc(record_text("abc", R"(,"placement":4294967296)")), corrupt},
      {"timeline null", doc(record_text("abc", R"(,"timeline":null)")), corrupt},
      {"events null", doc(record_text("abc", R"(,"timeline":{"events":null})")), corrupt},
      {"missing evidencePath",
       R"({"schema_version":1,"records":[{"id":"a","accountId":"l","createdAt":1,"updatedAt":1,"source":"m","reviewNotes":[],"editedFields":[]}],"seen_fingerprints":[]})",
       corrupt},
      {"trailing text", doc(record_text("abc")) + " x", corrupt},
      {"schema 2", doc(record_text("abc"), "2"), "不支持的逐局记录格式 2"},
      {"2001 records", doc(many(2001)), "逐局记录数量超过安全上限，未覆盖原文件"},
      {"33-digit id", doc(record_text(std::string(33, 'a'))), "逐局记录包含非法身份或证据路径，未加载"},
      {"empty id", doc(record_text("")), "逐局记录包含非法身份或证据路径，未加载"},
      {"letter g", doc(record_text("abg")), "逐局记录包含非法身份或证据路径，未加载"},
  };
  for (const auto& c : cases) {
    auto r = store::parse_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which exists only when
      // parsing failed.
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    }
  }
  // The reader's description says where the fault stands.
  auto dup = store::parse_document(doc(record_text("abc", R"(,"source":"manual")")));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("line 1"), std::string::npos) << dup.error();
}

TEST(StoreWrite, MissingFieldsWrittenBackInFullInTheFileOrder) {
  // The unknown key is accepted here and is absent from the expected text below, so rewriting a
  // file drops keys the store does not know. Absent optional values come back as null, and an
  // absent timeline as an object with empty lists.
  auto s = store::parse_document(doc(record_text("abc", R"(,"extra":1)")));
  ASSERT_TRUE(s);
  s->seen_fingerprints = {"abc"};
  const std::string text = store::document_text(s->records, s->seen_fingerprints);
  // An exact comparison: key order, the two-space indent, `[]` for empty lists and the lack of a
  // final line break are all fixed by it.
  EXPECT_EQ(text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"id\": \"abc\",\n"
            "      \"accountId\": \"local\",\n"
            "      \"createdAt\": 1000,\n"
            "      \"updatedAt\": 1000,\n"
            "      \"source\": \"manual\",\n"
            "      \"playerName\": null,\n"
            "      \"legend\": null,\n"
            "      \"timeline\": {\n"
            "        \"mode\": null,\n"
            "        \"events\": [],\n"
            "        \"notes\": []\n"
            "      },\n"
            "      \"placement\": null,\n"
            "      \"kills\": null,\n"
            "      \"assists\": null,\n"
            "      \"knockdowns\": null,\n"
            "      \"damage\": null,\n"
            "      \"survivalSeconds\": null,\n"
            "      \"revives\": null,\n"
            "      \"respawns\": null,\n"
            "      \"reviewNotes\": [],\n"
            "      \"evidencePath\": \"/e/abc.png\",\n"
            "      \"editedFields\": []\n"
            "    }\n"
            "  ],\n"
            "  \"seen_fingerprints\": [\n"
            "    \"abc\"\n"
            "  ]\n"
            "}");
  // Non-ASCII text stays UTF-8, and what was written reads back equal.
  s->records[0].review_notes = {"名次未读取"};
  s->records[0].timeline.events = {{12, "squadsRemaining", 17, "hud"}};
  const std::string again = store::document_text(s->records, s->seen_fingerprints);
  EXPECT_NE(again.find("名次未读取"), std::string::npos);
  auto back = store::parse_document(again);
  ASSERT_TRUE(back);
  // Compares whole records, so the non-ASCII note and the timeline event set above must both
  // survive the round trip.
  EXPECT_EQ(back->records, s->records);
}

// googletest builds a new fixture for each test, so no files carry over between tests.
class StoreFiles : public ::testing::Test {
 protected:
  // Names a subfolder that does not exist yet. Tests that need it on disk create it, and the
  // first-save test depends on it being absent.
  void SetUp() override { ::setenv(store::kDataDirEnv, (tmp.path() / "data").c_str(), 1); }
  void TearDown() override {
    ::unsetenv(store::kDataDirEnv);
    // The reader is global to the process; left in place, it would decide the partition key in
    // later tests.
    store::set_account_reader(nullptr);
  }
  TempDir tmp;
};

TEST_F(StoreFiles, FirstSaveCreatesTheFolder) {
  auto s = store::load();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->records.empty());
  EXPECT_EQ(s->dir, tmp.path() / "data");
  // One call changes the store in memory and writes it to disk. It also adds the id to the seen
  // fingerprints, which the reload below confirms.
  ASSERT_TRUE(store::upsert_record(*s, rec("aa")));
  auto back = store::load();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->records.size(), 1u);
  EXPECT_EQ(back->seen_fingerprints, std::vector<std::string>{"aa"});
  EXPECT_EQ(varo::testing::read_file(tmp.path() / "data" / "matches.json").back(), '}');
}

// The files beside "matches.json" whose names say they were set aside as damaged.
std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  // The iterator throws when the folder is missing, so call this only once the folder exists. Its
  // order is unspecified; callers use an element only after checking that there is exactly one.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("matches.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST_F(StoreFiles, DamagedFileIsSetAsideWholeAndLaterMatchesStartANewFile) {
  const fs::path dir = tmp.path() / "data", file = dir / "matches.json";
  struct Case {
    const char* what;
    std::string text;
    bool damaged;  // false: refused and left where it is
  };
  // A damaged file makes load succeed with an empty store, while an unsupported schema makes it
  // fail and leaves the file untouched. Both the record limit and an illegal id count as damage.
  const Case cases[] = {
      {"truncated", "{\"schema_version\":1,", true},
      {"empty", "", true},
      {"2001 records", doc(many(2001)), true},
      {"illegal id", doc(record_text("abg")), true},
      {"a newer program's schema", doc(record_text("abc"), "2"), false},
  };
  for (const auto& c : cases) {
    // Clears the copies set aside by the previous case; otherwise the count of one below would
    // fail from the second damaged case on. write_file then has to recreate the folder.
    fs::remove_all(dir);
    varo::testing::write_file(file, c.text);
    auto s = store::load();
    if (!c.damaged) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error(), "不支持的逐局记录格式 2");
      EXPECT_EQ(varo::testing::read_file(file), c.text) << c.what;
      EXPECT_TRUE(set_aside(dir).empty()) << c.what;
      EXPECT_FALSE(store::take_set_aside_notice()) << c.what;
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    EXPECT_TRUE(s->records.empty()) << c.what;
    EXPECT_FALSE(fs::exists(file)) << c.what;
    auto aside = set_aside(dir);
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(varo::testing::read_file(aside[0]), c.text) << c.what;  // every byte kept
    // Said once, naming where the file went.
    auto notice = store::take_set_aside_notice();
    ASSERT_TRUE(notice) << c.what;
    EXPECT_NE(notice->find(aside[0].filename().string()), std::string::npos) << *notice;
    EXPECT_FALSE(store::take_set_aside_notice()) << c.what;
    // The next match is recorded in a new file; the set-aside one is left as it is.
    ASSERT_TRUE(store::upsert_record(*s, rec("aa"))) << c.what;
    // Reads the new, valid file, so this load must neither move anything aside nor raise another
    // notice.
    auto back = store::load();
    ASSERT_TRUE(back) << c.what;
    ASSERT_EQ(back->records.size(), 1u) << c.what;
    EXPECT_EQ(varo::testing::read_file(aside[0]), c.text) << c.what;
    EXPECT_EQ(set_aside(dir).size(), 1u) << c.what;
    EXPECT_FALSE(store::take_set_aside_notice()) << c.what;
  }
}

// A file far too large to be a store is set aside unread (read whole it would take seconds and
// gigabytes), and a FIFO under the name is refused at once instead of waited on.
TEST_F(StoreFiles, AHugeFileOrAFifoIsSetAsideUnread) {
  const fs::path dir = tmp.path() / "data", file = dir / "matches.json";
  fs::create_directories(dir);
  { std::ofstream(file) << doc(record_text("abc")); }
  // The stream above was closed at the end of its block, so its text is in the file before it
  // grows to 314,572,800 bytes. The size check on the set-aside file then shows that it was moved
  // whole.
  fs::resize_file(file, 300u << 20);  // sparse: no disk used
  auto s = store::load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->records.empty());
  EXPECT_FALSE(fs::exists(file));
  const auto aside = set_aside(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), 300u << 20);
  const auto notice = store::take_set_aside_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find(aside[0].filename().string()), std::string::npos) << *notice;
  // Works only because the first load moved the old file away; mkfifo fails on a name that exists.
  // With no writer at the other end, an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = store::load();
  ASSERT_TRUE(fifo) << fifo.error();
  EXPECT_TRUE(fifo->records.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  // The huge file from the first half is still there, so the FIFO makes two.
  EXPECT_EQ(set_aside(dir).size(), 2u);
  const auto fifo_notice = store::take_set_aside_notice();
  ASSERT_TRUE(fifo_notice);
  EXPECT_NE(fifo_notice->find("不是普通文件"), std::string::npos) << *fifo_notice;
}

// The view loads the status and the list at once. Whichever of the two moves the damaged file
// aside, the list is told: a list that found the file gone while the status was still moving it
// showed an empty history and never said why.
TEST_F(StoreFiles, ALoadBesideTheOneThatSetsAsideStillFindsTheNotice) {
  const fs::path dir = tmp.path() / "data", file = dir / "matches.json";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "damaged text");
    int missed = 0;
    // The outcome depends on thread timing, so one pass proves little. Each round starts from a
    // fresh folder and counts a miss instead of stopping.
    for (int round = 0; round < 200; ++round) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      if (fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      else varo::testing::write_file(file, "{\"schema_version\":1,");
      // Releases both threads only when both have arrived, so the two loads overlap as closely as
      // possible.
      std::latch together(2);
      auto start_together = [&] { together.arrive_and_wait(); };
      std::thread status([&] {
        start_together();
        EXPECT_TRUE(store::load());
      });
      std::optional<std::string> notice;
      std::thread list([&] {
        start_together();
        EXPECT_TRUE(store::load());
        // Only this thread takes the notice, and only after its own load has returned. The main
        // thread reads the variable after join, so it needs no lock.
        notice = store::take_set_aside_notice();
      });
      status.join();
      list.join();
      if (!notice) ++missed;
      // Both loads may meet the same damaged file, yet just one copy may result. The notice is
      // then drained so that a missed one cannot count for the next round.
      EXPECT_EQ(set_aside(dir).size(), 1u);
      (void)store::take_set_aside_notice();
    }
    EXPECT_EQ(missed, 0);
  }
}

TEST_F(StoreFiles, WorkingFilesOfEndedWritersAreRemovedAndNoOtherFile) {
  const fs::path dir = tmp.path() / "data";
  // A pid that has surely ended: a child that exited and was collected.
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is collected, an exited child still holds its pid and would look alive to a check by
  // pid.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The parent process stands in for another running program.
  const std::string dead = std::to_string(child), live = std::to_string(::getppid()), own = std::to_string(::getpid());
  const struct {
    fs::path path;
    bool removed;
  } files[] = {
      {dir / (".matches." + dead + ".tmp"), true},
      {dir / "evidence" / (".abc123." + dead + ".tmp"), true},
      {dir / (".matches." + live + ".tmp"), false},  // another program's write in progress
      {dir / (".matches." + own + ".tmp"), false},
      {dir / ".matches.prev-17-1.tmp", false},  // a set-aside copy: maybe the only one
      {dir / "matches.json", false},
      {dir / "evidence" / "abc123.png", false},
  };
  for (const auto& f : files) varo::testing::write_file(f.path, "x");
  // The two are the dead pid's files, one in the data folder and one in its evidence subfolder, so
  // both places are searched. "prev-17-1" stands where a pid would and is not a plain number, so
  // that file stays.
  EXPECT_EQ(store::remove_stale_working_files(), 2u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
}

TEST_F(StoreFiles, EmptyVariableFallsBackToTheAppFolderNeverTheTemporaryFolder) {
  ::setenv(store::kDataDirEnv, "", 1);
  ::setenv("LOCALAPPDATA", (tmp.path() / "local").c_str(), 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(store::data_dir(), tmp.path() / "local" / "com.varotoolkit.desktop" / "matches");
}

TEST_F(StoreFiles, CapDropsTheOldestAndKeepsItsFingerprint) {
  MatchStore s;
  s.dir = tmp.path() / "data";
  for (int i = 0; i < 2000; ++i) {
    // Every record has stamp 5, so the stamps cannot tell which one is oldest; the front of the
    // list is what goes.
    s.records.push_back(rec(fmt::format("{:x}", i + 1)));
    s.seen_fingerprints.push_back(s.records.back().id);
  }
  std::vector<MatchRecord> dropped;
  // The new id makes 2001 records, so "1" is removed and handed back through the optional last
  // argument. Its fingerprint stays, so that list now holds 2001 entries.
  ASSERT_TRUE(store::upsert_record(s, rec("ffff"), &dropped));
  ASSERT_EQ(s.records.size(), 2000u);
  EXPECT_EQ(s.records.front().id, "2");
  EXPECT_EQ(s.records.back().id, "ffff");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].id, "1");
  EXPECT_EQ(s.seen_fingerprints.front(), "1");
  EXPECT_EQ(s.seen_fingerprints.back(), "ffff");
  auto back = store::load();
  ASSERT_TRUE(back);
  // The reader refuses 2001 records, so without the cap on writing this load would set the file
  // aside and return an empty store.
  EXPECT_EQ(back->records.size(), 2000u);
}

TEST_F(StoreFiles, MergeTakesOnlyStampAccountAndName) {
  struct Case {
    std::string stored_account, new_account, want_account;
  };
  // "local" gives way to a real account, but a stored account is not replaced by a different one.
  const Case cases[] = {
      {"local", "account:42", "account:42"}, {"account:42", "account:7", "account:42"}, {"local", "local", "local"}};
  for (const auto& c : cases) {
    MatchStore s;
    s.dir = tmp.path() / "data";
    MatchRecord old = rec("ab", 5);
    old.account_id = c.stored_account;
    old.kills = 3;
    old.edited_fields = {"kills"};
    s.records.push_back(old);
    MatchRecord fresh = rec("ab", 9);
    fresh.account_id = c.new_account;
    fresh.player_name = "p@example.com";
    fresh.kills = 8;
    fresh.source = "manual";
    ASSERT_TRUE(store::upsert_record(s, fresh));
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].account_id, c.want_account);
    EXPECT_EQ(s.records[0].updated_at, 9u);
    EXPECT_EQ(s.records[0].created_at, 5u);
    EXPECT_EQ(s.records[0].player_name, "p@example.com");
    // The stored 3 wins over the new 8. Source is kept as well although edited_fields does not
    // list it, so the merge protects more than the edited fields.
    EXPECT_EQ(s.records[0].kills, 3u);
    EXPECT_EQ(s.records[0].source, "automatic");
    EXPECT_EQ(s.records[0].edited_fields, std::vector<std::string>{"kills"});
  }
}

TEST_F(StoreFiles, PartitionKeyFollowsTheAccount) {
  struct Case {
    store::AccountView account;
    std::string key;
    std::optional<std::string> name;
  };
  // An account number of 0 gives the "local" key but still yields the name. An empty name becomes
  // no name, and a false flag discards both.
  const Case cases[] = {
      {{true, 42, "p@example.com"}, "account:42", "p@example.com"},
      {{true, 0, "p@example.com"}, "local", "p@example.com"},
      {{true, 42, ""}, "account:42", std::nullopt},
      {{false, 42, "p@example.com"}, "local", std::nullopt},
  };
  for (const auto& c : cases) {
    // The capture copies the account, so the reader stays valid after the loop variable is gone.
    store::set_account_reader([a = c.account] { return a; });
    EXPECT_EQ(store::partition_key(), c.key);
    EXPECT_EQ(store::account_player_name(), c.name);
  }
  store::set_account_reader(nullptr);
  EXPECT_EQ(store::partition_key(), "local");
}

TEST_F(StoreFiles, FailedRenameKeepsTheOldFileAndNoTemporaryFile) {
  // The rename is refused because the name is taken by a folder holding a file.
  const fs::path dir = tmp.path() / "data";
  // Creates "matches.json" as a folder. A file cannot be renamed over a folder, so save gets as
  // far as its last step and fails there.
  varo::testing::write_file(dir / "matches.json" / "keep", "old");
  MatchStore s;
  s.dir = dir;
  s.records.push_back(rec("ab"));
  auto r = store::save(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("替换逐局记录失败：")) << r.error();
  EXPECT_EQ(varo::testing::read_file(dir / "matches.json" / "keep"), "old");
  // Working files start with ".matches.", so this shows that save removed its own after the rename
  // failed.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".matches.")) << e.path();
}

TEST_F(StoreFiles, StaleTemporaryFileOfTheSamePidIsOverwritten) {
  const fs::path dir = tmp.path() / "data";
  // This is the name save uses in this process, so a leftover from an earlier process with the
  // same pid must not block the write.
  varo::testing::write_file(dir / fmt::format(".matches.{}.tmp", ::getpid()), "stale");
  MatchStore s;
  s.dir = dir;
  s.records.push_back(rec("ab"));
  ASSERT_TRUE(store::save(s));
  // The rename consumes the working file, so its name is free again after a successful save.
  EXPECT_FALSE(fs::exists(dir / fmt::format(".matches.{}.tmp", ::getpid())));
  EXPECT_TRUE(store::load());
}
