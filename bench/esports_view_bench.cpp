// What the esports view asks of the backend when it opens, against the fake world in a network
// namespace of this program's own (run as root):
//   esports_view_bench [runs]
// Prints, median of the runs: the view's opening calls (cached pack, pack sync, the day's matrix,
// landing spots, champions) up to the first scoreboard, cold (empty caches) and warm (a stored pack
// and fresh caches), wall time and requests each; and a pack sync at an unchanged revision beside
// curl fetching the same manifest over the same TLS (one request each, no connection reuse).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "esports/load.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace {

using namespace varo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The view's opening, in the order it makes its calls; false when any answer is not the expected one.
bool open_view() {
  (void)algs::read_content_cache(*algs::content_cache_path());
  auto synced = runtime::block_on(algs::sync_content_pack());
  if (!synced || (*synced)["payload"].is_null()) return false;
  auto m = runtime::block_on(algs_matrix::load_matrix({"Pro League", "NA", "Y6-Split2", "Day1", "AvB", false}, false));
  if (!m || m->second["teams"].size() != 3) return false;
  auto draft = runtime::block_on(algs::load_poi_draft());
  auto champions = runtime::block_on(algs::load_champions(false));
  return draft && champions && champions->size() == 5;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!fakeworld::enter_private_network()) {
    std::fprintf(stderr, "esports_view_bench: needs a network namespace of its own (run as root)\n");
    return 2;
  }
  fakeworld::ScratchDir home;
  ::setenv("APPDATA", (home.path / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home.path / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path / "roaming").c_str(), 1);
  const std::vector<std::string> hosts = {"varotoolkit.com", "stats.varolegends.gg"};
  fakeworld::World world(ESPORTS_FIXTURES_DIR, hosts);
  ::setenv("VARO_TEST_HOST_MAP",
           fmt::format("{0}=127.0.0.1:{1},{2}=127.0.0.1:{1}", hosts[0], world.https_port(), hosts[1]).c_str(), 1);
  ::setenv("VARO_TEST_CA_FILE", world.ca_file().c_str(), 1);
  runtime::start();
  const fs::path roaming = *paths::app_roaming_dir();

  for (bool cold : {true, false}) {
    std::vector<double> times;
    std::size_t requests = 0;
    for (int i = 0; i < runs; ++i) {
      if (cold) fs::remove_all(roaming);
      world.control("/_fw/clear");
      auto t = Clock::now();
      if (!open_view()) {
        std::printf("view opening failed\n");
        return 1;
      }
      times.push_back(ms_since(t));
      requests = world.control("/_fw/requests").size();
    }
    std::printf("view opening %-5s %8.1f ms  %2zu requests\n", cold ? "cold" : "warm", median(times), requests);
  }

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    world.control("/_fw/clear");
    auto t = Clock::now();
    auto r = runtime::block_on(algs::sync_content_pack());
    if (!r || (*r)["status"] != "current" || world.control("/_fw/requests").size() != 1) {
      std::printf("sync at an unchanged revision failed\n");
      return 1;
    }
    ours.push_back(ms_since(t));
    process::Spec curl;
    curl.program = "curl";
    curl.args = {"-sf",
                 "--cacert",
                 world.ca_file().string(),
                 "-o",
                 "/dev/null",
                 "--resolve",
                 fmt::format("varotoolkit.com:{}:127.0.0.1", world.https_port()),
                 fmt::format("https://varotoolkit.com:{}/content/algs-calendar/manifest.json", world.https_port())};
    t = Clock::now();
    auto c = process::run(curl, std::chrono::seconds(60));
    if (!c || c->exit_code != 0) {
      std::printf("curl failed\n");
      return 1;
    }
    theirs.push_back(ms_since(t));
  }
  std::printf("sync, unchanged revision  %8.1f ms  1 request\n", median(ours));
  std::printf("curl, same manifest       %8.1f ms  1 request\n", median(theirs));
  return 0;
}
