#include "capture_helper/encode/band_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace lumo::capture {
namespace {

// Every band runs exactly once per call, however many helpers and bands, and the pool
// stays usable round after round (a band left out or run twice would show as a count
// other than 1).
TEST(BandPool, RunsEveryBandOncePerCall) {
  for (std::size_t helpers : {0u, 1u, 3u}) {
    BandPool pool(helpers);
    for (std::size_t count : {1u, 2u, 7u, 64u}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> runs(count);
        ASSERT_TRUE(pool.Run(count, [&](std::size_t i) { return runs[i].fetch_add(1) >= 0; }));
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(runs[i].load(), 1) << "helpers " << helpers << " count " << count << " band " << i;
      }
    }
  }
}

// A failing band does not stop the others, and the failure reaches the caller only once
// they are all done (nothing still writes into the caller's picture).
TEST(BandPool, FailureComesBackAfterTheOtherBands) {
  BandPool pool(3);
  std::atomic<int> done{0};
  EXPECT_FALSE(pool.Run(8, [&](std::size_t i) {
    if (i == 3) return false;
    done.fetch_add(1);
    return true;
  }));
  EXPECT_EQ(done.load(), 7);
  // The next call starts clean.
  std::atomic<int> again{0};
  EXPECT_TRUE(pool.Run(4, [&](std::size_t) {
    again.fetch_add(1);
    return true;
  }));
  EXPECT_EQ(again.load(), 4);
}

}  // namespace
}  // namespace lumo::capture
