// Prints the gamma ramp of a display's CRTC, or lays a ramp on it (what a night-light or
// calibration program leaves behind), on the display named by $DISPLAY.
//   gamma-dump [--output NAME] [--entry I] [--set warm|identity]
// Without --entry: three lines, "red", "green" and "blue", each followed by its 256 entries.
// With --entry I: "red=R green=G blue=B" for entry I.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11/gamma.hpp"

namespace x11 = varo::platform::x11;

int main(int argc, char** argv) {
  std::string output, set;
  int entry = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--output" && i + 1 < argc) output = argv[++i];
    else if (a == "--entry" && i + 1 < argc) entry = std::atoi(argv[++i]);
    else if (a == "--set" && i + 1 < argc) set = argv[++i];
    else {
      std::fprintf(stderr, "usage: gamma-dump [--output NAME] [--entry 0..255] [--set warm|identity]\n");
      return 2;
    }
  }
  if (entry > 255) return std::fprintf(stderr, "entry out of range\n"), 2;
  auto c = x11::Connection::open();
  if (!c) return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
  auto displays = x11::gamma_displays(**c);
  if (!displays || displays->empty()) return std::fprintf(stderr, "no active CRTC\n"), 1;
  const x11::GammaDisplay* d = &displays->front();
  for (const auto& g : *displays)
    if (g.name == output) d = &g;
  if (!output.empty() && d->name != output) return std::fprintf(stderr, "no output %s\n", output.c_str()), 1;
  if (!set.empty()) {
    x11::Ramp256 r{};
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 256; ++i) {
        // "warm": blue at 80 % and green at 92 %, as a night light lays it.
        const double scale = set == "warm" ? (ch == 2 ? 0.80 : ch == 1 ? 0.92 : 1.0) : 1.0;
        r[static_cast<std::size_t>(ch * 256 + i)] = static_cast<std::uint16_t>(i * 257 * scale + 0.5);
      }
    if (set != "warm" && set != "identity") return std::fprintf(stderr, "unknown ramp %s\n", set.c_str()), 2;
    auto w = x11::write_crtc_ramp(**c, d->crtc, r);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().c_str()), 1;
    return 0;
  }
  auto ramp = x11::read_crtc_ramp(**c, d->crtc);
  if (!ramp) return std::fprintf(stderr, "%s\n", ramp.error().c_str()), 1;
  static const char* kNames[3] = {"red", "green", "blue"};
  if (entry >= 0) {
    std::printf("red=%u green=%u blue=%u\n", (*ramp)[static_cast<std::size_t>(entry)], (*ramp)[256 + static_cast<std::size_t>(entry)],
                (*ramp)[512 + static_cast<std::size_t>(entry)]);
    return 0;
  }
  for (int ch = 0; ch < 3; ++ch) {
    std::printf("%s", kNames[ch]);
    for (int i = 0; i < 256; ++i) std::printf(" %u", (*ramp)[static_cast<std::size_t>(ch * 256 + i)]);
    std::printf("\n");
  }
  return 0;
}
