// The player-statistics lookup against the fake world in a network namespace of this program's
// own (run as root), beside one plain GET of the same answer over the route fetch:
//   player_stats [runs]   (default 5)
// Prints, median of the runs: a lookup whose direct API answers at once; one whose direct API
// answers only after 2 s (the relay wins after its head start); one where both channels are
// blocked (reset); with the requests each lookup made. A run with a wrong result prints no figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "net/request_helpers.hpp"
#include "news/player_stats.hpp"
#include "news/stats_api.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace {

using namespace varo;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figure {
  double ms = 0;
  std::size_t requests = 0;
  bool ok = true;
};

Figure measure(fakeworld::World& world, int runs, const std::function<bool()>& one) {
  std::vector<double> times;
  std::size_t requests = 0;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    const auto before = world.control("/_fw/requests").size();
    const auto t = Clock::now();
    ok = one() && ok;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    requests += world.control("/_fw/requests").size() - before;
  }
  return {median(times), runs > 0 ? requests / static_cast<std::size_t>(runs) : 0, ok};
}

void print(const char* name, const Figure& f) {
  if (!f.ok) {
    std::printf("%-44s wrong result\n", name);
    return;
  }
  std::printf("%-44s %9.1f ms  %zu requests per lookup\n", name, f.ms, f.requests);
}

}  // namespace

int main(int argc, char** argv) {
  if (!fakeworld::enter_private_network()) {
    std::fprintf(stderr, "player_stats: needs a network namespace of its own (run as root)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<std::string> hosts = {"api.varostats.gg", "varotoolkit.com", "stats-api.ea.com"};
  fakeworld::ScratchDir home;
  ::setenv("APPDATA", (home.path / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home.path / "local").c_str(), 1);
  fakeworld::World world(NEWS_FIXTURES_DIR, hosts);
  std::string map;
  for (const auto& h : hosts) map += fmt::format("{}{}=127.0.0.1:{}", map.empty() ? "" : ",", h, world.https_port());
  ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
  ::setenv("VARO_TEST_CA_FILE", world.ca_file().c_str(), 1);
  runtime::start();

  auto lookup = [](std::string player, bool want_ok) {
    return [player, want_ok] {
      news::PlayerStatsArgs a;
      a.key = "BENCHKEY";
      a.player = player;
      a.platform = "PC";
      auto r = runtime::block_on(news::player_stats(std::move(a)));
      return static_cast<bool>(r) == want_ok;
    };
  };
  auto predator = [] { return static_cast<bool>(runtime::block_on(news::stats_api_call("predator", {}, "BENCHKEY"))); };
  auto plain = [] {
    auto r = runtime::block_on(fetch_via_routes_task("https://api.varostats.gg/predator", {}, kProgramUserAgent,
                                                     QueryPairs{{"auth", "BENCHKEY"}}, 5, 8'388'608));
    return r && r->status == 200;
  };

  std::printf("player statistics, median of %d runs\n", runs);
  print("reference: one GET of the direct answer", measure(world, runs, plain));
  print("lookup by UID, direct answers at once", measure(world, runs, lookup("123456789", true)));
  print("lookup by name, direct page, relay rescues", measure(world, runs, lookup("Name", true)));
  world.control("/_fw/set?path=/predator&fw_delay_ms=2000");
  print("predator, direct after 2 s, relay wins", measure(world, runs, predator));
  world.control("/_fw/set?path=/bridge&fw_reset=1");
  world.control("/_fw/set?path=/mozambique/bridge&fw_reset=1");
  world.control("/_fw/set?path=/nametouid&fw_reset=1");
  print("lookup by name, both channels blocked", measure(world, runs, lookup("Name", false)));
  runtime::stop();
  return 0;
}
