#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "matches/image.hpp"
#include "matches/timeline.hpp"
#include "tools/matchgen/screens.hpp"

using namespace varo::matches;
namespace mg = varo::tools::matchgen;

// The built-in templates read the HUD's squads counter from generated in-match frames, at the
// sizes and with the black bars a capture shows.
TEST(TimelineHud, BuiltInTemplatesReadTheCounter) {
  const auto& t = templates::shared_templates();
  ASSERT_TRUE(t) << t.error();
  int read = 0, total = 0;
  for (const char* size : {"1080p", "1440p", "4k"})
    for (bool bars : {false, true})
      for (int squads : {1, 7, 12, 17, 18, 20}) {
        cv::Mat frame = mg::render_in_match(mg::variant_for(size, bars), 100 + squads, nullptr, 1.0, squads);
        auto img = image::decode_image(mg::encode(frame, ".png"));
        ASSERT_TRUE(img) << img.error();
        ++total;
        auto v = timeline::read_squads(t->digits, *img);
        if (v == std::uint32_t(squads)) ++read;
        else
          ADD_FAILURE() << size << (bars ? " bars " : " ") << squads << " read as "
                        << (v ? std::to_string(*v) : "nothing");
      }
  EXPECT_EQ(read, total);
}
