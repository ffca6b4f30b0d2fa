// Component downloads against the fake world in a private network namespace: the tunnel program
// and the encoder archive over their channels, progress, pinned digests, cancel, one installation
// at a time, an interrupted download, hostile archives, and the component status.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/use_future.hpp>
#include <regex>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/process.hpp"
#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/tests/test_support.hpp"
#include "net/proxy.hpp"
#include "share/component_commands.hpp"
#include "share/components/encoder_component.hpp"
#include "share/link/tunnel_install.hpp"
#include "share/view_commands.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::share {
namespace {

namespace fs = std::filesystem;
using media::testsupport::eventually;
using media::testsupport::ScopedEnv;
using media::testsupport::TempDir;

// Runs during static initialisation, before main and so before any test begins. A false result
// makes SetUp skip each Components test; the Unpack and TunnelPin tests do not look at it.
const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

// Spawns the task on the runtime's executor and blocks the calling thread on the future, so call
// it from the test thread and not from a runtime thread, which would wait on itself. An exception
// thrown in the task comes out of get(). The runtime is started on each call, so repeated starts
// have to be harmless.
template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

// One list feeds both the fake world and the host map in SetUp. A host used by a download channel
// but absent here would not be mapped to the local server.
const std::vector<std::string> kHosts = {"varotoolkit.com", "github.com", "gh-proxy.com", "ghfast.top"};

// The ASSERT leaves only this helper: the calling test goes on after a failed script, with the
// failure recorded. The text is parsed by the shell, which is why callers put paths in single
// quotes.
void sh(const std::string& script) {
  process::Spec s;
  s.program = "sh";
  s.args = {"-c", script};
  // A bound for a stuck child, not a speed check: the archive fixture packs 70 MB through xz, which
  // on a machine busy with builds and load loops has taken over two minutes.
  auto r = process::run(s, std::chrono::seconds(600));
  ASSERT_TRUE(r && r->exit_code == 0) << script << ": " << (r ? r->err : r.error());
}

// Below the fixture folder the first part is the host and the rest is the URL path. Only the
// maker's host gets a file here, so the other three channels answer 404.
std::string tunnel_file_path(const fs::path& fixtures) {
  return (fixtures / "varotoolkit.com/cloudflared/cloudflared-linux-amd64").string();
}

// The fake world answering for the maker's server, GitHub and both public proxies.
class Components : public ::testing::Test {
 protected:
  // The skip returns before the world is built, so world_ stays empty then. The world has to come
  // before the host map, since its port is known only once it exists.
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs a private network namespace (run as root)";
    world_.emplace(fixtures_.path, kHosts);
    std::string map;
    // Builds entries of the form host:443=local address:port, with a comma before each one but the
    // first. All hosts lead to the same port, so the server has to tell them apart by name.
    for (const auto& h : kHosts)
      map += fmt::format("{}{}:443=127.0.0.1:{}", map.empty() ? "" : ",", h, world_->https_port());
    env_.emplace_back("VARO_TEST_HOST_MAP", map);
    env_.emplace_back("VARO_TEST_CA_FILE", world_->ca_file().string());
    // The installers take their base folder from this variable, so what they write lands under
    // local_, in the "VaroVodorez" folder that the tests look into.
    env_.emplace_back("LOCALAPPDATA", local_.path.string());
    env_.emplace_back("VARO_TEST_SYSTEM_FFMPEG", "");
    env_.emplace_back("VARO_TEST_SYSTEM_BIN_DIRS", "");
    // These are unset, not emptied: an override left in the shell that starts the tests would
    // replace the paths and channels the tests expect.
    for (const char* v :
         {"VARO_SHARE_FFMPEG_EXE", "VARO_SHARE_TUNNEL_EXE", "VARO_SHARE_TUNNEL_MIRROR", "VARO_SHARE_FFMPEG_MIRROR"})
      env_.emplace_back(v, std::nullopt);
    net::testing::script_routes(std::vector<Route>{Route{}});  // no proxy known
  }
  // The faults text goes into the query unescaped, so it can hold several key=value pairs joined
  // by "&". Tests that need normal answers again afterwards send "/_fw/clear".
  void set_rule(const std::string& path, const std::string& faults) {
    world_->control(fmt::format("/_fw/set?path={}&{}", path, faults));
  }
  // Tests compare the length of this list before and after a call to prove that nothing was
  // downloaded. That works only because the control requests themselves are not listed.
  std::vector<std::string> requested_paths() {
    std::vector<std::string> out;
    for (const auto& r : world_->control("/_fw/requests"))
      out.push_back(r["host"].get<std::string>() + r["path"].get<std::string>());
    return out;
  }
  // The stand-in tunnel padded to the smallest accepted size (the padding does not change how it runs).
  std::string make_tunnel_fixture(std::uint64_t size = tunnel::kTunnelMinBytes) {
    // The digest is taken after the resize, so the returned pin matches the padded bytes that are
    // served. A size below the program's own would cut it off.
    auto file = tunnel_file_path(fixtures_.path);
    fs::create_directories(fs::path(file).parent_path());
    fs::copy_file(FAKE_TUNNEL_BIN, file, fs::copy_options::overwrite_existing);
    fs::resize_file(file, size);
    return *digest::sha256_file(file);
  }
  fs::path encoder_dir() { return local_.path / "VaroVodorez" / "ffmpeg"; }
  fs::path archive_fixture() { return fixtures_.path / "varotoolkit.com/ffmpeg" / std::string(ffmpeg::kArchiveName); }
  // A real archive of the encoder package: bin with the program and the two it leaves out, the
  // licence, and random padding that keeps it above the smallest accepted size.
  std::string make_encoder_fixture() {
    // Builds the tree under src, packs it to where the fake world serves it, and returns the
    // archive's digest. The padding is random, so the digest differs on each run and has to be
    // pinned through the environment by the caller.
    auto src = scratch_.path / "src";
    auto top = src / "ffmpeg-n8.1.3-linux64-lgpl-8.1";
    fs::create_directories(top / "bin");
    fs::create_directories(top / "doc");
    // A shell script stands in for the program; the tests later expect exactly this version line.
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before the mode is set and the folder packed.
    std::ofstream(top / "bin/ffmpeg") << "#!/bin/sh\necho 'ffmpeg version n8.1.3-test Copyright (c) the test'\n";
    std::ofstream(top / "bin/ffprobe") << "#!/bin/sh\n";
    std::ofstream(top / "bin/ffplay") << "#!/bin/sh\n";
    std::ofstream(top / "LICENSE.txt") << "LGPL\n";
    ::chmod((top / "bin/ffmpeg").c_str(), 0755);
    fs::create_directories(archive_fixture().parent_path());
    // Random bytes do not compress, so the archive stays near 70 MB; zeros would shrink to almost
    // nothing and fall below the smallest accepted size. The lowest xz preset with four threads
    // keeps the packing time down.
    sh(fmt::format("head -c 70000000 /dev/urandom > '{}/doc/pad.bin' && XZ_OPT='-0 -T4' tar -C '{}' -cJf '{}' .",
                   top.string(), src.string(), archive_fixture().string()));
    return *digest::sha256_file(archive_fixture());
  }
  // With the error code a folder that does not exist gives an empty listing, so the answer is
  // false. Callers that need the folder to exist must check that separately.
  bool leftovers_in(const fs::path& dir) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().find(".download-") != std::string::npos) return true;
    return false;
  }

  // The order matters on teardown, which runs from the last member to the first: the variables go
  // first, then the world, and the folder it serves from only after that. env_ is a deque because
  // adding at its end never moves the entries already there.
  TempDir fixtures_, local_, scratch_;
  std::optional<fakeworld::World> world_;
  std::deque<ScopedEnv> env_;
};

TEST_F(Components, TunnelDownloadsChecksAndInstallsOnce) {
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", make_tunnel_fixture());
  // The callback fills this while run() blocks the test thread, so it can be read afterwards
  // without a lock.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  auto got = run(tunnel::download_tunnel_exe(
      "auto", [&](std::uint64_t r, std::optional<std::uint64_t> t) { progress.emplace_back(r, t); }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, local_.path / "VaroVodorez/tunnel/cloudflared");
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // Only the owner may read, write or run the installed program.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(progress.empty());
  // The first report comes with nothing received but the total already known.
  EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(tunnel::kTunnelMinBytes)));
  EXPECT_EQ(progress.back().first, tunnel::kTunnelMinBytes);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(media::testsupport::log_count(
                "隧道组件已从「自建镜像 https://varotoolkit.com/cloudflared」下载完成（40000000 字节）"),
            1u);
  EXPECT_FALSE(leftovers_in(got->parent_path()));
  // A checked copy is used as it is: no second request.
  auto requests = requested_paths().size();
  EXPECT_TRUE(run(tunnel::download_tunnel_exe("auto", {})));
  EXPECT_EQ(requested_paths().size(), requests);
}

// Two kinds of refusal are told apart: a body of the wrong size or a 404 moves on to the next
// channel, while a full-sized file with the wrong digest stops the download.
TEST_F(Components, TunnelChannelsFallBackAndAWrongDigestEndsTheDownload) {
  auto pin = make_tunnel_fixture();
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", pin);
  // The maker's copy is one byte short: refused, and GitHub is tried next (where nothing is).
  set_rule("/cloudflared/cloudflared-linux-amd64", "fw_size=39999999");
  auto all_fail = run(tunnel::download_tunnel_exe("auto", {}));
  ASSERT_FALSE(all_fail);
  EXPECT_EQ(
      all_fail.error(),
      fmt::format(
          "下载隧道组件失败（共尝试 4 条通道，全部失败 —— 自建镜像 https://varotoolkit.com/cloudflared 返回内容过小（39999999 字节）；"
          "GitHub 直连 返回状态 404 Not Found；镜像 https://gh-proxy.com 返回状态 404 Not Found；镜像 https://ghfast.top "
          "返回状态 404 Not Found）。；请检查网络连接。若在用代理/加速器，可在设置页「网络」中填写本机代理地址后重试。也可手动下载 "
          "cloudflared 放到 {}",
          (local_.path / "VaroVodorez/tunnel/cloudflared").string()));
  // One line per failed channel, the last included, although nothing follows it: four channels,
  // four lines.
  EXPECT_EQ(media::testsupport::log_count("隧道组件候选源未成功，换下一条："), 4u);
  world_->control("/_fw/clear");

  // A file that is not the pinned one is removed, and no other channel is tried after it.
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", std::string(64, 'a'));
  // The fixture is served whole again, so from here only the pin is wrong. The newest entry in
  // env_ is the one in force.
  auto before = requested_paths().size();
  auto mismatch = run(tunnel::download_tunnel_exe("auto", {}));
  EXPECT_EQ(mismatch.error(), fmt::format("隧道组件签名无效（状态 HashMismatch）：文件与固定的 {} 版本的 SHA-256 不符，"
                                          "已删除下载文件。请手动到 Cloudflare 官方发布页下载",
                                          tunnel::tunnel_pinned_version()));
  // Exactly one more request: the first channel delivered the file, and its digest ended the
  // attempt there.
  EXPECT_EQ(requested_paths().size(), before + 1);
  EXPECT_FALSE(fs::exists(local_.path / "VaroVodorez/tunnel/cloudflared"));
  EXPECT_FALSE(leftovers_in(local_.path / "VaroVodorez/tunnel"));

  // An override naming an unchecked file is refused without any download.
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", pin);
  auto odd = scratch_.path / "my-tunnel";
  media::testsupport::write_file(odd, "not the pinned program");
  env_.emplace_back("VARO_SHARE_TUNNEL_EXE", odd.string());
  before = requested_paths().size();
  auto refused = run(tunnel::download_tunnel_exe("github", {}));
  // Nothing was deleted here, so the text does not say so.
  EXPECT_EQ(refused.error(),
            fmt::format("VARO_SHARE_TUNNEL_EXE 指定的隧道组件未通过签名校验：隧道组件签名无效（状态 HashMismatch）："
                        "文件与固定的 {} 版本的 SHA-256 不符",
                        tunnel::tunnel_pinned_version()));
  EXPECT_EQ(requested_paths().size(), before);
  EXPECT_TRUE(fs::exists(odd)) << "the user's own file is never deleted";
}

TEST_F(Components, EncoderInstallsWithProgressAfterAnInterruptedRun) {
  env_.emplace_back("VARO_SHARE_FFMPEG_SHA256", make_encoder_fixture());
  // The tunnel program is already present and matches its pin, so the run has only the encoder to
  // fetch. The checks on the event list below rely on this.
  env_.emplace_back("VARO_SHARE_TUNNEL_EXE", FAKE_TUNNEL_BIN);
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", *digest::sha256_file(FAKE_TUNNEL_BIN));
  // A run of the real command, killed hard in the middle of its download.
  set_rule("/ffmpeg/" + std::string(ffmpeg::kArchiveName), "fw_chunk_delay_ms=2");
  process::Spec spec;
  // A separate process is used because a hard kill runs no destructors or handlers, so the working
  // file really stays behind. It gets the host map and pins through the inherited environment.
  spec.program = VARO_INVOKE_BIN;
  spec.args = {"share_prepare_components", R"({"source":"auto"})"};
  auto child = process::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  // Waits until the working file has passed 2 MiB (2 << 20 bytes), which proves that the body was
  // being written when the kill came.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(encoder_dir(), ec))
          if (e.path().filename().string().find(".download-") != std::string::npos &&
              fs::file_size(e.path(), ec) > (2u << 20))
            return true;
        return false;
      },
      20000));
  ::kill(child->pid(), SIGKILL);
  // Collects the killed child first, so that it cannot write any more while the folder is
  // examined.
  child->wait_for(std::chrono::seconds(5));
  EXPECT_FALSE(media::encode::ffmpeg::locate_ffmpeg()) << "a partial download never counts as installed";
  EXPECT_FALSE(component_status().encoder_ready);
  world_->control("/_fw/clear");

  auto sink = std::make_shared<events::RecordingSink>();
  events::set_sink(sink);
  auto status = run(prepare_components("auto"));
  // Detached before the ASSERT, which would leave the test early on failure and keep the sink in
  // place for later tests.
  events::set_sink(nullptr);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(media::encode::ffmpeg::locate_ffmpeg().value(), encoder_dir() / "bin/ffmpeg");
  EXPECT_TRUE(fs::exists(encoder_dir() / "LICENSE.txt"));
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin/ffprobe"));
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin/ffplay"));
  EXPECT_FALSE(fs::exists(encoder_dir() / std::string(ffmpeg::kArchiveName)));
  EXPECT_FALSE(fs::exists(encoder_dir() / "_unpack"));
  EXPECT_FALSE(leftovers_in(encoder_dir())) << "the interrupted run's working file is gone";
  auto got = sink->take();
  // At least the opening zero report, the full-size report and the closing "done" are needed for
  // the checks by position below.
  ASSERT_GE(got.size(), 3u);
  const auto total = fs::file_size(archive_fixture());
  EXPECT_EQ(got.front().payload, (nlohmann::ordered_json{{"stage", "encoder"}, {"received", 0}, {"total", total}}));
  EXPECT_EQ(got[got.size() - 2].payload,
            (nlohmann::ordered_json{{"stage", "encoder"}, {"received", total}, {"total", total}}));
  EXPECT_EQ(got.back().payload, (nlohmann::ordered_json{{"stage", "done"}, {"received", 0}, {"total", nullptr}}));
  for (const auto& e : got) {
    EXPECT_EQ(e.target, "main");
    EXPECT_EQ(e.name, "share-component-progress");
  }
  // Stops one short of the end, because the "done" event falls back to received 0 and would break
  // the rising order.
  for (std::size_t i = 1; i + 1 < got.size(); ++i)
    EXPECT_GE(got[i].payload["received"].get<std::uint64_t>(), got[i - 1].payload["received"].get<std::uint64_t>());

  // The installed program runs as long as it is the one from the checked archive, and never once changed.
  const auto program = encoder_dir() / "bin/ffmpeg";
  EXPECT_EQ(ffmpeg::read_encoder_version(program).value(), "ffmpeg version n8.1.3-test Copyright (c) the test");
  // The script would still run and print its version with this line added, so the refusals below
  // come from the comparison with the installed copy and not from a failed start.
  std::ofstream(program, std::ios::app) << "echo changed\n";
  const std::string changed = "编码组件已被改动或不完整，请重新下载编码组件";
  EXPECT_EQ(ffmpeg::read_encoder_version(program).error(), changed);
  // Reading the version, probing an encoder and listing the hardware encoders each have to refuse,
  // as each would otherwise start the changed program.
  EXPECT_EQ(media::encode::ffmpeg::run_encoder_probe(program, "libx264", "x264", {}).error(), changed);
  EXPECT_EQ(media::encode::list_hw_encoders(program).error(), changed);
}

TEST_F(Components, EncoderRefusesAWrongDigestAndCancelsExactly) {
  auto path = archive_fixture();
  fs::create_directories(path.parent_path());
  // Plain random bytes will do, with no real archive: the digest is checked before unpacking, so
  // the contents are never opened.
  sh(fmt::format("head -c 70000000 /dev/urandom > '{}'", path.string()));
  env_.emplace_back("VARO_SHARE_FFMPEG_SHA256", std::string(64, 'b'));
  // Unlike the tunnel, a wrong encoder digest does not end the attempt: the remaining channels are
  // tried too, and the error lists all four.
  auto wrong = run(ffmpeg::ensure_encoder_component("self", {}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with(fmt::format(
      "下载编码组件失败（共尝试 4 条通道，全部失败 —— 自建镜像 https://varotoolkit.com/ffmpeg 校验失败（SHA-256 {}）；",
      *digest::sha256_file(path))))
      << wrong.error();
  EXPECT_TRUE(wrong.error().ends_with(
      fmt::format("解压后把 bin 目录放到 {}；也可在「下载源」里换一个源重试", encoder_dir().string())));
  // is_empty throws for a missing path, so this also shows that the component folder itself
  // exists.
  EXPECT_TRUE(fs::is_empty(encoder_dir())) << "nothing is left behind";

  // Cancel while the body comes in; a second installation meanwhile is refused as busy.
  set_rule("/ffmpeg/" + std::string(ffmpeg::kArchiveName), "fw_chunk_delay_ms=5");
  // Written by the callback on a runtime thread and polled by the test thread, hence atomic.
  std::atomic<std::uint64_t> seen{0};
  runtime::start();
  // Spawned directly and not through run(), since the test thread has to go on while the download
  // is under way.
  auto first = boost::asio::co_spawn(
      runtime::executor(),
      ffmpeg::ensure_encoder_component("auto", [&](std::uint64_t r, std::optional<std::uint64_t>) { seen = r; }),
      boost::asio::use_future);
  // More than 1 MiB has arrived, so the installation is certainly under way when the second one
  // asks.
  ASSERT_TRUE(eventually([&] { return seen.load() > (1u << 20); }, 20000));
  auto second = run(prepare_components(""));
  EXPECT_EQ(second.error(), std::string("编码组件下载失败：") + std::string(ffmpeg::kBusyText));
  // Cancelling takes no handle. It is called only after the refused second attempt has ended, so
  // the first is the only one running.
  tunnel::cancel_component_downloads();
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  // The marker has to come back alone, without the failure prefix that other errors carry, so that
  // callers can compare it exactly.
  EXPECT_EQ(cancelled.error(), "__varo_download_cancelled__");
  EXPECT_TRUE(fs::is_empty(encoder_dir()));
  // The flag has to be released on the cancel path too, or later installations would be refused as
  // busy.
  EXPECT_FALSE(ffmpeg::encoder_install_busy.load());
}

// The share view's encoder download with force: the previous "bin" stays whole beside the new one
// until the new one is proved, and comes back on every failure, a cancel included.
TEST_F(Components, EncoderReinstallKeepsTheOldBinUntilTheNewOneIsProved) {
  const auto pin = make_encoder_fixture();
  env_.emplace_back("VARO_SHARE_FFMPEG_SHA256", pin);
  // old.txt is in no archive, so its presence in "bin" tells that the old copy is in place and its
  // absence that the new one is.
  auto old_bin = [&] {
    fs::create_directories(encoder_dir() / "bin");
    std::ofstream(encoder_dir() / "bin/ffmpeg") << "#!/bin/sh\necho 'ffmpeg version old'\n";
    std::ofstream(encoder_dir() / "bin/old.txt") << "the old copy\n";
  };
  old_bin();
  // Stands for what an earlier broken-off reinstall may leave; it must not be taken for the
  // current old copy.
  fs::create_directories(encoder_dir() / "bin.prev/junk");
  auto sink = std::make_shared<events::RecordingSink>();
  events::set_sink(sink);

  // Cancelled while the archive comes in: exactly the marker, the old copy back, nothing logged.
  set_rule("/ffmpeg/" + std::string(ffmpeg::kArchiveName), "fw_chunk_delay_ms=5");
  runtime::start();
  auto first =
      boost::asio::co_spawn(runtime::executor(), share_download_encoder("auto", true), boost::asio::use_future);
  // Both signs are needed: the old copy has been moved aside and progress has been reported.
  // take() empties the sink, but it is reached only once the file is there.
  ASSERT_TRUE(
      eventually([&] { return fs::exists(encoder_dir() / "bin.prev/old.txt") && !sink->take().empty(); }, 20000));
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin.prev/junk")) << "a leftover bin.prev goes first";
  auto busy = run(share_download_encoder("auto", true));
  EXPECT_EQ(busy.error(), std::string(ffmpeg::kBusyText));
  tunnel::cancel_component_downloads();
  auto cancelled = first.get();
  EXPECT_EQ(cancelled.error(), "__varo_download_cancelled__");
  EXPECT_TRUE(fs::exists(encoder_dir() / "bin/old.txt"));
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin.prev"));
  EXPECT_FALSE(fs::exists(encoder_dir() / std::string(ffmpeg::kArchiveName)));
  // A cancel is the user's choice and not a failure, so the rollback happens without a log line.
  EXPECT_EQ(media::testsupport::log_count("编码组件重装失败"), 0u);
  world_->control("/_fw/clear");

  // A refused archive: rolled back, logged, and worded by whether there was an old copy.
  env_.emplace_back("VARO_SHARE_FFMPEG_SHA256", std::string(64, 'c'));
  auto refused = run(share_download_encoder("self", true));
  EXPECT_TRUE(refused.error().starts_with("重装编码组件失败，已回滚到原来的版本：下载编码组件失败（"))
      << refused.error();
  EXPECT_TRUE(fs::exists(encoder_dir() / "bin/old.txt"));
  EXPECT_EQ(media::testsupport::log_count("编码组件重装失败，已回滚：下载编码组件失败（"), 1u);
  // With no old copy left there is nothing to roll back to, so the next error speaks of installing
  // and not of reinstalling.
  fs::remove_all(encoder_dir() / "bin");
  auto fresh_refused = run(share_download_encoder("self", true));
  EXPECT_TRUE(fresh_refused.error().starts_with("安装编码组件失败：下载编码组件失败（")) << fresh_refused.error();
  // The log line does not make that distinction: both refusals write the same text, so the count
  // goes from 1 to 2.
  EXPECT_EQ(media::testsupport::log_count("编码组件重装失败，已回滚："), 2u);

  // The checked archive replaces the old copy; the command ends with one final progress event.
  old_bin();
  env_.emplace_back("VARO_SHARE_FFMPEG_SHA256", pin);
  // Drops the events of the refused runs, so that the checks below see only those of the
  // successful one.
  sink->take();
  auto done = run(share_download_encoder("auto", true));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["ready"], true);
  EXPECT_EQ((*done)["version"], "ffmpeg version n8.1.3-test Copyright (c) the test");
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin/old.txt"));
  EXPECT_FALSE(fs::exists(encoder_dir() / "bin.prev"));
  EXPECT_FALSE(fs::exists(encoder_dir() / std::string(ffmpeg::kArchiveName)));
  EXPECT_EQ(media::testsupport::log_count("编码组件已重装：" + (encoder_dir() / "bin/ffmpeg").string()), 1u);
  auto got = sink->take();
  events::set_sink(nullptr);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().name, "share-encoder-progress");
  EXPECT_EQ(got.back().payload, (nlohmann::json{{"received", 0}, {"total", nullptr}}));
  // The full archive size comes just before the closing event, whose counts are reset.
  EXPECT_EQ(got[got.size() - 2].payload["received"], fs::file_size(archive_fixture()));

  // Ensure mode with a program present downloads nothing and reports it.
  auto before = requested_paths().size();
  auto ensured = run(share_download_encoder("auto", false));
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(requested_paths().size(), before);
}

// The share view's tunnel download: a checked copy is used as it is and its version line read.
TEST(TunnelPin, TheShippedPinIsADigestOfANamedRelease) {
  // With the variable unset, the pin built into the program is read. The temporary string lasts
  // until the end of this declaration, long enough for the constructor to read it.
  ScopedEnv unset(std::string(tunnel::kTunnelPinEnv).c_str(), std::nullopt);
  EXPECT_TRUE(digest::is_sha256_hex(tunnel::tunnel_pin())) << tunnel::tunnel_pin();
  const std::string version(tunnel::tunnel_pinned_version());
  // The whole text has to match: 2025.8.0 passes, while a leading "v" or a suffix such as "-rc"
  // does not.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(20\d\d\.\d{1,2}\.\d+)"))) << version;
  // The address has to name the same release as the pinned version; if only one of them were
  // changed, each download would fail its digest check.
  EXPECT_NE(tunnel::tunnel_component().github_url.find("/releases/download/" + version + "/cloudflared-linux-amd64"),
            std::string::npos);
}

TEST_F(Components, TheSystemsOwnTunnelProgramIsUsedAsItIs) {
  // A folder standing in for /usr/bin: the package manager's copy is root's and only root's.
  const auto bin = scratch_.path / "usr-bin";
  fs::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  const auto program = bin / "cloudflared";
  media::testsupport::write_file(program, "#!/bin/sh\necho 'cloudflared version 2023.2.2 (built 2023-03-02)'\n");
  ::chmod(program.c_str(), 0755);
  env_.emplace_back("VARO_TEST_SYSTEM_BIN_DIRS", bin.string());
  // With a pin that cannot match, acceptance below can come only from where the file lies, who
  // owns it and its modes.
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", std::string(64, 'a'));  // not this file's digest
  if (::geteuid() != 0) GTEST_SKIP() << "a system copy is root's";

  auto got = run(tunnel::download_tunnel_exe("auto", {}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, program);
  EXPECT_TRUE(requested_paths().empty()) << "nothing is downloaded while the system has a copy";
  EXPECT_TRUE(tunnel::verify_tunnel_signer(program));

  // A copy others could have changed is not the system's: it needs the pinned digest.
  ::chmod(program.c_str(), 0757);
  // Mode 0757 gives everyone else write access to the file, and that alone takes away its standing
  // as a system copy.
  EXPECT_FALSE(tunnel::verify_tunnel_signer(program));
  ::chmod(program.c_str(), 0755);
  ::chmod(bin.c_str(), 0777);
  // The file is back at 0755, but in a folder with mode 0777 anyone could put another file in its
  // place, so the folder's mode counts as well.
  EXPECT_FALSE(tunnel::verify_tunnel_signer(program));
  ::chmod(bin.c_str(), 0755);
  // The same file elsewhere is only a file.
  const auto elsewhere = scratch_.path / "cloudflared";
  fs::copy_file(program, elsewhere);
  // Same bytes and same owner, but outside the listed system folders, so only the digest could
  // admit it, and the pin does not match.
  EXPECT_FALSE(tunnel::verify_tunnel_signer(elsewhere));
}

TEST_F(Components, TunnelCommandReadsTheVersionOfACheckedCopy) {
  auto program = scratch_.path / "cloudflared";
  // The output is an empty line, a line of blanks with a carriage return, the version between
  // blanks, then "more". The command has to return the first line with any text on it, trimmed at
  // both ends.
  media::testsupport::write_file(
      program, "#!/bin/sh\nprintf '\\n  \\r\\n  cloudflared version 2025.8.0 (built test)  \\nmore\\n'\n");
  ::chmod(program.c_str(), 0755);
  env_.emplace_back("VARO_SHARE_TUNNEL_EXE", program.string());
  env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", *digest::sha256_file(program));
  auto sink = std::make_shared<events::RecordingSink>();
  events::set_sink(sink);
  auto got = run(share_download_tunnel("auto"));
  auto seen = sink->take();
  events::set_sink(nullptr);
  ASSERT_TRUE(got) << got.error();
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(got->dump(),
            nlohmann::ordered_json(
                {{"ready", true}, {"path", program.string()}, {"version", "cloudflared version 2025.8.0 (built test)"}})
                .dump());
  // The checked copy was used without a download, so the closing event is the only one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "share-tunnel-progress");
  EXPECT_EQ(seen[0].payload, (nlohmann::json{{"received", 0}, {"total", nullptr}}));
}

TEST_F(Components, StatusAndSourcesFollowWhatIsThere) {
  auto s = component_status();
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.missing_labels, (std::vector<std::string>{"编码组件", "隧道组件"}));
  // The sum for both components. With the encoder present only the tunnel's 54,976,432 bytes
  // remain, which leaves 80,991,903 for the encoder.
  EXPECT_EQ(s.download_bytes, 135'968'335u);
  env_.emplace_back("VARO_SHARE_FFMPEG_EXE", FAKE_TUNNEL_BIN);  // any existing file counts as present
  s = component_status();
  EXPECT_EQ(s.missing_labels, (std::vector<std::string>{"隧道组件"}));
  EXPECT_EQ(s.download_bytes, 54'976'432u);
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"ready":false,"encoderReady":true,"tunnelReady":false,"missingLabels":["隧道组件"],"downloadBytes":54976432})");

  auto sources = run(download_sources());
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(sources[3].id, "proxy");
  EXPECT_TRUE(sources[3].needs_proxy);
  EXPECT_FALSE(sources[3].available);
  // Adding a second route with a proxy is enough to make the source available; the test starts no
  // proxy.
  net::testing::script_routes(std::vector<Route>{Route{}, Route{"http://127.0.0.1:7890"}});
  EXPECT_TRUE(run(download_sources())[3].available);
  // Goes back to the single default route that SetUp begins with, so the scripted proxy does not
  // carry over.
  net::testing::script_routes(std::vector<Route>{Route{}});
}

// ---- unpacking ----

class Unpack : public ::testing::Test {
 protected:
  // Runs the build script inside src and packs what it finds there. Neither src nor the archive
  // name changes between calls, so a test that builds several trees has to remove src in between,
  // or old entries end up in the next archive.
  fs::path make_archive(const std::string& build_script) {
    auto out = tmp_.path / "a.tar.xz";
    sh(fmt::format("cd '{}' && mkdir -p src && cd src && {} && tar -cJf '{}' *", tmp_.path.string(), build_script,
                   out.string()));
    return out;
  }
  TempDir tmp_;
};

TEST_F(Unpack, HostileArchivesInstallNothing) {
  struct Case {
    std::string script;
    std::string error_part;
  };
  // In the first archive the link lies in p/bin: two steps up reach the top of the unpacked tree,
  // and the other two lead out of it. In the second the program's own name is a link to an
  // absolute path.
  const Case cases[] = {
      {"mkdir -p p/bin && echo x > p/bin/ffmpeg && ln -s ../../../../outside p/bin/escape", "链接指向目标文件夹以外"},
      {"mkdir -p p/bin && ln -s /etc/passwd p/bin/ffmpeg", "链接指向目标文件夹以外"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir component;
    auto archive = make_archive(c.script);
    auto r = ffmpeg::unpack_encoder_archive(archive, component.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解压编码组件失败：")) << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // The first archive also holds an ordinary bin/ffmpeg, so this shows that one bad entry stops
    // the whole installation.
    EXPECT_FALSE(fs::exists(component.path / "bin"));
    // Without this the second script would find p/bin/ffmpeg already there and its ln would fail.
    fs::remove_all(tmp_.path / "src");
  }
  // Entries named with ".." and absolute paths, written as raw tar headers.
  for (const char* name : {"../evil", "/tmp/varo-evil-abs", "a/../../evil"}) {
    SCOPED_TRACE(name);
    TempDir component;
    auto archive = tmp_.path / "raw.tar";
    // tar strips a leading "/" or "../" from names unless told to keep them, hence the option. The
    // rename pattern uses commas because the names contain slashes. "a/../../evil" begins
    // harmlessly and leaves the folder only when followed to its end, so looking at the start of a
    // name is not enough.
    sh(fmt::format("cd '{}' && printf x > f && tar --absolute-names -cf raw.tar --transform 's,^f$,{},' f",
                   tmp_.path.string(), std::string(name)));
    auto r = ffmpeg::unpack_encoder_archive(archive, component.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("解压编码组件失败：压缩包内的路径越出目标文件夹：{}", name));
    EXPECT_FALSE(fs::exists("/tmp/varo-evil-abs"));
    EXPECT_FALSE(fs::exists(component.path.parent_path() / "evil"));
  }
  // Not an archive at all, and an archive without "bin".
  TempDir component;
  // The name is right but the contents are not, and the message differs from that for a refused
  // entry: here the file could not be opened as an archive.
  media::testsupport::write_file(tmp_.path / "junk.tar.xz", "junk");
  EXPECT_TRUE(ffmpeg::unpack_encoder_archive(tmp_.path / "junk.tar.xz", component.path)
                  .error()
                  .starts_with("无法解压编码组件："));
  // src was removed in the loop above, so this archive holds p/lib and nothing else.
  auto no_bin = make_archive("mkdir -p p/lib && echo x > p/lib/y");
  EXPECT_EQ(ffmpeg::unpack_encoder_archive(no_bin, component.path).error(), "解压结果里找不到 bin 目录");
}

TEST_F(Unpack, ANewBinReplacesTheOldOneWhole) {
  TempDir component;
  // A file that the new archive lacks: if the new folder were merged into the old one, it would
  // survive.
  media::testsupport::write_file(component.path / "bin/old-only", "old");
  // "BIN" lies two folders deep and in capitals, as does "FFPROBE", so both the search for the
  // folder and the list of programs left out have to ignore case. The licence goes by a different
  // name than in the other fixture.
  auto archive = make_archive(
      "mkdir -p a/b/BIN && echo new > a/b/BIN/ffmpeg && echo p > a/b/BIN/FFPROBE && echo l > a/b/COPYING.LGPLv3");
  ASSERT_TRUE(ffmpeg::unpack_encoder_archive(archive, component.path));
  EXPECT_EQ(media::testsupport::read_file(component.path / "bin/ffmpeg"), "new\n");
  EXPECT_FALSE(fs::exists(component.path / "bin/old-only"));
  EXPECT_FALSE(fs::exists(component.path / "bin/FFPROBE"));
  EXPECT_TRUE(fs::exists(component.path / "COPYING.LGPLv3"));
  // Neither the old copy set aside nor the unpacking folder may remain after a success.
  EXPECT_FALSE(fs::exists(component.path / "bin.old"));
  EXPECT_FALSE(fs::exists(component.path / "_unpack"));
  // A missing folder gives an empty result and not an exception.
  EXPECT_EQ(ffmpeg::find_bin_dir(tmp_.path / "nothing-here"), std::nullopt);
}

}  // namespace
}  // namespace varo::share
