// The score-matrix batch and the page cache, against the fake world in a network namespace of this
// program's own (run as root):
//   esports_cache_bench
// Prints: a batch of 64 queries cold (every page fetched) and warm (every page from the cache),
// wall time and requests each; and the time to read 500 cached matrix records.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "esports/cache.hpp"
#include "esports/load.hpp"
#include "esports/matrix.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace {

using namespace varo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  if (!fakeworld::enter_private_network()) {
    std::fprintf(stderr, "needs a network namespace of its own (run as root)\n");
    return 2;
  }
  fakeworld::ScratchDir home;
  ::setenv("APPDATA", (home.path / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home.path / "local").c_str(), 1);
  const std::string host = "stats.varolegends.gg";
  fakeworld::World world(ESPORTS_FIXTURES_DIR, {host});
  ::setenv("VARO_TEST_HOST_MAP", fmt::format("{}=127.0.0.1:{}", host, world.https_port()).c_str(), 1);
  ::setenv("VARO_TEST_CA_FILE", world.ca_file().c_str(), 1);
  runtime::start();

  std::vector<algs_matrix::MatrixQuery> queries(64, {"Pro League", "NA", "Y5-Split1", "Day1", "AvB", false});
  for (bool force : {true, false}) {
    world.control("/_fw/clear");
    auto t = Clock::now();
    auto r = runtime::block_on(algs_matrix::load_matrix_batch(queries, force));
    double ms = ms_since(t);
    if (!r || r->size() != 64) {
      std::printf("batch failed\n");
      return 1;
    }
    std::printf("batch of 64 %-5s %9.1f ms  requests %zu  (pauses alone 25200 ms)\n", force ? "cold" : "warm", ms,
                world.control("/_fw/requests").size());
  }

  std::ifstream in(fs::path(ESPORTS_FIXTURES_DIR) / host / "algs/Y5-Split1/Pro-League/NA/Day1/AvB", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = algs_matrix::parse_matrix_page(ss.str());
  if (!doc) return 1;
  for (int i = 0; i < 500; ++i) algs_matrix::store_cache_entry("matrix", fmt::format("bench|{}", i), *doc, true);
  auto check = [](const nlohmann::ordered_json& v) { return algs_matrix::read_matrix_document(v).has_value(); };
  auto t = Clock::now();
  int served = 0;
  for (int i = 0; i < 500; ++i)
    served += algs_matrix::load_cache_entry("matrix", fmt::format("bench|{}", i),
                                            algs_matrix::CachePolicy::permanent_only(), check)
                  .has_value();
  std::printf("read 500 cached records %9.1f ms  served %d\n", ms_since(t), served);
  std::fflush(stdout);
  std::_Exit(0);
}
