// Checking, downloading and installing against the fake update server on loopback (TLS with a test
// CA), in a network namespace of this test program's own, with packages signed by a minisign key
// made for the test.
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "maintenance/update/update_cache.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::update_cache {
namespace {

namespace fs = std::filesystem;
using varo::testing::read_file;
using varo::testing::write_file;

// Initialising this constant moves the process into its private network before a test body here
// runs. The result is kept instead of asserted, because a gtest assertion needs a running test;
// SetUp turns false into a failure.
const bool g_isolated = fakeworld::enter_private_network();
// Only the side effect of the initialiser matters, so the value is never read.
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

// The fixture folder, the host map and the manifest URLs must agree on this name, or a request
// finds no file. Two raw JSON manifests and one redirect rule further down spell it out literally
// and have to change with it.
constexpr const char* kHost = "updates.varotoolkit.com";

// Makes a coroutine task usable from a plain test body. It calls runtime::start before each wait,
// so a test may use it repeatedly without its own setup.
template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return runtime::block_on(std::move(task));
}

// Returns void because ASSERT_TRUE needs that. A failed command marks the test as failed but
// returns from this helper alone, so the caller's next lines still run.
void sh(const std::string& cmd) {
  process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cmd};
  auto out = process::run(spec, std::chrono::seconds(60));
  ASSERT_TRUE(out && out->exit_code == 0) << cmd << ": " << (out ? out->err : out.error());
}

class Service : public ::testing::Test {
 protected:
  // The order matters: the World must exist before its port and CA file can be put in the
  // environment, and the key pair must exist before the public key is read into the settings.
  void SetUp() override {
    ASSERT_TRUE(g_isolated) << "needs root for a private network namespace";
    world_ = std::make_unique<fakeworld::World>(fixtures_.path(), std::vector<std::string>{kHost});
    map_ = std::make_unique<varo::testing::ScopedEnv>(
        "VARO_TEST_HOST_MAP", fmt::format("{}=127.0.0.1:{}", kHost, world_->https_port()).c_str());
    ca_ = std::make_unique<varo::testing::ScopedEnv>("VARO_TEST_CA_FILE", world_->ca_file().c_str());
    // With -W the secret key has no password, so the later signing commands run without a prompt.
    sh(fmt::format("minisign -G -W -p {0}/k.pub -s {0}/k.sec >/dev/null", keys_.path().string()));
    write_file(tree_ / "0.3.43" / "bin" / "varo-vodorez", "#!/bin/sh\n");
    fs::create_directory_symlink("0.3.43", tree_ / "current");
    settings_.endpoints = {fmt::format("https://{}/update.json", kHost)};
    // The setting holds the base64 of the whole public key file, comment line included, not just
    // the key line inside it.
    settings_.pubkey = text::base64_encode(read_file(keys_ / "k.pub"));
    settings_.running_version = "0.3.43";
    settings_.install_root = tree_.path();
  }
  // A package of `size` distinct bytes around a program that prints its version.
  std::string make_package(const std::string& version, std::size_t size) {
    const fs::path src = keys_ / ("src-" + version);
    write_file(src / "bin" / "varo-vodorez", "#!/bin/sh\necho " + version + "\n");
    std::string filler;
    // The product is 64 bits wide, so pieces outgrow eight digits: i = 1 gives 9e3779b1, i = 2
    // gives 13c6ef362. The text can therefore overshoot `size`, and the resize trims it. Varied
    // digits also keep gzip from shrinking the package to almost nothing, which the slowed
    // downloads rely on.
    for (std::size_t i = 0; filler.size() < size; ++i) filler += fmt::format("{:08x}", i * 2654435761u);
    filler.resize(size);
    write_file(src / "share" / "filler.bin", filler);
    // The mode is set before tar runs because the archive records it, and the installer wants an
    // executable program.
    sh(fmt::format("chmod 755 {0}/bin/varo-vodorez && tar czf {0}.tar.gz -C {0} bin share", src.string()));
    return read_file(src.string() + ".tar.gz");
  }
  // The version travels in the trusted comment, which minisign's global signature covers. Signing
  // under a version other than the offered one thus gives a cryptographically valid signature for
  // the wrong release. The result is the base64 of the whole signature file, as the manifest
  // carries it.
  std::string sign(const std::string& bytes, const std::string& signed_version) {
    write_file(keys_ / "m", bytes);
    sh(fmt::format("minisign -S -s {0}/k.sec -m {0}/m -x {0}/m.sig -t '{1}' >/dev/null", keys_.path().string(),
                   trusted_comment_for(signed_version)));
    return text::base64_encode(read_file(keys_ / "m.sig"));
  }
  // The server offers `version` with `bytes` signed as `signed_version`.
  void offer(const std::string& version, const std::string& bytes, const std::string& signed_version,
             const std::string& url_path = "/pkg/p.tar.gz") {
    // The package lands at this fixed path whatever `url_path` says; that argument changes just
    // the address in the manifest.
    write_file(fixtures_ / kHost / "pkg" / "p.tar.gz", bytes);
    write_file(
        fixtures_ / kHost / "update.json",
        fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"https://{}{}","signature":"{}"}}}}}})",
                    version, kHost, url_path, sign(bytes, signed_version)));
  }
  // Reads the link's own text without resolving it, so the answer is the bare folder name, such as
  // 0.3.43.
  std::string current() const { return fs::read_symlink(tree_ / "current").string(); }
  fs::path pending() const { return cache_.path(); }

  // Members are destroyed in reverse order, so the environment overrides go first, then the
  // server, and the folders it serves from last.
  varo::testing::TempDir fixtures_, keys_, tree_, cache_;
  std::unique_ptr<fakeworld::World> world_;
  std::unique_ptr<varo::testing::ScopedEnv> map_, ca_;
  Settings settings_;
};

TEST_F(Service, DownloadsWithProgressAndCommitsTheRecord) {
  const auto pkg = make_package("0.3.44", 600000);
  offer("0.3.44", pkg, "0.3.44");
  // The pause between chunks stretches the transfer so that more than one progress report arrives.
  world_->control("/_fw/set?path=/pkg/p.tar.gz&fw_chunk_delay_ms=5");
  std::vector<std::string> messages;
  auto done = run(background_download(settings_, pending(), [&](std::uint64_t r, std::optional<std::uint64_t> t) {
    messages.push_back(progress_text(r, t));
  }));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "0.3.44");
  EXPECT_EQ(read_file(pending() / "installer-0.3.44.tar.gz"), pkg);
  ASSERT_GE(messages.size(), 2u);
  // The last report must have received equal to total, both being the package size.
  EXPECT_EQ(messages.back(), fmt::format("{0} {0}", pkg.size()));
  auto meta = nlohmann::ordered_json::parse(read_file(pending() / "pending.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  // The ordered JSON type keeps the order found in the file; the default one would sort the keys
  // and hide a change of order.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "downloaded_at_ms", "signature"}));
  EXPECT_EQ(pending_status(pending(), "0.3.43"), "0.3.44");

  // Installed: the tree switches and the cache empties.
  auto installed = run(install_pending(settings_, pending()));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(current(), "0.3.44");
  EXPECT_TRUE(fs::exists(tree_ / "0.3.43" / "bin" / "varo-vodorez"));
  EXPECT_FALSE(fs::exists(pending() / "pending.json"));
  EXPECT_FALSE(fs::exists(pending() / "installer-0.3.44.tar.gz"));
}

// Each case leaves the pending folder empty and `current` alone, which also gives the next case a
// clean start. `want` is a prefix: it fixes the stage that refused, check or download, and the
// reason where the prefix goes on that far.
TEST_F(Service, RefusesWhatTheServerCannotBeTrustedWith) {
  const auto pkg = make_package("0.3.44", 4096);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* want;
  } cases[] = {
      {"signed for an older version", [&] { offer("0.3.44", pkg, "0.3.40"); },
       "下载更新包失败：更新签名不是为这个版本（v0.3.44）签的，已丢弃"},
      {"one byte changed after signing",
       [&] {
         // The good bytes are signed first and the served file is replaced afterwards. Flipping
         // one bit keeps the length, so a size comparison could not catch it.
         offer("0.3.44", pkg, "0.3.44");
         std::string changed = pkg;
         changed[changed.size() / 2] ^= 0x01;
         write_file(fixtures_ / kHost / "pkg" / "p.tar.gz", changed);
       },
       "下载更新包失败：更新包与发布签名不符，已丢弃"},
      {"a version that names a path", [&] { offer("../../x", pkg, "0.3.44"); }, "检查更新失败：更新清单的版本号无效"},
      {"a plain-http package",
       [&] {
         write_file(
             fixtures_ / kHost / "update.json",
             R"({"version":"0.3.44","platforms":{"linux-x86_64":{"url":"http://updates.varotoolkit.com/p","signature":"c2ln"}}})");
       },
       "检查更新失败：安装包地址必须是 https"},
      {"a redirect to plain http",
       [&] {
         // The manifest is valid and names an https address, so the check passes and the refusal
         // has to come from following the redirect during the download.
         offer("0.3.44", pkg, "0.3.44");
         write_file(
             fixtures_ / kHost / "pkg" / "p.tar.gz.fw.json",
             R"({"rules":[{"status":302,"body":"","set_headers":{"Location":"http://updates.varotoolkit.com/pkg/x"}}]})");
       },
       "下载更新包失败："},
      {"a 2 GiB announcement",
       [&] {
         offer("0.3.44", pkg, "0.3.44");
         // 2147483648 is 2 × 1024³, announced for a package whose real content is a few KiB.
         world_->control("/_fw/set?path=/pkg/p.tar.gz&fw_length=2147483648");
       },
       "下载更新包失败："},
      {"signed with a key that is not this program's",
       [&] {
         // The release signed with another key pair, of which this program holds no part (last: it
         // replaces the signing key).
         sh(fmt::format("minisign -G -W -p {0}/other.pub -s {0}/other.sec >/dev/null && cp {0}/other.sec {0}/k.sec",
                        keys_.path().string()));
         offer("0.3.44", pkg, "0.3.44");
       },
       "下载更新包失败：更新包的签名不是本程序的更新密钥签的（签名密钥 "},
  };
  for (const auto& c : cases) {
    // Server behaviour and the redirect rule file outlive the case that set them, so both are
    // cleared before the next arrangement. Removing a file that is absent is not an error.
    world_->control("/_fw/clear");
    fs::remove(fixtures_ / kHost / "pkg" / "p.tar.gz.fw.json");
    c.arrange();
    auto done = run(background_download(settings_, pending(), nullptr));
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().starts_with(c.want)) << c.what << ": " << done.error();
    EXPECT_TRUE(fs::is_empty(pending())) << c.what;
    EXPECT_EQ(current(), "0.3.43") << c.what;
  }
}

// The steps share one cache folder, and what one leaves behind is the starting point of the next.
// They cannot be reordered freely.
TEST_F(Service, InstallRechecksTheFileAndTheServer) {
  const auto pkg = make_package("0.3.44", 4096);
  offer("0.3.44", pkg, "0.3.44");
  auto download = [&] {
    auto done = run(background_download(settings_, pending(), nullptr));
    ASSERT_TRUE(done) << done.error();
  };

  // One byte changed on disk.
  download();
  std::string changed = pkg;
  changed[changed.size() / 2] ^= 0x01;
  write_file(pending() / "installer-0.3.44.tar.gz", changed);
  auto r = run(install_pending(settings_, pending()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "本地安装包与下载时签名不符（文件可能被改动），已放弃安装");
  EXPECT_FALSE(fs::exists(pending() / "pending.json"));
  EXPECT_FALSE(fs::exists(pending() / "installer-0.3.44.tar.gz"));
  EXPECT_EQ(current(), "0.3.43");

  // The server cannot be reached: everything stays.
  download();
  // A 503 says nothing about which version is online, so the record must survive for a later
  // attempt.
  world_->control("/_fw/set?path=/update.json&fw_status=503");
  r = run(install_pending(settings_, pending()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("暂时无法确认线上版本（检查更新失败：服务器返回 503")) << r.error();
  EXPECT_TRUE(fs::exists(pending() / "pending.json"));
  world_->control("/_fw/clear");

  // The server went back to 0.3.40.
  write_file(
      fixtures_ / kHost / "update.json",
      R"({"version":"0.3.40","platforms":{"linux-x86_64":{"url":"https://updates.varotoolkit.com/p","signature":"c2ln"}}})");
  // No new download here: the record kept through the 503 step is the one dropped now, because
  // 0.3.40 is older than the pending 0.3.44.
  r = run(install_pending(settings_, pending()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "线上版本已回退（0.3.40），已清除本地缓存，请重新检查更新");
  EXPECT_FALSE(fs::exists(pending() / "pending.json"));
  EXPECT_EQ(current(), "0.3.43");

  // A record without a signature.
  offer("0.3.44", pkg, "0.3.44");
  download();
  // Only the record is overwritten. The package from the download is still there, so the empty
  // folder below proves that both were removed.
  write_file(pending() / "pending.json", R"({"version":"0.3.44"})");
  r = run(install_pending(settings_, pending()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "本地更新包缺少签名记录（旧版下载残留），已清除缓存，请重新检查更新");
  EXPECT_TRUE(fs::is_empty(pending()));

  EXPECT_EQ(run(install_pending(settings_, pending())).error(), "本地没有待安装的更新包");
}

TEST_F(Service, AnInstallKeepsANewerRecordWrittenMeanwhile) {
  const auto pkg = make_package("0.3.44", 4096);
  offer("0.3.44", pkg, "0.3.44");
  ASSERT_TRUE(run(background_download(settings_, pending(), nullptr)));
  // The download above already asked for /update.json. The request log has to start afresh, or the
  // poll below would take that old request for the installer's.
  world_->control("/_fw/clear");
  // Holding the answer for 1500 ms leaves time to write the newer record while the installer
  // waits.
  world_->control("/_fw/set?path=/update.json&fw_delay_ms=1500");
  runtime::start();
  // If an assertion below ends the test early, the future's destructor still waits for the thread,
  // so the references it captured stay valid.
  auto install =
      std::async(std::launch::async, [&] { return runtime::block_on(install_pending(settings_, pending())); });
  // Once the installer asks the server again, a download of 0.3.45 commits its record.
  bool asked = false;
  // Polls up to 500 times with 10 ms pauses, about 5 s plus the time of the requests.
  for (int i = 0; i < 500 && !asked; ++i) {
    for (auto& r : world_->control("/_fw/requests"))
      if (r.value("path", "") == "/update.json") asked = true;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked);
  // The package is written before its record, because a record without a package counts as a
  // leftover.
  write_file(pending() / "installer-0.3.45.tar.gz", "newer");
  ASSERT_TRUE(write_pending_meta(pending(), PendingMeta{"0.3.45", now_ms(), "c2ln"}));
  auto done = install.get();
  ASSERT_TRUE(done) << done.error();
  // The installer carries on with the 0.3.44 it began with, and its cleanup must compare versions
  // before removing the record.
  EXPECT_EQ(current(), "0.3.44");
  auto meta = read_pending_meta(pending() / "pending.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, "0.3.45");
  EXPECT_TRUE(fs::exists(pending() / "installer-0.3.45.tar.gz"));
  EXPECT_FALSE(fs::exists(pending() / "installer-0.3.44.tar.gz"));
}

TEST_F(Service, ASecondDownloadIsRefusedWhileOneRuns) {
  const auto pkg = make_package("0.3.44", 300000);
  offer("0.3.44", pkg, "0.3.44");
  // At 100 ms per chunk the first download is still running when the second is tried.
  world_->control("/_fw/set?path=/pkg/p.tar.gz&fw_chunk_delay_ms=100");
  runtime::start();
  auto first = std::async(std::launch::async,
                          [&] { return runtime::block_on(background_download(settings_, pending(), nullptr)); });
  // Waits for the flag itself, at most about 5 s, since a second call made before the first has
  // set it would not be refused.
  for (int i = 0; i < 500 && !DOWNLOAD_IN_PROGRESS.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = run(background_download(settings_, pending(), nullptr));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有后台下载在进行");
  // The refusal must not disturb the running download, which still finishes with its version.
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "0.3.44");
}

}  // namespace
}  // namespace varo::update_cache
