// The live-status batch and the stream preview beside curl doing the same fetches, against the fake
// world in a network namespace of this program's own (run as root):
//   streams_bench [runs]   (default 10)
// Prints: a cold batch of 60 rooms (time to the last event, requests) and the same batch warm
// (served from the cache); curl fetching the same answers four at a time; the time from a hover's
// `stream_preview_begin` to the first segment's bytes, median of the runs, beside curl fetching
// the same preview chain. A run whose output is wrong prints no figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "streams/preview.hpp"
#include "streams/status_fetch.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace {

using namespace varo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CountingSink : public events::Sink {
 public:
  void emit_all(std::string_view event, const events::json&) override { count += event == "stream-status-updated"; }
  void emit_to(std::string_view, std::string_view, const events::json&) override {}
  std::atomic<int> count{0};
};

// curl over the same URLs, `parallel` at a time, with the fake world's name mapping and CA; a URL
// given with a form is posted (as the preview's signed request is).
bool curl_fetch(const std::vector<std::pair<std::string, std::string>>& urls, const std::vector<std::string>& hosts,
                std::uint16_t port, const fs::path& ca, int parallel) {
  process::Spec spec;
  spec.program = "curl";
  if (parallel > 1) spec.args = {"--parallel", "--parallel-max", std::to_string(parallel)};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0 && !urls[i].second.empty()) spec.args.push_back("--next");
    spec.args.insert(spec.args.end(), {"-sf", "--cacert", ca.string(), "-o", "/dev/null"});
    for (const auto& h : hosts)
      spec.args.insert(spec.args.end(), {"--resolve", fmt::format("{}:{}:127.0.0.1", h, port)});
    if (!urls[i].second.empty()) spec.args.insert(spec.args.end(), {"--data", urls[i].second});
    auto with_port = urls[i].first;
    with_port.insert(with_port.find('/', 8), ":" + std::to_string(port));
    spec.args.push_back(with_port);
    if (!urls[i].second.empty() && i + 1 < urls.size()) spec.args.push_back("--next");
  }
  auto r = process::run(spec, std::chrono::seconds(120));
  if (r && r->exit_code != 0) std::fprintf(stderr, "curl: exit %d %s\n", r->exit_code, r->err.c_str());
  if (!r) std::fprintf(stderr, "curl: %s\n", r.error().c_str());
  return r && r->exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fakeworld::enter_private_network()) {
    std::fprintf(stderr, "streams_bench: needs a network namespace of its own (run as root)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path fixtures = STREAMS_FIXTURES_DIR;
  const std::vector<std::string> hosts = {"api.live.bilibili.com", "www.douyu.com", "hls3-akm.douyucdn.cn"};
  fakeworld::ScratchDir home;
  ::setenv("APPDATA", (home.path / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home.path / "local").c_str(), 1);
  fakeworld::World world(fixtures, hosts);
  std::string map;
  for (const auto& h : hosts) map += fmt::format("{}{}=127.0.0.1:{}", map.empty() ? "" : ",", h, world.https_port());
  ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
  ::setenv("VARO_TEST_CA_FILE", world.ca_file().c_str(), 1);
  runtime::start();
  auto sink = std::make_shared<CountingSink>();
  events::set_sink(sink);
  // Some latency per answer, as an outside service has.
  world.control("/_fw/set?path=/room/v1/Room/get_info&fw_delay_ms=20");
  world.control("/_fw/set?path=/live_user/v1/UserInfo/get_anchor_in_room&fw_delay_ms=20");

  std::vector<streams::StreamQuery> rooms;
  std::vector<std::pair<std::string, std::string>> urls;
  for (int i = 0; i < 60; ++i) {
    rooms.push_back({"bilibili", std::to_string(100000 + i)});
    urls.emplace_back(fmt::format("https://api.live.bilibili.com/room/v1/Room/get_info?room_id={}", 100000 + i), "");
    urls.emplace_back(
        fmt::format("https://api.live.bilibili.com/live_user/v1/UserInfo/get_anchor_in_room?roomid={}", 100000 + i),
        "");
  }
  auto batch = [&](const char* label) {
    world.control("/_fw/clear");
    world.control("/_fw/set?path=/room/v1/Room/get_info&fw_delay_ms=20");
    world.control("/_fw/set?path=/live_user/v1/UserInfo/get_anchor_in_room&fw_delay_ms=20");
    sink->count = 0;
    auto t = Clock::now();
    auto r = runtime::block_on(streams::stream_status_batch(rooms, false));
    double took = ms_since(t);
    std::size_t live = 0;
    if (r)
      for (const auto& x : *r) live += x["state"] == "live" && x.contains("anchor");
    auto requests = world.control("/_fw/requests").size();
    if (!r || live != 60 || sink->count != 60) {
      std::printf("%-34s failed (%zu of 60 live with a streamer, %d events)\n", label, live, sink->count.load());
      return;
    }
    std::printf("%-34s %8.1f ms  %4zu requests\n", label, took, requests);
  };
  std::printf("60 Bilibili rooms, 20 ms per answer\n");
  batch("batch, cold cache");
  batch("batch, warm cache");
  {
    auto t = Clock::now();
    bool ok = curl_fetch(urls, hosts, world.https_port(), world.ca_file(), 4);
    if (ok) std::printf("%-34s %8.1f ms  %4zu requests\n", "curl, same answers, 4 at a time", ms_since(t), urls.size());
    else std::printf("%-34s failed\n", "curl, same answers, 4 at a time");
  }

  const std::string seg0 = read_all(fixtures / "live" / "seg0.ts");
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    stream_preview::PreviewStates states{std::make_shared<stream_preview::ResolveCache>(),
                                         std::make_shared<stream_preview::PreviewGate>(),
                                         std::make_shared<stream_preview::PlaylistPrefetch>()};
    auto t = Clock::now();
    if (!stream_preview::stream_preview_begin(states, "douyu", "123")) break;
    auto playlist =
        runtime::block_on(stream_preview::handle_stream_preview(states, "/douyu/123/playlist.m3u8", std::nullopt));
    auto seg = runtime::block_on(stream_preview::handle_stream_preview(states, "/douyu/123/seg0.ts", std::nullopt));
    if (playlist.status != 200 || seg.status != 200 || seg.body != seg0) break;
    ours.push_back(ms_since(t));
    t = Clock::now();
    if (!curl_fetch(
            {{"https://www.douyu.com/lapi/live/hlsH5Preview/123", "rid=123&did=10000000000000000000000000003306"},
             {"https://hls3-akm.douyucdn.cn/live/123rM.m3u8", ""},
             {"https://hls3-akm.douyucdn.cn/live/123rM_900.m3u8", ""},
             {"https://hls3-akm.douyucdn.cn/live/seg0.ts", ""}},
            hosts, world.https_port(), world.ca_file(), 1))
      break;
    theirs.push_back(ms_since(t));
  }
  if (static_cast<int>(ours.size()) == runs && static_cast<int>(theirs.size()) == runs) {
    std::printf("hover to the first segment (median of %d)\n", runs);
    std::printf("%-34s %8.1f ms\n", "stream_preview_begin → seg0", median(ours));
    std::printf("%-34s %8.1f ms\n", "curl, the same four requests", median(theirs));
  } else {
    std::printf("hover to the first segment: failed\n");
  }
  events::set_sink(nullptr);
  runtime::stop();
  return 0;
}
