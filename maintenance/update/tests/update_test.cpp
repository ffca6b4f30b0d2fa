// The pending cache, version rules, the package check with real minisign keys and signatures, the
// manifest reader, the installation into an install tree, and the watchdog script run for real.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "maintenance/commands.hpp"
#include "maintenance/update/minisign.hpp"
#include "maintenance/update/update_cache.hpp"
#include "platform/fake_shell.hpp"

namespace varo::update_cache {
namespace {

namespace fs = std::filesystem;
using varo::testing::read_file;
using varo::testing::TempDir;
using varo::testing::write_file;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// command the test goes on with whatever was printed, or an empty string if the process could not
// be run.
std::string sh(const std::string& cmd) {
  process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cmd};
  auto out = process::run(spec, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->exit_code == 0) << cmd << ": " << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

// A minisign key pair made for the test, and signatures of files with it.
struct Keys {
  TempDir dir;
  Keys() { sh(fmt::format("minisign -G -W -p {0}/k.pub -s {0}/k.sec >/dev/null", dir.path().string())); }
  std::string pubkey_b64() const { return text::base64_encode(read_file(dir / "k.pub")); }
  // `legacy` adds -l, which makes minisign sign the bytes themselves instead of their hash;
  // verification has to accept both forms. The comment is placed in single quotes for the shell,
  // so it must not contain one.
  std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false) const {
    write_file(dir / "m", bytes);
    sh(fmt::format("minisign -S {0} -s {1}/k.sec -m {1}/m -x {1}/m.sig -t '{2}' >/dev/null", legacy ? "-l" : "",
                   dir.path().string(), comment));
    return text::base64_encode(read_file(dir / "m.sig"));
  }
};

// The pair is generated on first use and shared from then on, which saves running minisign again.
// Its folder lives until the program ends.
const Keys& keys() {
  static Keys k;
  return k;
}

// install_root stays unset: the tests using these settings verify bytes in memory and install
// nothing.
Settings settings_with_key(std::string key) {
  Settings s;
  s.endpoints = {"https://updates.example/update.json"};
  s.pubkey = std::move(key);
  s.running_version = "0.3.43";
  return s;
}

// `want` is the order of `a` relative to `b`. Text that is not strict SemVer falls back to a
// comparison of numeric parts in which missing ones count as 0, so 1.2 equals 1.2.0. Numeric
// pre-release parts compare as numbers, hence -2 is below -10. Build metadata counts here, unlike
// in SemVer precedence: 1.0.0+1 is above 1.0.0.
TEST(UpdateVersions, CompareByTheTwoRules) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  } cases[] = {
      {"0.3.44", "0.3.43", std::strong_ordering::greater},
      {"0.3.43-beta", "0.3.43", std::strong_ordering::less},
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"  0.4.0 ", "0.3.43", std::strong_ordering::greater},
      {"v0.3.44", "0.3.43", std::strong_ordering::greater},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0+1", "1.0.0", std::strong_ordering::greater},
      {"1.0.0+2", "1.0.0+10", std::strong_ordering::less},
      {"0.3.43", "0.3.43", std::strong_ordering::equal},
      // Too large for 64 bits: the fallback reads it as 0.
      {"99999999999999999999999.1", "0.1", std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.want) << c.a << " vs " << c.b;
}

// A version becomes part of file and folder names, such as installer-0.3.44.tar.gz, so the rule is
// stricter than the comparison. Two to four numeric parts with an optional suffix pass; a leading
// v or a trailing space, which compare_versions tolerates, is refused here.
TEST(UpdateVersions, OnlyPlainVersionsMayNameAFile) {
  for (const char* ok : {"0.3.44", "1.2", "1.2.3.4", "0.3.44-rc.1"}) EXPECT_TRUE(is_safe_version(ok)) << ok;
  for (const char* bad : {"../../x", "1", "1.2.3.4.5", "0.3.44/..", "0.3.44 ", "0.3.44-", "v0.3.44", "", "0.3.44-a/b"})
    EXPECT_FALSE(is_safe_version(bad)) << bad;
}

class Cache : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path at(const std::string& name) const { return dir / name; }
  // The flag belongs to the whole process. Without the reset, a test that failed while it was set
  // would change how later tests sweep.
  void TearDown() override { DOWNLOAD_IN_PROGRESS = false; }
};

TEST_F(Cache, RecordIsCompactInItsKeyOrderAndReadsBack) {
  ASSERT_TRUE(write_pending_meta(dir.path(), PendingMeta{"0.3.44", 1700000000123, "c2ln"}));
  // The exact text is compared, so a change of key order or added spacing fails here.
  EXPECT_EQ(read_file(at("pending.json")),
            R"({"version":"0.3.44","downloaded_at_ms":1700000000123,"signature":"c2ln"})");
  // A finished write must not leave its temporary name behind.
  EXPECT_FALSE(fs::exists(at("pending.json.part")));
  auto meta = read_pending_meta(at("pending.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->downloaded_at_ms, 1700000000123u);
  // Reading is looser than writing: order is free, unknown keys are ignored, and a missing time
  // reads as 0.
  write_file(at("pending.json"), R"({"signature":"x","extra":1,"version":"0.3.45"})");
  meta = read_pending_meta(at("pending.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, "0.3.45");
  EXPECT_EQ(meta->downloaded_at_ms, 0u);
  // A path as version, a version of the wrong type, a missing version, broken JSON and a negative
  // time are refused as a whole; no partly filled record comes back.
  for (const char* bad : {R"({"version":"../../x"})", R"({"version":3})", R"({"signature":"x"})", "{broken",
                          R"({"version":"0.3.44","downloaded_at_ms":-1})"}) {
    write_file(at("pending.json"), bad);
    EXPECT_FALSE(read_pending_meta(at("pending.json"))) << bad;
  }
}

// pending_status both answers and cleans up, so a query changes the folder. The blocks below build
// on one another in a single directory.
TEST_F(Cache, StatusAnswersAndSweepsByState) {
  // Nothing at all: no folder is made.
  EXPECT_FALSE(pending_status(at("missing"), "0.3.43"));
  EXPECT_FALSE(fs::exists(at("missing")));

  // Pending: nothing is removed.
  write_file(at("pending.json"), R"({"version":"0.3.44","signature":"s"})");
  write_file(at("installer-0.3.44.tar.gz"), "pkg");
  // The running 0.3.43 is older than the recorded 0.3.44 and the package exists, so the version is
  // reported and the files stay.
  EXPECT_EQ(pending_status(dir.path(), "0.3.43"), "0.3.44");
  EXPECT_TRUE(fs::exists(at("installer-0.3.44.tar.gz")));

  // Installed already: both go.
  EXPECT_FALSE(pending_status(dir.path(), "0.3.44"));
  EXPECT_FALSE(fs::exists(at("pending.json")));
  EXPECT_FALSE(fs::exists(at("installer-0.3.44.tar.gz")));

  // A record without its package.
  write_file(at("pending.json"), R"({"version":"0.3.44"})");
  EXPECT_FALSE(pending_status(dir.path(), "0.3.43"));
  EXPECT_FALSE(fs::exists(at("pending.json")));

  // Leftovers of a download: kept while one runs, swept after.
  write_file(at("installer-0.3.44.tar.gz.part"), "x");
  write_file(at("pending.json.part"), "x");
  // Setting the flag by hand imitates a running download. The answer is empty before and after, as
  // there is no record; what differs is whether the .part files may be removed.
  DOWNLOAD_IN_PROGRESS = true;
  EXPECT_FALSE(pending_status(dir.path(), "0.3.43"));
  EXPECT_TRUE(fs::exists(at("installer-0.3.44.tar.gz.part")));
  DOWNLOAD_IN_PROGRESS = false;
  EXPECT_FALSE(pending_status(dir.path(), "0.3.43"));
  EXPECT_FALSE(fs::exists(at("installer-0.3.44.tar.gz.part")));
  EXPECT_FALSE(fs::exists(at("pending.json.part")));

  // A broken record: it and the packages go, a folder of such a name stays.
  write_file(at("pending.json"), "{broken");
  write_file(at("installer-0.3.40.tar.gz"), "old");
  fs::create_directory(at("installer-x.tar.gz"));
  EXPECT_FALSE(pending_status(dir.path(), "0.3.43"));
  EXPECT_FALSE(fs::exists(at("pending.json")));
  EXPECT_FALSE(fs::exists(at("installer-0.3.40.tar.gz")));
  EXPECT_TRUE(fs::is_directory(at("installer-x.tar.gz")));
}

TEST_F(Cache, AHugeOrStrangeRecordIsSetAsideUnread) {
  // 300 MiB (sparse: no disk used) is refused by its size, and so is a FIFO under the name, which
  // would otherwise hold the reader for good.
  for (const std::string form : {"huge", "fifo"}) {
    if (form == "huge") {
      write_file(at("pending.json"), R"({"version":"0.3.44"})");
      // 300 << 20 is 314572800 bytes. The file still begins with a valid record, so it is the size
      // and not the content that gets it refused.
      fs::resize_file(at("pending.json"), 300u << 20);
    } else {
      ASSERT_EQ(::mkfifo(at("pending.json").c_str(), 0600), 0);
    }
    write_file(at("installer-0.3.44.tar.gz"), "pkg");
    // Counts the warnings in the last 1 MiB of the log. Log lines are written through a queue, so
    // it is flushed first, waiting up to 2 s; otherwise a fresh warning could be missed.
    auto warned = [] {
      applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
      const std::string tail = applog::read_log_tail(1u << 20);
      std::size_t n = 0;
      for (auto at = tail.find("[update_cache] 待安装信息"); at != std::string::npos;
           at = tail.find("[update_cache] 待安装信息", at + 1))
        ++n;
      return n;
    };
    // The log may already hold such warnings, so the check is for exactly one more than before.
    const auto before = warned();
    EXPECT_FALSE(pending_status(dir.path(), "0.3.43")) << form;
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("pending.json")))) << form;
    // The name carries a further suffix after "corrupt-", so the file is found by its prefix.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("pending.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << form;
    // file_size is defined for regular files, so the FIFO is left out. The unchanged size shows
    // that the record was set aside whole.
    if (form == "huge") {
      EXPECT_EQ(fs::file_size(aside[0]), 300u << 20);
    }
    EXPECT_EQ(warned(), before + 1) << form;
    // Without this, the second form would find two files set aside and fail the count of one.
    fs::remove(aside[0]);
  }
}

// A good signature is made once and then spoiled in one respect per case, and the full message is
// compared, so each fault has to be recognised for what it is and not just refused.
TEST(UpdateVerify, PackagesOfBothFormsVerifyAndEveryFaultIsRefused) {
  const auto& k = keys();
  const std::string bytes = "the package bytes\n";
  const std::string comment = trusted_comment_for("0.3.44");
  const auto s = settings_with_key(k.pubkey_b64());
  const std::string hashed = k.sign(bytes, comment);
  EXPECT_TRUE(verify_package(s, bytes, hashed, "0.3.44"));
  EXPECT_TRUE(verify_package(s, bytes, k.sign(bytes, comment, true), "0.3.44"));

  // Differs from the signed text in its first letter and has the same length, so only the
  // signature can tell them apart.
  const std::string tampered_text = "uhe package bytes\n";
  constexpr const char* kMismatch = "本地安装包与下载时签名不符（文件可能被改动），已放弃安装";
  const std::string sig_file = text::base64_decode(hashed).value();
  // Half of the file no longer holds the four lines a signature needs, so it fails in parsing,
  // before any cryptography.
  std::string cut = sig_file;
  cut.resize(cut.size() / 2);
  // The file's lines: untrusted comment, signature, trusted comment, global signature.
  std::vector<std::string> lines;
  // Without a final line feed, `lf - at` is still a huge count, and substr simply takes the rest.
  // With one, the loop ends at the file's size and adds no empty last line.
  for (std::size_t at = 0; at < sig_file.size();) {
    const auto lf = sig_file.find('\n', at);
    lines.push_back(sig_file.substr(at, lf - at));
    at = lf == std::string::npos ? sig_file.size() : lf + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  // Works on a copy, so the cases do not affect each other. Indices start at 0: 1 is the signature
  // line, 2 the trusted comment.
  auto with_line = [&](std::size_t i, std::string line) {
    auto l = lines;
    l[i] = std::move(line);
    return text::base64_encode(fmt::format("{}\n", fmt::join(l, "\n")));
  };
  // One byte of the Ed25519 signature changed (inside the base64 text, past the algorithm and key id).
  std::string damaged = text::base64_decode(lines[1]).value();
  // The decoded line holds 2 algorithm bytes, 8 key id bytes and then the signature, so byte 20 is
  // 10 bytes into the signature. The key id still matches, which makes the expected error a
  // mismatch and not a foreign key.
  damaged[20] = static_cast<char>(damaged[20] ^ 0x01);
  Keys other;
  // Here the id is taken from a signature, while own_key_id below comes from a public key. The
  // expected messages thus also check that both parsers yield the same kind of id.
  const std::string other_key_id = [&] {
    const auto id =
        update_cache::minisign::parse_signature(text::base64_decode(other.sign(bytes, comment)).value())->key_id;
    return update_cache::minisign::key_id_text(id);
  }();
  const std::string own_key_id = update_cache::minisign::key_id_text(
      update_cache::minisign::parse_public_key(text::base64_decode(k.pubkey_b64()).value())->key_id);
  // Key ids are random. If the two were equal, the foreign-key cases could not produce their
  // message.
  ASSERT_NE(other_key_id, own_key_id);
  // Two cases turn on the trusted comment. If it is edited after signing, the package signature
  // still holds but the global one fails. If it was signed for 0.3.40, both signatures hold and
  // only the version inside differs from the expected 0.3.44.
  struct Case {
    const char* what;
    Settings settings;
    std::string bytes, signature, version;
    std::string want;
  } cases[] = {
      {"one byte changed", s, tampered_text, hashed, "0.3.44", kMismatch},
      {"one byte of the signature changed", s, bytes, with_line(1, text::base64_encode(damaged)), "0.3.44", kMismatch},
      {"the trusted comment changed", s, bytes, with_line(2, "trusted comment: varo-vodorez 0.3.45 linux-x86_64"),
       "0.3.44", "更新签名的可信注释与签名不符（签名文件已损坏或被改动），已放弃安装"},
      {"signed as 0.3.40, recorded as 0.3.44", s, bytes, k.sign(bytes, trusted_comment_for("0.3.40")), "0.3.44",
       "更新签名不是为这个版本（v0.3.44）签的，已放弃安装"},
      {"signed with another key", s, bytes, other.sign(bytes, comment), "0.3.44",
       fmt::format("更新包的签名不是本程序的更新密钥签的（签名密钥 {}，本程序的密钥 {}），已放弃安装", other_key_id,
                   own_key_id)},
      {"checked with another key", settings_with_key(other.pubkey_b64()), bytes, hashed, "0.3.44",
       fmt::format("更新包的签名不是本程序的更新密钥签的（签名密钥 {}，本程序的密钥 {}），已放弃安装", own_key_id,
                   other_key_id)},
      {"no key", settings_with_key(""), bytes, hashed, "0.3.44", "更新公钥缺失，无法校验本地安装包"},
      {"key of zeros",
       settings_with_key(
           text::base64_encode("untrusted comment: x\n" + text::base64_encode("Ed" + std::string(40, '\0')) + "\n")),
       bytes, hashed, "0.3.44", "解析更新公钥失败：placeholder key"},
      {"key not base64", settings_with_key("@@@"), bytes, hashed, "0.3.44",
       "解析更新公钥失败（base64 层）：不是有效的 base64 文本"},
      {"signature not base64", s, bytes, "!!", "0.3.44", "解析更新签名失败（base64 层）：不是有效的 base64 文本"},
      {"signature not UTF-8", s, bytes, text::base64_encode("\xff\xfe"), "0.3.44",
       "更新签名不是合法 UTF-8：含有无效的字节序列"},
      {"truncated signature", s, bytes, text::base64_encode(cut), "0.3.44",
       "解析更新签名失败：a signature has four lines"},
  };
  // A key that was never set must give the same answer as the empty one in the table.
  Settings no_key = s;
  no_key.pubkey.reset();
  EXPECT_EQ(verify_package(no_key, bytes, hashed, "0.3.44").error(), "更新公钥缺失，无法校验本地安装包");
  for (const auto& c : cases) {
    auto v = verify_package(c.settings, c.bytes, c.signature, c.version);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error(), c.want) << c.what;
    // No message ever shows the key.
    if (c.settings.pubkey && !c.settings.pubkey->empty()) {
      // An empty key is excluded by the condition above because searching for an empty string
      // succeeds at position 0, which would fail this check for no reason.
      EXPECT_EQ(v.error().find(*c.settings.pubkey), std::string::npos);
    }
  }
}

TEST(UpdateManifest, ReadsTheLinuxPackageAndRefusesWhatCannotBeTrusted) {
  // The doubled braces are fmt's escape for literal ones; the two single pairs take the version
  // and the URL.
  auto m = [](std::string version, std::string url) {
    return fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}","signature":"c2ln"}}}}}})",
                       version, url);
  };
  auto ok = parse_manifest(m("0.3.44", "https://u.example/p.tar.gz"), "0.3.43");
  // The result has two layers: whether the manifest could be read, and whether it holds an offer.
  // Both are tested before the fields are used.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->version, "0.3.44");
  EXPECT_EQ((*ok)->url, "https://u.example/p.tar.gz");
  // An offer equal to the running version is not an error. It comes back with `newer` false and no
  // URL.
  auto same = parse_manifest(m("0.3.43", "https://u.example/p"), "0.3.43");
  ASSERT_TRUE(same && *same);
  EXPECT_FALSE((*same)->newer);
  EXPECT_TRUE((*same)->url.empty());
  // An older offer needs no package entry at all (found by the fuzz target).
  auto older = parse_manifest(R"({"version":"0.3-404.","plams":{}})", "0.3.43");
  ASSERT_TRUE(older && *older);
  EXPECT_FALSE((*older)->newer);
  EXPECT_EQ(parse_manifest(m("../../x", "https://u.example/p"), "0.3.43").error(), "更新清单的版本号无效");
  EXPECT_EQ(parse_manifest(m("0.3.44", "http://u.example/p"), "0.3.43").error(),
            "安装包地址必须是 https：http://u.example/p");
  EXPECT_EQ(parse_manifest(R"({"version":"0.3.44","platforms":{}})", "0.3.43").error(),
            "更新清单中没有 linux-x86_64 的安装包");
  EXPECT_EQ(parse_manifest("[1]", "0.3.43").error(), "更新清单不是有效的 JSON 对象");
}

// With an unknown total the separating space stays, so "5 " still splits into a number and an
// empty second field.
TEST(UpdateProgress, TextsOfKnownAndUnknownTotals) {
  EXPECT_EQ(progress_text(1048576, 83886080), "1048576 83886080");
  EXPECT_EQ(progress_text(5, std::nullopt), "5 ");
  EXPECT_EQ(notice_text("0.3.44"), "v0.3.44 更新已下载，重启工具箱即可生效");
  EXPECT_EQ(notice_text(""), "更新已下载，重启工具箱即可生效");
}

// An install tree as scripts/install-user leaves it, with version 0.3.43 current.
struct Tree {
  TempDir dir;
  fs::path root() const { return dir / "lib"; }
  Tree() {
    write_file(root() / "0.3.43" / "bin" / "varo-vodorez", "#!/bin/sh\n");
    // Owner permissions include execute, which the program needs in order to be started.
    fs::permissions(root() / "0.3.43" / "bin" / "varo-vodorez", fs::perms::owner_all);
    // The link target is relative, so reading the link gives just the version folder's name.
    fs::create_directory_symlink("0.3.43", root() / "current");
  }
  std::string current() const { return fs::read_symlink(root() / "current").string(); }
  // A tar.gz of the files made by `make` inside a fresh folder.
  std::string package(const std::string& make) const {
    const fs::path src = dir / "src";
    // Starts from an empty folder, so files of an earlier package do not slip into the next one.
    fs::remove_all(src);
    fs::create_directories(src);
    // The list from ls is expanded after `make` has run, inside the source folder, so the entries
    // have no leading path. The archive is written one level up and therefore cannot contain
    // itself. -P stops tar from altering member names.
    sh(fmt::format("cd {} && {} && tar czf ../pkg.tar.gz --format=gnu -P $(ls -A)", src.string(), make));
    return read_file(dir / "pkg.tar.gz");
  }
};

TEST(UpdateInstall, UnpacksAndSwitchesCurrentKeepingThePreviousVersion) {
  Tree t;
  auto pkg = t.package("mkdir bin && printf '#!/bin/sh\\n' > bin/varo-vodorez && chmod 755 bin/varo-vodorez");
  // Unpacking goes through a folder named 0.3.44.staging, which must be gone once the version is
  // in place. The 0.3.43 tree has to remain, because a rollback needs something to return to.
  ASSERT_TRUE(install_tree(t.root(), "0.3.44", pkg));
  EXPECT_EQ(t.current(), "0.3.44");
  EXPECT_TRUE(fs::exists(t.root() / "0.3.44" / "bin" / "varo-vodorez"));
  EXPECT_TRUE(fs::exists(t.root() / "0.3.43" / "bin" / "varo-vodorez"));
  EXPECT_FALSE(fs::exists(t.root() / "0.3.44.staging"));
}

TEST(UpdateInstall, BadTreesLeaveCurrentUntouchedAndNothingOutside) {
  // Commands ending in "exit 0" build ../pkg.tar.gz themselves, because their archives need
  // entries from outside the source folder; the others are packed by Tree::package. In the
  // absolute path case, $$ is the shell's process id and keeps the name in /tmp unique. The device
  // node case needs the privilege to run mknod.
  struct Case {
    const char* what;
    const char* make;
    const char* want;
  } cases[] = {
      {"a ../ entry",
       "mkdir bin && touch bin/varo-vodorez && chmod 755 bin/varo-vodorez && touch ../escape && "
       "tar czf ../pkg.tar.gz -P bin ../escape && exit 0",
       "压缩包内的路径越出目标文件夹"},
      {"an absolute path",
       "mkdir bin && touch bin/varo-vodorez && chmod 755 bin/varo-vodorez && touch /tmp/varo-abs-$$ && "
       "tar czf ../pkg.tar.gz -P bin /tmp/varo-abs-$$ && rm /tmp/varo-abs-$$ && exit 0",
       "压缩包内的路径越出目标文件夹"},
      {"a symlink", "mkdir bin && touch bin/real && chmod 755 bin/real && ln -s real bin/varo-vodorez",
       "压缩包内不允许有链接"},
      {"a device node", "mkdir bin && touch bin/varo-vodorez && chmod 755 bin/varo-vodorez && mknod bin/null c 1 3",
       "压缩包内有不支持的条目类型"},
      {"no program", "mkdir bin && touch bin/other", "安装包中没有可执行的 bin/varo-vodorez"},
  };
  for (const auto& c : cases) {
    // A new tree per case, so one that wrongly switched `current` could not spoil the following
    // ones.
    Tree t;
    std::string pkg;
    const std::string make(c.make);
    if (make.ends_with("exit 0")) {
      const fs::path src = t.dir / "src";
      fs::create_directories(src);
      sh(fmt::format("cd {} && {}", src.string(), make));
      pkg = read_file(t.dir / "pkg.tar.gz");
    } else {
      pkg = t.package(make);
    }
    auto r = install_tree(t.root(), "0.3.44", pkg);
    ASSERT_FALSE(r) << c.what;
    // The message may have text around the reason, so it is searched for and not compared whole.
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(t.current(), "0.3.43") << c.what;
    EXPECT_FALSE(fs::exists(t.root() / "0.3.44")) << c.what;
    EXPECT_FALSE(fs::exists(t.root() / "0.3.44.staging")) << c.what;
    // Unpacked in the staging folder, ../escape would land directly in the root, which is why it
    // is looked for there.
    EXPECT_FALSE(fs::exists(t.root() / "escape")) << c.what;
  }
  Tree t;
  EXPECT_FALSE(install_tree(t.root(), "0.3.44", "not a tar at all"));
  EXPECT_EQ(t.current(), "0.3.43");
  // The bytes "x" are no package either, yet the error names the version: that is checked before
  // the archive is looked at.
  EXPECT_EQ(install_tree(t.root(), "../../x", "x").error(), "安装更新失败：版本号无效");
}

TEST(UpdateWatchdog, ScriptQuotesItsPlacesAndChecksAsSh) {
  // The folder has a space and an apostrophe, the characters that break careless quoting.
  WatchdogPlaces p{"/c/it's here", "/r", "0.3.43", 42};
  const std::string script = watchdog_script(p);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  // Inside single quotes the shell has no escape, so the apostrophe closes the quote, adds an
  // escaped one and opens it again: it's becomes 'it'\''s'.
  EXPECT_NE(script.find("DIR='/c/it'\\''s here'\n"), std::string::npos);
  EXPECT_NE(script.find("PID=42\n"), std::string::npos);
  // The script must carry an upper bound on its waiting, so that it does not linger for good
  // beside a program that keeps running.
  EXPECT_NE(script.find("[ \"$TICKS\" -ge 300 ] && exit 0"), std::string::npos);
  EXPECT_NE(script.find("update-restart.cancel"), std::string::npos);
  TempDir d;
  write_file(d / "w.sh", script);
  // With -n the shell parses the script without running it, which catches a quoting mistake that
  // the text searches above would miss.
  sh(fmt::format("sh -n {}", (d / "w.sh").string()));
}

// The script run for real, against a stand-in program that reports in (or does not).
class WatchdogRun : public ::testing::Test {
 protected:
  Tree t;
  TempDir cache;
  // A sleeping process plays the running program; the script is given its pid.
  process::Child old_program;
  void SetUp() override {
    process::Spec spec;
    spec.program = "/bin/sleep";
    // The sleep has to outlast the moment at which a test kills it, since the tests decide when
    // the old program ends.
    spec.args = {"30"};
    auto c = process::spawn(spec);
    ASSERT_TRUE(c);
    old_program = std::move(*c);
  }
  // Puts version 0.3.44 in place as current; its program writes the healthy marker when `healthy`.
  void install_new(bool healthy) {
    const fs::path exe = t.root() / "0.3.44" / "bin" / "varo-vodorez";
    // printf adds no line feed, so the marker holds exactly 0.3.44. The unhealthy program exits at
    // once and leaves no marker.
    write_file(exe, healthy ? fmt::format("#!/bin/sh\nprintf 0.3.44 > '{}/update-healthy'\n", cache.path().string())
                            : std::string("#!/bin/sh\nexit 1\n"));
    fs::permissions(exe, fs::perms::owner_all);
    // Creating a symlink fails if the name exists, so the old link is removed first.
    fs::remove(t.root() / "current");
    fs::create_directory_symlink("0.3.44", t.root() / "current");
    // The old version's program records that it was started again.
    write_file(t.root() / "0.3.43" / "bin" / "varo-vodorez",
               fmt::format("#!/bin/sh\ntouch '{}/old-started'\n", cache.path().string()));
  }
  // Has to be called while old_program still runs, because its pid is written into the script.
  // Tests end that program afterwards, as a restart would.
  process::Child start_watchdog() {
    write_file(cache / "w.sh", watchdog_script({cache.path(), t.root(), "0.3.43", old_program.pid()}));
    process::Spec spec;
    spec.program = "/bin/sh";
    spec.args = {(cache / "w.sh").string()};
    auto c = process::spawn(spec);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void end_old_program() { old_program.kill(); }
  // True means that the process ended within the limit; its exit status is not looked at.
  static bool wait_exit(process::Child& c, std::chrono::seconds limit) {
    auto st = c.wait_for(limit);
    return st.has_value();
  }
};

TEST_F(WatchdogRun, StartsTheNewVersionAndEndsWhenItReportsIn) {
  install_new(true);
  auto w = start_watchdog();
  end_old_program();
  ASSERT_TRUE(wait_exit(w, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(cache / "update-healthy"), "0.3.44");
  EXPECT_EQ(t.current(), "0.3.44");
  // The 0.3.43 program leaves this file when started, so its absence shows that no rollback took
  // place.
  EXPECT_FALSE(fs::exists(cache / "old-started"));
}

TEST_F(WatchdogRun, GoesBackToThePreviousVersionWhenTheNewOneNeverReportsIn) {
  install_new(false);
  auto w = start_watchdog();
  end_old_program();
  // The limit is longer than for the healthy case: the script first has to give up on the new
  // version before it goes back.
  ASSERT_TRUE(wait_exit(w, std::chrono::seconds(90)));
  EXPECT_EQ(t.current(), "0.3.43");
  // The marker names the version that failed, 0.3.44, not the one restored.
  EXPECT_EQ(read_file(cache / "update-rolled-back"), "0.3.44");
  // The script can exit before the program it started has written its file, so this polls for up
  // to 100 × 100 ms, or 10 s.
  for (int i = 0; i < 100 && !fs::exists(cache / "old-started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(cache / "old-started"));
}

// The old program stays alive until the script has ended, so the script has to notice the marker
// while it is still waiting. The installed version would report in if started; the missing healthy
// file proves that it was not.
TEST_F(WatchdogRun, ACancelMarkerEndsItWithoutStartingAnything) {
  install_new(true);
  auto w = start_watchdog();
  write_file(cache / "update-restart.cancel", "cancel");
  ASSERT_TRUE(wait_exit(w, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(cache / "update-healthy"));
  end_old_program();
}

// Owns the shell and the state registry by value and hands out references to them, so it must
// outlive the command call that uses it.
class ShellHandle : public commands::AppHandle {
 public:
  commands::StateRegistry& states() override { return states_; }
  shell::Shell* shell() override { return &shell_; }
  shell::FakeShell shell_;
  commands::StateRegistry states_;
};

// Runs a command through the real registry, so its name, its declaration and its binding are
// tested along with its body. `app` may be null for the commands that are called that way below.
Result<commands::json> call_sync(commands::AppHandle* app, const char* name, commands::json args) {
  // Built on the first call and reused. The rows are declared before the handlers are registered,
  // and a command declared but left without a handler fails the `bound` check.
  static commands::CommandRegistry registry = [] {
    commands::CommandRegistry r;
    commands::declare_rows(r, maintenance::command_rows());
    maintenance::register_commands(r);
    return r;
  }();
  const auto* def = registry.find(name);
  EXPECT_TRUE(def && def->bound) << name;
  commands::Args a;
  for (auto& [k, v] : args.items()) a.set(k, v);
  commands::CallContext ctx{name, "main", app, nullptr};
  return def->sync(ctx, a);
}

TEST(UpdateNotice, SetsTheTrayTooltipAndNeverFails) {
  ShellHandle app;
  shell::TraySpec tray;
  tray.id = "main-tray";
  tray.tooltip = "Varo Vodorez";
  ASSERT_TRUE(app.shell_.create_tray(tray));
  auto r = call_sync(&app, "notify_update_ready", {{"version", " 0.3.44 "}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // The notice is appended to the tooltip the tray was created with, and the version passed in
  // does not appear in it.
  EXPECT_EQ(app.shell_.tray()->tooltip, "Varo Vodorez — 新版本已下载，重启后生效");
  // Without a tray icon (its creation failed): still no failure.
  ShellHandle bare;
  EXPECT_TRUE(call_sync(&bare, "notify_update_ready", {{"version", ""}}));
}

// These settings have neither a key nor an install root. The two queries answer false, and
// starting the watchdog is refused with a message.
TEST(UpdateCommands, PortableBuildAnswersWithoutTouchingAnything) {
  Settings portable;
  portable.running_version = "0.3.43";
  // The commands take no settings argument, so the settings are put in place for them beforehand.
  testing::set_settings(portable);
  EXPECT_EQ(*call_sync(nullptr, "is_updater_build", commands::json::object()), false);
  EXPECT_EQ(*call_sync(nullptr, "updater_download_busy", commands::json::object()), false);
  EXPECT_EQ(call_sync(nullptr, "spawn_update_watchdog", commands::json::object()).error(),
            "解析主程序路径失败：这不是可更新的安装");
}

// Covers both the shape and the content. AAAA decodes to 3 bytes where a public key needs 42 (2 +
// 8 + 32), and the last signature has the right four lines but nothing valid in them.
TEST(UpdateMinisign, ParsersRefuseMalformedInput) {
  EXPECT_FALSE(minisign::parse_public_key(""));
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\n"));
  EXPECT_FALSE(minisign::parse_signature("a\nb\nc\nd\n"));
}

}  // namespace
}  // namespace varo::update_cache
