/*
 * Checks how user-chosen files are read and written: exact bytes, refused paths, size limits,
 * racing saves and failed replaces. Most tests send commands through systest::call and so cover
 * argument decoding and the error texts as well, while a few call the path check, the replacing
 * write or the mount-table parser directly. They share one folder under the temporary root, and
 * some change environment variables of the whole process, which they put back for the tests that
 * follow.
 */
#include "app/user_files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/tests/sys_test_env.hpp"
#include "core/paths.hpp"

namespace varo::user_files {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The folder is not emptied between tests, so each test picks its own file names or removes what
// it is about to create.
fs::path work() {
  auto d = systest::root() / "user-files";
  fs::create_directories(d);
  return d;
}

// Looks only at the direct entries of dir, so pass the very folder that holds the target. The
// match relies on working files having this marker in their name; if that naming changes, the
// check would pass without finding anything.
std::vector<std::string> temp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("varotoolkit") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(UserFiles, SaveTextToUpperCaseCsvWritesExactlyAndLeavesNoTemp) {
  const fs::path target = work() / "战绩导出.CSV";
  // The old text has 57 bytes and the new one 30, so a save that wrote over the start without
  // truncating would leave a visible tail.
  systest::write_file(target, "an older, longer export that must be replaced completely\n");
  const std::string content = "\xEF\xBB\xBF名次,击杀\r\n1,12\n2,\t3\r\n";
  // The spaces before the path and the newline after it must be trimmed, or the upper-case
  // extension and the absolute path would not be recognised. A newline inside a path is refused
  // instead, as a case further down shows.
  auto r = systest::call("save_text_file", {{"path", "  " + target.string() + "\n"}, {"content", content}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(systest::read_file(target), content);
  EXPECT_TRUE(temp_leftovers(work()).empty());

  auto back = systest::call("read_text_file", {{"path", target.string()}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, content);  // the byte-order mark stays, line ends untouched
}

TEST(UserFiles, SaveBinaryWritesAPngByteExactly) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // 7 and 256 share no factor, so the sequence runs through all 256 byte values before it repeats.
  // Together with the 16 header bytes this makes 70016 bytes, with zeros, CR and LF that any text
  // conversion would damage.
  for (int i = 0; i < 70000; ++i) png.push_back(static_cast<std::uint8_t>(i * 7 % 256));
  const fs::path target = work() / "sub" / "dir" / "map-marks.png";
  // Saving does not create missing folders but refuses with kNoFolder, so the parent has to exist
  // first.
  fs::create_directories(target.parent_path());
  auto r = systest::call("save_binary_file", {{"path", target.string()}}, png);
  ASSERT_TRUE(r) << r.error();
  const std::string disk = systest::read_file(target);
  EXPECT_EQ(std::vector<std::uint8_t>(disk.begin(), disk.end()), png);
  EXPECT_TRUE(temp_leftovers(target.parent_path()).empty());
}

TEST(UserFiles, PathsAreRefusedWithTheirTexts) {
  const std::string sys = std::string(kSystemFolder);
  const fs::path folder_csv = work() / "exports.csv";
  fs::create_directories(folder_csv);
  ::setenv("ProgramFiles", (work() / "Program Files").c_str(), 1);
  // The folder really exists, so the refusal expected below comes from its place under
  // ProgramFiles and not from a missing parent.
  fs::create_directories(work() / "Program Files" / "Varo");
  const fs::path private_local = *paths::app_local_dir();
  const fs::path private_roaming = *paths::app_roaming_dir();
  fs::create_directories(private_local);
  fs::create_directories(private_roaming);
  systest::write_file(private_local / "account.json", "{\"token\":\"secret\"}");
  // The link's own path shows nothing of the private folder, so the check can only refuse it after
  // resolving the parent folders.
  fs::create_symlink(private_local, work() / "innocent-link");
  // A FIFO would block a reader until some writer opened it: it must be refused at once.
  const fs::path fifo = work() / "pipe.txt";
  // mkfifo fails if the name is already taken, so a leftover is removed first.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path real = work() / "real.txt", link = work() / "link.txt", dangling = work() / "dangling.csv";
  systest::write_file(real, "real");
  fs::remove(link);
  fs::remove(dangling);
  fs::create_symlink(real, link);
  // A check that follows links would report this one as a missing file, and a write through it
  // would create nowhere.csv.
  fs::create_symlink(work() / "nowhere.csv", dangling);

  // Each row expects one exact text, so it also pins which check answers first. For example,
  // exports.csv is a folder with an allowed extension and therefore gets as far as the folder
  // check, while ".csv" counts as a name without extension and "a.csv.bak" is judged by its last
  // part. The same network share gives the system-folder text on a save and the network text on a
  // read.
  struct Case {
    const char* command;
    std::string path;
    std::string error;
  } cases[] = {
      {"save_text_file", "战绩.csv", std::string(kNotAbsolute)},
      {"save_text_file", "./exports/a.csv", std::string(kNotAbsolute)},
      {"read_text_file", "C:a.csv", std::string(kNotAbsolute)},
      {"read_text_file", "\\tmp\\a.csv", std::string(kNotAbsolute)},
      {"save_text_file", "   ", std::string(kInvalidPath)},
      {"save_text_file", "/tmp/a\tb.csv", std::string(kInvalidPath)},
      {"save_text_file", "/tmp/a\nb.csv", std::string(kInvalidPath)},
      {"save_text_file", (work() / ".csv").string(), "只允许导出/导入 csv、json、txt 文件"},
      {"save_text_file", (work() / "a.csv.bak").string(), "只允许导出/导入 csv、json、txt 文件"},
      {"save_text_file", (work() / "a.").string(), "只允许导出/导入 csv、json、txt 文件"},
      {"save_binary_file", (work() / "a.jpg").string(), "只允许导出/导入 png 文件"},
      {"save_text_file", "/etc/varo-export.csv", sys},
      {"save_binary_file", "/usr/share/varo.png", sys},
      {"save_binary_file", (work() / "Program Files" / "Varo" / "x.png").string(), sys},
      {"save_text_file", (work() / "no-such-folder" / "a.csv").string(), std::string(kNoFolder)},
      {"read_text_file", fifo.string(), std::string(kNotRegular)},
      {"save_text_file", fifo.string(), std::string(kNotRegular)},
      {"read_text_file", folder_csv.string(), std::string(kReadFolder)},
      {"read_text_file", link.string(), std::string(kSymlink)},
      {"save_text_file", link.string(), std::string(kSymlink)},
      {"save_text_file", dangling.string(), std::string(kSymlink)},
      {"save_binary_file", "//fileserver/share/x.png", sys},
      {"save_text_file", folder_csv.string(), std::string(kIsFolder)},
      {"save_text_file", (private_local / "net.json").string(), std::string(kPrivateFolder)},
      {"save_text_file", (private_roaming / "crosshair.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", (private_local / "account.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", (work() / "innocent-link" / "account.json").string(), std::string(kPrivateFolder)},
      {"save_text_file", (work() / "innocent-link" / "account.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", "//fileserver/share/x.csv", std::string(kNetworkPath)},
      {"read_text_file", (work() / "missing.txt").string(), "读取文件失败：文件或目录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    json args = {{"path", c.path}};
    if (std::string_view(c.command) == "save_text_file") args["content"] = "x";
    // The three bytes reach the payload only for save_binary_file; call() ignores them for the
    // other commands.
    auto r = systest::call(c.command, args, {1, 2, 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  ::unsetenv("ProgramFiles");
  // A right error text alone does not prove that nothing was written, so the private file, the
  // link's target and the dangling link's destination are checked as well.
  EXPECT_EQ(systest::read_file(private_local / "account.json"), "{\"token\":\"secret\"}");
  EXPECT_EQ(systest::read_file(real), "real");
  EXPECT_FALSE(fs::exists(work() / "nowhere.csv"));
}

// The cache folder, which the asset scheme serves, is the program's own too, also where it is
// not under the local application-data folder.
TEST(UserFiles, TheCacheFolderIsPrivate) {
  const char* old_local = std::getenv("LOCALAPPDATA");
  // Copied because the pointer from getenv may no longer be valid once the variable is unset.
  const std::string saved = old_local ? old_local : "";
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_CACHE_HOME", (work() / "xdg-cache").c_str(), 1);
  const fs::path cached = work() / "xdg-cache" / paths::kIdentifier / "map-assets" / "list.json";
  systest::write_file(cached, "[]");
  auto r = validate_user_file_path(cached.string(), false, kTextExtensions);
  auto w = validate_user_file_path(cached.string(), true, kTextExtensions);
  ::unsetenv("XDG_CACHE_HOME");
  if (old_local) ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  // The environment is restored before the first ASSERT, since a failing one returns at once and
  // would leave later tests with the changed variables.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPrivateFolder);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kPrivateFolder);
}

// Three writers racing on one file: every state a reader sees is one writer's whole content, and
// no working file is left.
TEST(UserFiles, RacingSavesOfOneFileLeaveWholeContentAndNoTemp) {
  const fs::path dir = work() / "race";
  fs::create_directories(dir);
  const fs::path target = dir / "export.csv";
  // Different letters and lengths make a mixture recognisable: 3000 c's written over the 7000 b's
  // would leave 4000 b's behind and match none of the three.
  const std::string contents[3] = {std::string(5000, 'a'), std::string(7000, 'b'), std::string(3000, 'c')};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failures{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string got = systest::read_file(target);
      // An empty read is not counted, because the target does not exist until the first save
      // lands.
      if (!got.empty() && got != contents[0] && got != contents[1] && got != contents[2]) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // The span only views the string; contents outlives the writers because they are joined
      // below.
      const auto bytes = std::span(reinterpret_cast<const unsigned char*>(contents[w].data()), contents[w].size());
      for (int i = 0; i < 1000; ++i)
        if (!write_file_replace(target, bytes)) ++failures;
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps looking during all 3000 saves.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  const std::string last = systest::read_file(target);
  EXPECT_TRUE(last == contents[0] || last == contents[1] || last == contents[2]);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Compares the whole listing, so a leftover is found whatever its name.
  EXPECT_EQ(names, std::vector<std::string>{"export.csv"});
}

TEST(UserFiles, SizeLimitsAtTheirEdges) {
  const fs::path in = work() / "big.txt";
  // Exactly the limit must pass and one byte more must fail, which catches a comparison that is
  // off by one.
  systest::write_file(in, std::string(kMaxReadBytes, 'a'));
  auto ok = systest::call("read_text_file", {{"path", in.string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>().size(), kMaxReadBytes);
  systest::write_file(in, std::string(kMaxReadBytes + 1, 'a'));
  auto big = systest::call("read_text_file", {{"path", in.string()}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "文件超过 8 MB，拒绝读取。");

  const fs::path out = work() / "big-out.json";
  auto edge =
      systest::call("save_text_file", {{"path", out.string()}, {"content", std::string(kMaxTextWriteBytes, 'b')}});
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(fs::file_size(out), kMaxTextWriteBytes);
  auto over =
      systest::call("save_text_file", {{"path", out.string()}, {"content", std::string(kMaxTextWriteBytes + 1, 'b')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "导出内容超过 10 MB，拒绝写入。");
  // Both the path and the size are wrong here; getting the path error shows that the path is
  // checked before the size.
  auto bad_path_first =
      systest::call("save_text_file", {{"path", "rel.json"}, {"content", std::string(kMaxTextWriteBytes + 1, 'b')}});
  EXPECT_EQ(bad_path_first.error(), std::string(kNotAbsolute));

  auto png_over = systest::call("save_binary_file", {{"path", (work() / "big.png").string()}},
                                std::vector<std::uint8_t>(kMaxBinaryWriteBytes + 1, 0));
  ASSERT_FALSE(png_over);
  EXPECT_EQ(png_over.error(), "导出内容超过 20 MB，拒绝写入。");
  EXPECT_FALSE(fs::exists(work() / "big.png"));
}

TEST(UserFiles, ReadingRefusesTextThatIsNotUtf8) {
  const fs::path f = work() / "utf16.txt";
  // The explicit length keeps the final zero byte, at which a plain C string would end. The bytes
  // FF and FE never occur in valid UTF-8.
  systest::write_file(f, std::string("\xFF\xFE\x41\x00", 4));
  auto r = systest::call("read_text_file", {{"path", f.string()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取文件失败：")) << r.error();
}

TEST(UserFiles, FailedReplaceKeepsTheOldTargetAndRemovesTheTemp) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; make the rename itself fail instead: target is a
    // non-empty directory that a rename cannot replace.
    const fs::path dir = work() / "replace-fail";
    fs::create_directories(dir / "target.csv" / "child");
    // Writing the working file succeeds here and the rename fails, hence the other message prefix
    // than in the branch below. This is also the branch where a working file exists and has to be
    // cleaned up.
    auto r = write_file_replace(dir / "target.csv", std::span<const unsigned char>());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("替换目标文件失败：")) << r.error();
    EXPECT_TRUE(fs::is_directory(dir / "target.csv" / "child"));
    EXPECT_TRUE(temp_leftovers(dir).empty());
    return;
  }
  const fs::path dir = work() / "read-only";
  fs::create_directories(dir);
  systest::write_file(dir / "old.csv", "old");
  ::chmod(dir.c_str(), 0555);
  // Mode 0555 forbids new entries in the folder, though old.csv itself stays writable. The save
  // must therefore fail while creating its working file beside the target, before the old content
  // is touched.
  auto r = write_file_replace(dir / "old.csv", std::span<const unsigned char>());
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入临时文件失败：")) << r.error();
  EXPECT_EQ(systest::read_file(dir / "old.csv"), "old");
}

TEST(UserFiles, NetworkMountsAreRecognisedFromTheMountTable) {
  // In this format the fifth field is the mount point and the type follows the lone dash. Optional
  // fields such as shared:5 may stand before the dash, so the type has no fixed position. A space
  // in a mount point is written as \040 and must be decoded before comparing.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /mnt/nas rw,relatime shared:5 - nfs4 nas:/export rw\n"
      "41 22 0:41 / /media/My\\040Share rw - cifs //srv/share rw\n"
      "42 40 8:2 / /mnt/nas/local rw - ext4 /dev/sdb1 rw\n";
  EXPECT_FALSE(mount_is_network(mountinfo, "/home/u/a.csv"));
  EXPECT_TRUE(mount_is_network(mountinfo, "/mnt/nas/a.csv"));
  // /mnt/nas is a prefix of this text but not a parent folder, so a match has to end at a path
  // separator.
  EXPECT_FALSE(mount_is_network(mountinfo, "/mnt/nasty/a.csv"));
  EXPECT_TRUE(mount_is_network(mountinfo, "/media/My Share/x.png"));
  // Both /mnt/nas and /mnt/nas/local contain this path; the deeper mount decides, and that one is
  // ext4.
  EXPECT_FALSE(mount_is_network(mountinfo, "/mnt/nas/local/a.csv"));
  // Reads the state of the real machine, so it expects the temporary folder to be on a local disk.
  EXPECT_FALSE(path_on_network(work() / "a.csv"));
}

}  // namespace
}  // namespace varo::user_files
