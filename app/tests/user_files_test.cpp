#include "app/user_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/tests/sys_test_env.hpp"
#include "core/paths.hpp"

namespace varo::user_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path work() {
  auto d = systest::root() / "user-files";
  fs::create_directories(d);
  return d;
}

std::vector<std::string> temp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("varotoolkit") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(UserFiles, SaveTextToUpperCaseCsvWritesExactlyAndLeavesNoTemp) {
  const fs::path target = work() / "战绩导出.CSV";
  systest::write_file(target, "an older, longer export that must be replaced completely\n");
  const std::string content = "\xEF\xBB\xBF名次,击杀\r\n1,12\n2,\t3\r\n";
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
  for (int i = 0; i < 70000; ++i) png.push_back(static_cast<std::uint8_t>(i * 7 % 256));
  const fs::path target = work() / "sub" / "dir" / "map-marks.png";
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
  fs::create_directories(work() / "Program Files" / "Varo");
  const fs::path private_local = *paths::app_local_dir();
  const fs::path private_roaming = *paths::app_roaming_dir();
  fs::create_directories(private_local);
  fs::create_directories(private_roaming);
  systest::write_file(private_local / "account.json", "{\"token\":\"secret\"}");
  fs::create_symlink(private_local, work() / "innocent-link");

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
      {"save_text_file", (work() / "no-such-folder" / "a.csv").string(), sys},
      {"save_binary_file", "//fileserver/share/x.png", sys},
      {"save_text_file", folder_csv.string(), std::string(kIsFolder)},
      {"save_text_file", (private_local / "net.json").string(), std::string(kPrivateFolder)},
      {"save_text_file", (private_roaming / "crosshair.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", (private_local / "account.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", (work() / "innocent-link" / "account.json").string(), std::string(kPrivateFolder)},
      {"save_text_file", (work() / "innocent-link" / "account.json").string(), std::string(kPrivateFolder)},
      {"read_text_file", "//fileserver/share/x.csv", std::string(kNetworkPath)},
      {"read_text_file", (work() / "missing.txt").string(), "读取文件失败：No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    json args = {{"path", c.path}};
    if (std::string_view(c.command) == "save_text_file") args["content"] = "x";
    auto r = systest::call(c.command, args, {1, 2, 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(systest::read_file(private_local / "account.json"), "{\"token\":\"secret\"}");
}

TEST(UserFiles, SizeLimitsAtTheirEdges) {
  const fs::path in = work() / "big.txt";
  systest::write_file(in, std::string(kMaxReadBytes, 'a'));
  auto ok = systest::call("read_text_file", {{"path", in.string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>().size(), kMaxReadBytes);
  systest::write_file(in, std::string(kMaxReadBytes + 1, 'a'));
  auto big = systest::call("read_text_file", {{"path", in.string()}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "文件超过 8 MB，拒绝读取。");

  const fs::path out = work() / "big-out.json";
  auto edge = systest::call("save_text_file", {{"path", out.string()}, {"content", std::string(kMaxTextWriteBytes, 'b')}});
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(fs::file_size(out), kMaxTextWriteBytes);
  auto over =
      systest::call("save_text_file", {{"path", out.string()}, {"content", std::string(kMaxTextWriteBytes + 1, 'b')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "导出内容超过 10 MB，拒绝写入。");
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
  auto r = write_file_replace(dir / "old.csv", std::span<const unsigned char>());
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入临时文件失败：")) << r.error();
  EXPECT_EQ(systest::read_file(dir / "old.csv"), "old");
}

TEST(UserFiles, NetworkMountsAreRecognisedFromTheMountTable) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /mnt/nas rw,relatime shared:5 - nfs4 nas:/export rw\n"
      "41 22 0:41 / /media/My\\040Share rw - cifs //srv/share rw\n"
      "42 40 8:2 / /mnt/nas/local rw - ext4 /dev/sdb1 rw\n";
  EXPECT_FALSE(mount_is_network(mountinfo, "/home/u/a.csv"));
  EXPECT_TRUE(mount_is_network(mountinfo, "/mnt/nas/a.csv"));
  EXPECT_FALSE(mount_is_network(mountinfo, "/mnt/nasty/a.csv"));
  EXPECT_TRUE(mount_is_network(mountinfo, "/media/My Share/x.png"));
  EXPECT_FALSE(mount_is_network(mountinfo, "/mnt/nas/local/a.csv"));
  EXPECT_FALSE(path_on_network(work() / "a.csv"));
}

}  // namespace
}  // namespace varo::user_files
