// Prints the gamma ramp of a display's CRTC, or lays a ramp on it (what a night-light or
// calibration program leaves behind), on the display named by $DISPLAY.
//   gamma-dump [--output NAME] [--entry I] [--set warm|identity [--hold]]
// Without --entry: three lines, "red", "green" and "blue", each followed by its 256 entries.
// With --entry I: "red=R green=G blue=B" for entry I.
// --hold keeps the connection open after setting (printing "set" once the ramp is in), lays each
// further ramp name read from standard input, and ends when that input closes, as a night-light
// program that stays running does: Xvfb answers a CRTC's ramp reliably only while the client that
// set it is still connected.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11/gamma.hpp"

namespace x11 = varo::platform::x11;

namespace {

// "warm": blue at 80 % and green at 92 %, as a night light lays it; "identity": the plain ramp.
varo::Status lay(x11::Connection& c, std::uint32_t crtc, const std::string& name) {
  if (name != "warm" && name != "identity") return varo::fail("unknown ramp " + name);
  x11::Ramp256 r{};
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 256; ++i) {
      const double scale = name == "warm" ? (ch == 2 ? 0.80 : ch == 1 ? 0.92 : 1.0) : 1.0;
      r[static_cast<std::size_t>(ch * 256 + i)] = static_cast<std::uint16_t>(i * 257 * scale + 0.5);
    }
  return x11::write_crtc_ramp(c, crtc, r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, set;
  int entry = -1;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--output" && i + 1 < argc) output = argv[++i];
    else if (a == "--entry" && i + 1 < argc) entry = std::atoi(argv[++i]);
    else if (a == "--set" && i + 1 < argc) set = argv[++i];
    else if (a == "--hold") hold = true;
    else {
      std::fprintf(stderr, "usage: gamma-dump [--output NAME] [--entry 0..255] [--set warm|identity [--hold]]\n");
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
    auto w = lay(**c, d->crtc, set);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().c_str()), 1;
    if (hold) {
      // Further ramp names, one a line, are laid in turn; the end of input ends the hold.
      std::printf("set\n");
      std::fflush(stdout);
      char line[64];
      while (std::fgets(line, sizeof line, stdin)) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (name.empty()) continue;
        auto again = lay(**c, d->crtc, name);
        std::printf("%s\n", again ? "set" : again.error().c_str());
        std::fflush(stdout);
      }
    }
    return 0;
  }
  auto ramp = x11::read_crtc_ramp(**c, d->crtc);
  if (!ramp) return std::fprintf(stderr, "%s\n", ramp.error().c_str()), 1;
  static const char* kNames[3] = {"red", "green", "blue"};
  if (entry >= 0) {
    std::printf("red=%u green=%u blue=%u\n", (*ramp)[static_cast<std::size_t>(entry)],
                (*ramp)[256 + static_cast<std::size_t>(entry)], (*ramp)[512 + static_cast<std::size_t>(entry)]);
    return 0;
  }
  for (int ch = 0; ch < 3; ++ch) {
    std::printf("%s", kNames[ch]);
    for (int i = 0; i < 256; ++i) std::printf(" %u", (*ramp)[static_cast<std::size_t>(ch * 256 + i)]);
    std::printf("\n");
  }
  return 0;
}
