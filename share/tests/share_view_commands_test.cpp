// The share view's commands: capabilities and presets, sources and previews over the stand-in
// helper, the address list, version lines, the start refusal for missing components, the idle
// status against its golden file, and the capture service repair's request and result files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "media/capture/capture_client.hpp"
#include "media/tests/test_support.hpp"
#include "share/component_commands.hpp"
#include "share/session/status.hpp"
#include "share/view_commands.hpp"

namespace fs = std::filesystem;
namespace ts = varo::media::testsupport;
using namespace varo::share;
using varo::platform::net::Adapter;

namespace {

// Adapter A leaves out hardwareH264 while B lists two entries, so one probe covers both an absent
// and a filled encoder list. The same text feeds the parser directly in one test and the fake
// helper in another.
constexpr std::string_view kProbe =
    R"({"protocol":7,"platform":"linux","platformBuild":"6.1","videoCapture":true,"softwareVP8":true,)"
    R"("processAudio":true,"systemAudio":false,"adapters":[{"index":0,"name":"A"},)"
    R"({"index":1,"name":"B","hardwareH264":[{"index":0,"name":"x"},{"index":1,"name":"y"}]}]})";

// The fake helper adds one line to args.txt per launch, so the line count is the number of
// launches so far.
std::size_t runs(const fs::path& dir) { return ts::read_lines(dir / "args.txt").size(); }

}  // namespace

TEST(ShareCapabilities, CopiesTheProbeAndAddsPresetsAndRanges) {
  auto caps = varo::media::capture::parse_capabilities(kProbe);
  ASSERT_TRUE(caps) << caps.error();
  // Comparing the dumped text pins member order as well as values. The probe's softwareVP8 becomes
  // softwareVp8, and encoder lists become counts: 0 for A and 2 for B, which makes the overall
  // hardwareH264 true.
  EXPECT_EQ(
      capabilities_json(*caps).dump(),
      R"({"protocol":7,"platformBuild":"6.1","videoCapture":true,"systemAudio":false,"processAudio":true,)"
      R"("softwareVp8":true,"hardwareH264":true,"adapters":[{"index":0,"name":"A","hardwareH264":0},)"
      R"({"index":1,"name":"B","hardwareH264":2}],"recommendedCodec":"auto","presets":[)"
      R"({"id":"480p","label":"480p","width":854,"height":480},{"id":"720p","label":"720p","width":1280,"height":720},)"
      R"({"id":"1080p","label":"1080p","width":1920,"height":1080},)"
      R"({"id":"1440p","label":"1440p","width":2560,"height":1440}],)"
      R"("framerateMin":15,"framerateMax":60,"bitrateMin":2000000,"bitrateMax":16000000})");
  // A probe may omit its feature flags and still parse. With no adapters there is nothing to
  // count, so hardwareH264 is false while the recommended codec stays "auto".
  auto bare = varo::media::capture::parse_capabilities(R"({"protocol":7,"platform":"linux","adapters":[]})");
  ASSERT_TRUE(bare);
  auto j = capabilities_json(*bare);
  EXPECT_FALSE(j["hardwareH264"].get<bool>());
  EXPECT_TRUE(j["adapters"].empty());
  EXPECT_EQ(j["recommendedCodec"], "auto");
}

// The helper is probed once for capabilities and sources within the cache's minute; sources carry
// whether their sound can be captured; previews are data URLs of the helper's bitmap.
TEST(ShareSources, ProbeOnceListInOrderPreviewAsDataUrl) {
  varo::runtime::start();
  ts::TempDir dir;
  auto exe = ts::install_fake(dir.path);
  ts::ScopedEnv env("VARO_SHARE_CAPTURE_EXE", exe.string());
  // The fake answers the capability probe from probe.out and takes its list and preview output
  // from out.bin, so out.bin is rewritten before each kind of call.
  ts::write_file(dir / "probe.out", kProbe);
  ts::write_file(dir / "out.bin",
                 R"([{"kind":"display","sourceId":"0","title":"屏幕 1"},)"
                 R"({"kind":"window","sourceId":"4194311","pid":77,"creationTime":"123","title":"游戏"}])");

  auto first = varo::runtime::block_on(share_capabilities());
  auto second = varo::runtime::block_on(share_capabilities());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(), second->dump());
  // Two calls but one launch: the second answer came from the cache. The count also needs the
  // first call to find nothing cached.
  EXPECT_EQ(runs(dir.path), 1u);

  auto listed = varo::runtime::block_on(share_sources());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(runs(dir.path), 2u);  // the list run only
  // kProbe has systemAudio false and processAudio true, so the display gets audioSupported false
  // and the window with pid 77 gets true. Members the helper left out for the display come back as
  // pid 0 and an empty creationTime.
  EXPECT_EQ(
      listed->dump(),
      R"([{"kind":"display","sourceId":"0","pid":0,"creationTime":"","title":"屏幕 1","audioSupported":false},)"
      R"({"kind":"window","sourceId":"4194311","pid":77,"creationTime":"123","title":"游戏","audioSupported":true}])");

  // Sixteen bytes are five groups of three plus one byte, which forces the two padding characters
  // checked below.
  const std::string bmp = std::string("BM") + std::string(14, '\x01');  // 16 bytes: one left over
  ts::write_file(dir / "out.bin", bmp);
  varo::media::capture::CaptureSource display{.kind = "display", .source_id = "0"};
  auto thumb = varo::runtime::block_on(share_source_thumbnail(display, 640, std::nullopt));
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(*thumb, "data:image/bmp;base64," + varo::text::base64_encode(bmp));
  EXPECT_TRUE(thumb->ends_with("=="));
  // A request 640 wide with no height reaches the helper as 320 by 180. Only the last line is
  // read, because the probe and list launches come before it in the same file.
  EXPECT_TRUE(ts::read_lines(dir / "args.txt").back().starts_with("--preview\tdisplay\t0\t0\t0\t320\t180\t"));

  // Kinds are matched with case: "window" is valid in the list above, but "Window" is refused.
  varo::media::capture::CaptureSource odd{.kind = "Window", .source_id = "1"};
  EXPECT_EQ(varo::runtime::block_on(share_source_thumbnail(odd, std::nullopt, std::nullopt)).error(), "未知的源类型");
  // These seven bytes begin with BM and are still refused, while the 16-byte buffer above passed,
  // so the two-letter signature alone does not make an acceptable bitmap.
  ts::write_file(dir / "out.bin", "BMshort");
  EXPECT_EQ(varo::runtime::block_on(share_source_thumbnail(display, 8, 8)).error(), "采集组件返回的缩略图不是 BMP");
}

TEST(Base64, PadsTheLastGroup) {
  struct Case {
    std::string_view in, out;
  };
  // Inputs of zero to three bytes cover each padding length. The last case gives its length
  // explicitly because a view built from the literal alone would stop at the zero byte; it also
  // covers bytes above 0x7f and the '/' character of the standard alphabet.
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{std::string_view("\xff\xfe\xfd\x00", 4), "//79AA=="}})
    EXPECT_EQ(varo::text::base64_encode(c.in), c.out) << c.in;
}

TEST(ShareNetworkAddresses, OrderMarksAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    // The address of the default exit, when known. The matching row is marked recommended, and if
    // no adapter offers it the address still gets a row of its own.
    std::optional<std::string> lan;
    // The two flags that end each expected row are virtualLike and recommended, in that order.
    std::vector<ShareNetworkAddress> want;
  };
  const std::string long_name(300, 'v');
  const std::vector<Case> cases = {
      {"LAN recommended first, WSL virtual",
       {{"vEthernet (WSL)", true, {"172.28.0.1"}}, {"以太网", true, {"192.168.1.20"}}},
       "192.168.1.20",
       {{"192.168.1.20", "以太网", false, true}, {"172.28.0.1", "vEthernet (WSL)", true, false}}},
      {"private before public, none recommended",
       {{"以太网", true, {"100.64.1.2"}}, {"WLAN", true, {"10.0.0.5"}}},
       std::nullopt,
       {{"10.0.0.5", "WLAN", false, false}, {"100.64.1.2", "以太网", false, false}}},
      {"keywords after lower-casing; down adapters and IPv4 rules",
       {{"Npcap Loopback Adapter", true, {"10.1.1.1"}},
        {"TAP-Windows", true, {"10.2.2.2"}},
        {"docker0", true, {"172.17.0.1"}},
        {"eth1", false, {"192.168.9.9"}},
        {"eth0", true, {"127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.0.3"}}},
       std::nullopt,
       {{"192.168.0.3", "eth0", false, false},
        {"10.1.1.1", "Npcap Loopback Adapter", true, false},
        {"10.2.2.2", "TAP-Windows", true, false},
        {"172.17.0.1", "docker0", true, false}}},
      {"only unusable addresses: the default exit alone",
       {{"eth0", true, {"169.254.10.3", "127.0.0.1"}}},
       "192.168.0.8",
       {{"192.168.0.8", "默认出口", false, true}}},
      {"only unusable addresses and no default: nothing", {{"eth0", true, {"169.254.10.3"}}}, std::nullopt, {}},
      {"duplicates keep the first adapter; text order",
       {{"a", true, {"10.0.0.2"}}, {"b", true, {"10.0.0.10", "10.0.0.2"}}},
       std::nullopt,
       {{"10.0.0.10", "b", false, false}, {"10.0.0.2", "a", false, false}}},
      {"an over-long name is empty and not virtual",
       {{long_name, true, {"10.0.0.7"}}},
       std::nullopt,
       {{"10.0.0.7", "", false, false}}},
  };
  // The case name is printed on failure, since the loop gives each row the same source line.
  for (const auto& c : cases) EXPECT_EQ(build_network_addresses(c.adapters, c.lan), c.want) << c.name;
  EXPECT_EQ(to_json(ShareNetworkAddress{"10.0.0.1", "eth0", true, false}).dump(),
            R"({"address":"10.0.0.1","interface":"eth0","virtualLike":true,"recommended":false})");
}

TEST(ShareVersionLine, FirstNonBlankTrimmed) {
  // A line holding only spaces and a carriage return counts as blank, and the chosen line loses
  // its surrounding whitespace, including the \r left by a CRLF ending.
  EXPECT_EQ(first_nonblank_line("\n  \r\n  cloudflared version 2025.8.0 (built x)  \r\nmore\n"),
            "cloudflared version 2025.8.0 (built x)");
  // With no line to choose, the result is an empty string and not an error.
  EXPECT_EQ(first_nonblank_line(""), "");
  EXPECT_EQ(first_nonblank_line(" \n\t\n"), "");
}

TEST(ShareStartGate, NamesMissingComponentsAndRoundedSize) {
  // The first flag is true only for the complete set used further down; the second goes with the
  // encoder and the third with the tunnel. The missing names and the bytes still to download
  // follow. The sizes add up in the text: 81 MB and 55 MB give 136 MB.
  ShareComponentStatus both{
      false, false, false, {"编码组件", "隧道组件"}, kEncoderDownloadBytes + kTunnelDownloadBytes};
  EXPECT_EQ(
      missing_components_text(both),
      "共享组件尚未就绪（还缺编码组件、隧道组件）：请先在页面顶部点「下载共享组件（约 136 MB）」，装齐后即可开始共享");
  ShareComponentStatus encoder{false, false, true, {"编码组件"}, kEncoderDownloadBytes};
  EXPECT_NE(missing_components_text(encoder).find("约 81 MB"), std::string::npos);
  ShareComponentStatus tunnel{false, true, false, {"隧道组件"}, kTunnelDownloadBytes};
  EXPECT_NE(missing_components_text(tunnel).find("还缺隧道组件）：请先在页面顶部点「下载共享组件（约 55 MB）"),
            std::string::npos);
  // Only the encoder stops a start: without the tunnel a share runs with its LAN link.
  EXPECT_TRUE(start_gate(tunnel));
  EXPECT_TRUE(start_gate(ShareComponentStatus{true, true, true, {}, 0}));
  auto refused = start_gate(encoder);
  ASSERT_FALSE(refused);
  // The gate refuses with the same sentence the page shows, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(refused.error(), missing_components_text(encoder));
  // The missing encoder is what refuses here, since a missing tunnel alone passed above.
  EXPECT_FALSE(start_gate(both));
}

TEST(ShareStatusRecord, IdleMatchesTheGoldenFile) {
  // If the file cannot be opened, golden stays empty and the comparison fails, so a wrong
  // directory does not pass silently.
  std::ifstream in(fs::path(SHARE_GOLDEN_DIR) / "idle_status.json");
  std::stringstream golden;
  golden << in.rdbuf();
  // The golden file ends with a newline that dump() does not write, hence the one appended here.
  EXPECT_EQ(to_json(commands::idle_status()).dump() + "\n", golden.str());
}

// ---- capture service repair -------------------------------------------------------------------

namespace {

namespace client = varo::elevation::client;

struct Repair {
  ts::TempDir data;
  std::vector<fs::path> requests;  // the committed request each launch was handed

  // A launcher that answers with `code` and, when given, writes `result` (a function of the request).
  ElevatedLauncher launcher(long code, std::function<std::string(const client::RequestFile&)> result) {
    // The exit code and result function are copied because the parameters are gone once launcher()
    // returns. The Repair itself is captured by pointer, so it must outlive the launcher; run()
    // blocks until the repair finishes, which keeps that true.
    return [this, code, result](const fs::path&, const std::vector<std::string>& args,
                                const std::optional<fs::path>&) -> long {
      // ASSERT_EQ cannot be used here, because it needs a function returning void and this lambda
      // returns the exit code.
      EXPECT_EQ(args.size(), 2u);
      EXPECT_EQ(args[0], "--performance-elevated-helper");
      requests.emplace_back(args[1]);
      // A null function leaves no result file behind, which is how the cancelled, failed and
      // timed-out launches are played.
      if (result) {
        // The request id and nonce are made inside the repair call, so the launcher has to read
        // them back from the committed file. The id names the result file, and the nonce must be
        // echoed in it.
        auto req = nlohmann::json::parse(ts::read_file(args[1]));
        client::RequestFile r;
        r.requestId = req["requestId"].get<std::string>();
        r.nonce = req["nonce"].get<std::string>();
        ts::write_file(client::result_path(data.path, r.requestId), result(r));
      }
      return code;
    };
  }
  varo::Result<std::string> run(ElevatedLauncher l) {
    // The short wait keeps the timeout case quick; the other cases have their result file written
    // before the launcher returns.
    return varo::runtime::block_on(repair_capture_service(data.path, std::move(l), std::chrono::milliseconds(1500)));
  }
};

// Builds the result file's text. An empty nonce means the request's own is echoed; a non-empty one
// replaces it, to play a file from another run. The results argument must itself be valid JSON
// text, since it is parsed before being embedded.
std::string envelope(const client::RequestFile& r, std::string_view results, std::string_view nonce = {}) {
  return nlohmann::json{{"protocolVersion", 1},
                        {"requestId", r.requestId},
                        {"nonce", nonce.empty() ? r.nonce : std::string(nonce)},
                        {"elapsedMs", 5},
                        {"results", nlohmann::json::parse(results)}}
      .dump();
}

}  // namespace

// Without a service manager (every real Linux desktop) there is nothing to repair: the answer says
// so at once, with no administrator prompt and no request file.
TEST(CaptureServiceRepair, LinuxHasNoCaptureServiceSoNothingIsAskedFor) {
  varo::runtime::start();
  ts::TempDir roaming;
  // The repair's data directory is found through APPDATA, so the emptiness check at the end shows
  // that no request was written.
  ts::ScopedEnv app("APPDATA", roaming.path.string());
  ts::ScopedEnv tools("VARO_TEST_TOOL_DIR", std::nullopt);
  ts::ScopedEnv pkexec("VARO_TEST_PKEXEC", "/nonexistent-pkexec");
  const auto r = varo::runtime::block_on(share_capture_service_repair());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("Linux 上没有对应的屏幕捕获服务")) << *r;
  // The restart advice belongs to a repair that was carried out, so it must not appear when
  // nothing was changed.
  EXPECT_EQ(r->find("重启电脑"), std::string::npos) << *r;
  EXPECT_TRUE(fs::is_empty(roaming.path));
}

TEST(CaptureServiceRepair, RequestFileAndEveryOutcome) {
  varo::runtime::start();
  {
    Repair t;
    auto r = t.run(t.launcher(0, [](const client::RequestFile& req) {
      return envelope(req,
                      R"([{"action":"capture_service_repair","ok":true,"before":"禁用","after":"已改为手动启动"}])");
    }));
    ASSERT_TRUE(r) << r.error();
    // The success text is the action's "after" value followed by the restart notice.
    EXPECT_EQ(
        *r,
        "已改为手动启动\n\n**请重启电脑（或注销后重新登录）**：CaptureService 的每用户实例由登录时重建，不重启不会生效。重启后再试窗口分享。");
    ASSERT_EQ(t.requests.size(), 1u);
    // The committed request: fixed member order, one action, a 96-digit nonce; the result is gone.
    auto req = nlohmann::ordered_json::parse(ts::read_file(t.requests[0]));
    // The request was parsed as ordered_json, which keeps members as written; plain json would
    // sort the keys and hide a changed order.
    std::vector<std::string> keys;
    for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "requestId", "nonce", "callerPid",
                                              "callerCreationTime", "createdAtUnixMs", "callerExecutable", "actions"}));
    EXPECT_EQ(req["actions"], nlohmann::ordered_json::array({"capture_service_repair"}));
    EXPECT_EQ(req["nonce"].get<std::string>().size(), 96u);
    EXPECT_TRUE(req["requestId"].get<std::string>().starts_with("preq_"));
    EXPECT_GT(req["callerCreationTime"].get<std::uint64_t>(), 11'644'473'600'000ULL);
    EXPECT_FALSE(fs::exists(client::result_path(t.data.path, req["requestId"].get<std::string>())));
    EXPECT_EQ(t.requests[0].parent_path(), t.data.path / "elevation");
    EXPECT_GE(ts::log_count("屏幕捕获服务修复完成：已改为手动启动"), 1u);
  }
  {
    Repair t;
    // Exit code 1223 is reported as a cancelled authorisation. Another non-zero code, such as 5
    // below, is named by its number.
    EXPECT_EQ(t.run(t.launcher(1223, nullptr)).error(),
              "已取消管理员授权（polkit 认证窗口被关闭或密码未通过），本次操作未执行");
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_TRUE(fs::exists(t.requests[0]));  // the committed request stays
    // The first run's request file is still in the directory and does not stop a second run.
    EXPECT_EQ(t.run(t.launcher(5, nullptr)).error(), "提权启动失败（pkexec 退出码 5）");
  }
  struct Case {
    std::string results;
    std::string nonce;
    std::string want;
  };
  // With ok false, the action's own error text is used when present and a general sentence
  // otherwise. The last two rows share an empty result list, yet the stale nonce is what gets
  // reported, so the nonce is checked before the results are looked at.
  for (const auto& c : std::vector<Case>{
           {R"([{"action":"capture_service_repair","ok":false,"before":"","after":""}])", "",
            "修复未成功（未给出原因）"},
           {R"([{"action":"capture_service_repair","ok":false,"before":"","after":"","error":"服务不存在"}])", "",
            "服务不存在"},
           {"[]", "", "提权执行没有返回结果"},
           {"[]", "stale", "结果 nonce 不匹配（可能为旧文件）"}}) {
    Repair t;
    // Every launch here exits with 0: a clean exit is not taken as success until the result file
    // agrees.
    auto r = t.run(t.launcher(0, [&](const client::RequestFile& req) { return envelope(req, c.results, c.nonce); }));
    EXPECT_EQ(r.error(), c.want);
  }
  {
    Repair t;
    // The sentence is fixed text and does not follow the wait passed in, which is 1500 ms here.
    EXPECT_EQ(t.run(t.launcher(0, nullptr)).error(), "等待提权结果超时（120s）");
    // A file of two spaces is read and reported as malformed instead of being waited on until the
    // timeout.
    auto blank = t.run(t.launcher(0, [](const client::RequestFile&) { return std::string("  "); }));
    EXPECT_TRUE(blank.error().starts_with("结果文件格式错误：")) << blank.error();
  }
}

// The waiting side's reading of a result file: strict numbers, repeated members and missing ones.
TEST(ElevationResultFile, ReadsStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An object left open after its comma, so each row supplies the remaining members and the
  // closing brace.
  const std::string head = R"({"protocolVersion":1,"requestId":"r","nonce":"n",)";
  // elapsedMs must be a whole, non-negative number that fits its type, and results must be an
  // array. The row with elapsedMs twice matters because nlohmann::json by default accepts a
  // repeated member and keeps one value without complaint.
  for (const auto& c : std::vector<Case>{
           {head + R"("elapsedMs":5,"results":[{"action":"a","ok":true,"before":"","after":"x"}]})", true},
           {head + R"("elapsedMs":44444444444444444444444444444444,"results":[]})", false},
           {head + R"("elapsedMs":-1,"results":[]})", false},
           {head + R"("elapsedMs":1.5,"results":[]})", false},
           {head + R"("elapsedMs":1,"results":{}})", false},
           {head + R"("elapsedMs":1,"elapsedMs":2,"results":[]})", false},
           {head + R"("results":[]})", false},
           {head + R"("elapsedMs":1,"results":[{"action":"a","ok":true,"before":""}]})", false},
           {"", false}}) {
    auto r = client::parse_result(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("结果文件格式错误：")) << r.error();
    }
  }
  auto env =
      client::parse_result(head + R"("elapsedMs":5,"results":[{"action":"a","ok":false,"before":"","after":""}]})");
  ASSERT_TRUE(env);
  // A failed action may come without an error member. It is read as absent rather than as an empty
  // string, which lets the repair fall back to its general sentence.
  EXPECT_FALSE(env->results[0].error.has_value());
}
