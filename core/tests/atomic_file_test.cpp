#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/json_util.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using varo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, WritesCreatesFoldersAndLeavesNoTemporaryFile) {
  const std::pair<std::string, std::string> cases[] = {{"a/b/c/profile.cfg", "x=1\n"}, {"empty.txt", ""}};
  for (auto& [rel, content] : cases) {
    TempDir dir;
    ASSERT_TRUE(atomic_file::write_file_atomic(dir / rel, content));
    EXPECT_EQ(varo::testing::read_file(dir / rel), content);
    EXPECT_EQ(names_in((dir / rel).parent_path()), std::vector<std::string>{fs::path(rel).filename().string()});
  }
}

TEST(AtomicFile, ReplacesExistingContent) {
  TempDir dir;
  varo::testing::write_file(dir / "net.json", "old content that is longer");
  atomic_file::Options opt;
  opt.names = atomic_file::dotted_names();
  ASSERT_TRUE(atomic_file::write_file_atomic(dir / "net.json", "new", opt));
  EXPECT_EQ(varo::testing::read_file(dir / "net.json"), "new");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(AtomicFile, PrivateFilesAreOwnerOnlyEvenOverAReadableOne) {
  TempDir dir;
  const fs::path target = dir / "cfg" / "proxy.txt";
  varo::testing::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  atomic_file::Options opt;
  opt.private_file = true;
  ASSERT_TRUE(atomic_file::write_file_atomic(target, "http://u:secret@h:1", opt));
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(target.c_str(), &file), 0);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(varo::testing::read_file(target), "http://u:secret@h:1");
}

TEST(AtomicFile, TemporaryNamePatterns) {
  EXPECT_EQ(atomic_file::varotoolkit_names().working("profile.cfg", 1700000000123, 42),
            ".profile.cfg.varotoolkit-1700000000123-42.tmp");
  EXPECT_EQ(atomic_file::varotoolkit_names().set_aside("profile.cfg", 5, 6), ".profile.cfg.varotoolkit-prev-5-6.tmp");
  EXPECT_EQ(atomic_file::dotted_names().working("net.json", 5, 6), "net.json.tmp.5.6");
}

TEST(AtomicFile, ErrorTexts) {
  EXPECT_EQ(atomic_file::write_file_atomic("/", "x").error(), "无法定位文件父目录：/");
  TempDir dir;
  varo::testing::write_file(dir / "file", "x");
  auto r = atomic_file::write_file_atomic(dir / "file" / "sub" / "t.json", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建目录失败（")) << r.error();
}

TEST(AtomicFile, RefusedRenameFallsBackToSetAsideAndCopy) {
  // A file cannot be renamed over a folder: the folder is set aside, the content copied into the
  // target's name, and the set-aside folder removed.
  TempDir dir;
  fs::create_directories(dir / "target");
  ASSERT_TRUE(atomic_file::write_file_atomic(dir / "target", "new"));
  EXPECT_EQ(varo::testing::read_file(dir / "target"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

// When the copy fallback fails, the answer says whether the old file is back, and where its
// content is when it is not.
TEST(AtomicFile, FailedFallbackReportsWhatReallyHappenedToTheOldFile) {
  struct Case {
    bool block_restore;  // a non-empty folder appears in the target's place, so nothing can go back
    std::string expected_part;
  };
  for (const Case& c : {Case{false, "原有文件已恢复"}, Case{true, "原有文件未能恢复"}}) {
    TempDir dir;
    const fs::path target = dir / "state";
    fs::create_directories(target / "old");  // a non-empty folder: the plain rename is refused
    atomic_file::set_step_hook([&](std::string_view step) {
      if (step != "set-aside") return;
      fs::create_directories(target);  // the copy into the name fails on a folder
      if (c.block_restore) varo::testing::write_file(target / "blocker", "x");
    });
    auto r = atomic_file::write_file_atomic(target, "new");
    atomic_file::set_step_hook({});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.expected_part), std::string::npos) << r.error();
    if (!c.block_restore) {
      EXPECT_TRUE(fs::is_directory(target / "old"));
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
    } else {
      // The old content is kept under the set-aside name the text gives.
      const auto names = names_in(dir.path());
      ASSERT_EQ(names.size(), 2u);
      const std::string aside = names[0] == "state" ? names[1] : names[0];
      EXPECT_TRUE(aside.starts_with(".state.varotoolkit-prev-")) << aside;
      EXPECT_NE(r.error().find((dir / aside).string()), std::string::npos) << r.error();
      EXPECT_TRUE(fs::is_directory(dir / aside / "old"));
    }
  }
}

// Writers in one process within one millisecond used to share a working file and tear the
// target; each now gets its own, and none is left behind.
TEST(AtomicFile, RacingWritersLeaveWholeContentAndNoWorkingFiles) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  const std::string contents[3] = {std::string(6000, 'a'), std::string(9000, 'b'), std::string(3000, 'c')};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = varo::testing::read_file(target);
      if (!got.empty() && got != contents[0] && got != contents[1] && got != contents[2]) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      atomic_file::Options opt;
      opt.sync = false;  // the race is about names, not the disk
      for (int i = 0; i < 1000; ++i)
        if (!atomic_file::write_file_atomic(target, contents[w], opt)) ++failures;
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, SweepRemovesOnlyOldWorkingFiles) {
  TempDir dir;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const std::vector<std::pair<std::string, bool>> files = {
      {".profile.cfg.varotoolkit-1700000000123-42.tmp", true},
      {"net.json.tmp.1700000000123.42", true},
      {"watchdog-state.json.tmp", true},
      {".profile.cfg.varotoolkit-prev-1700000000123-42.tmp", false},  // may hold the only old copy
      {"net.json.prev.1700000000123.42", false},
      {"net.json", false},
      {"notes.tmp", false},
  };
  for (const auto& [name, _] : files) {
    varo::testing::write_file(dir / name, "x");
    fs::last_write_time(dir / name, old);
  }
  varo::testing::write_file(dir / "fresh.json.tmp", "x");  // a write still in progress
  EXPECT_EQ(atomic_file::sweep_stale_working_files(dir.path(), std::chrono::seconds(60)), 3u);
  for (const auto& [name, removed] : files) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::exists(dir / "fresh.json.tmp"));
}

TEST(AtomicFile, FailedWriteRemovesItsWorkingFile) {
  // A write that fails after the working file exists (here: the file size limit) leaves nothing.
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      1024, 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = atomic_file::write_file_atomic(dir / "big.json", std::string(1 << 16, 'x'));
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, KilledWriterNeverLeavesAHalfWrittenTarget) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(atomic_file::write_file_atomic(target, a));
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)atomic_file::write_file_atomic(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string content = varo::testing::read_file(target);
    ASSERT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
  }
}

TEST(JsonFiles, CorruptFileIsMovedAsideNotLost) {
  TempDir dir;
  varo::testing::write_file(dir / "state.json", "{broken");
  auto r = jsonutil::read_file(dir / "state.json");
  EXPECT_EQ(r.outcome, jsonutil::ReadOutcome::Corrupt);
  ASSERT_TRUE(r.moved_to);
  EXPECT_EQ(varo::testing::read_file(*r.moved_to), "{broken");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_EQ(jsonutil::read_file(dir / "missing.json").outcome, jsonutil::ReadOutcome::Missing);
}

// A state file hundreds of megabytes large is refused by its size, unread, and set aside.
TEST(JsonFiles, AHugeFileIsSetAsideUnread) {
  TempDir dir;
  {
    std::ofstream out(dir / "state.json", std::ios::binary);
    out << "{\"a\":\"";
    out << std::string(jsonutil::kMaxStateFileBytes, 'x') << "\"}";
  }
  auto r = jsonutil::read_file(dir / "state.json");
  EXPECT_EQ(r.outcome, jsonutil::ReadOutcome::Corrupt);
  EXPECT_NE(r.error.find("文件超过 32 MB"), std::string::npos) << r.error;
  ASSERT_TRUE(r.moved_to);
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_GT(fs::file_size(*r.moved_to), jsonutil::kMaxStateFileBytes);
}

// Two damaged copies set aside within one millisecond keep both.
TEST(JsonFiles, SetAsideNeverReplacesAnEarlierCopy) {
  TempDir dir;
  std::set<fs::path> moved;
  for (int i = 0; i < 5; ++i) {
    varo::testing::write_file(dir / "state.json", "{broken " + std::to_string(i));
    auto to = atomic_file::quarantine_corrupt(dir / "state.json");
    ASSERT_TRUE(to);
    moved.insert(*to);
  }
  EXPECT_EQ(moved.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    int found = 0;
    for (const auto& p : moved) found += varo::testing::read_file(p) == "{broken " + std::to_string(i);
    EXPECT_EQ(found, 1) << i;
  }
}

// A settings path that cannot be read (here a folder in the file's place) is reported with
// its text, never thrown.
TEST(JsonFiles, UnreadablePathIsAnErrorNotAnException) {
  TempDir dir;
  fs::create_directories(dir / "net.json");
  std::optional<jsonutil::ReadResult> r;
  EXPECT_NO_THROW(r = jsonutil::read_file(dir / "net.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, jsonutil::ReadOutcome::Unreadable);
  EXPECT_EQ(r->error, "读取文件失败：" + (dir / "net.json").string());
  EXPECT_TRUE(fs::is_directory(dir / "net.json"));  // nothing moved aside
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(jsonutil::read_file(dir / "fifo.json").outcome, jsonutil::ReadOutcome::Unreadable);  // never waits
  varo::testing::write_file(dir / "empty.json", "");
  const auto empty = jsonutil::read_text(dir / "empty.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // The caches' reader is as careful: a FIFO or folder is refused at once, never waited on.
  for (const char* name : {"fifo.json", "net.json"}) {
    const auto text = jsonutil::read_text(dir / name);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error(), "不是普通文件：" + (dir / name).string());
  }
}

}  // namespace
